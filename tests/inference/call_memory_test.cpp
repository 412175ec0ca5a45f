// A call weighs what it will allocate before it allocates, against a limit the test sets: the
// key/value caches for the prompt and the room kept for the reply, the Gated DeltaNet state, a
// reply that outgrows its room, the copies binding makes at load, and what another handle
// holds. A refused call leaves the handle as usable as before.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "injected_memory.hpp"
#include "runtime_fixture.hpp"
#include "tiny_model.hpp"
#include "vemo/inference/embed.hpp"
#include "vemo/inference/generate.hpp"
#include "vemo/inference/generation_memory.hpp"
#include "vemo/sys/memory_status.hpp"

namespace vemo {
namespace {

using runtime_test::build_model;
using runtime_test::LayerSpec;
using runtime_test::MixerSpec;
using runtime_test::model_picking_3_or_4;
using runtime_test::ModelSpec;
using runtime_test::prompt_of;
using runtime_test::wide_cache_model;
using test_support::InjectedMemory;
using test_support::MemoryFigures;
using tools::BundleWriter;
using tools::ScratchDir;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::string_view kPhysical = "physical memory and swap the system has available";

// The MiB a refusal names as the need, after its subject.
std::uint64_t named_need(const std::string& text, const std::string& head) {
  EXPECT_TRUE(text.starts_with(head)) << text;
  return std::stoull(text.substr(head.size()));
}

TEST(CallMemory, ThePromptAndTheRoomForTheReplyAreWeighedBeforeAnything) {
  constexpr std::uint64_t kCachePerPosition = 16 * 1024;
  Model model = wide_cache_model();
  const std::vector<std::uint32_t> short_prompt = prompt_of(5);
  Model control = wide_cache_model();
  const auto want = generate(control, short_prompt, {.max_tokens = 4});
  ASSERT_TRUE(want) << want.error().text();

  const InjectedMemory injected(48 * kMiB);
  const struct {
    std::size_t prompt;
    std::uint64_t max_tokens;
    std::uint64_t reply_room;  // 0: fits
  } cases[] = {
      {10, 16, 0},
      {500, 16, 0},
      {10, 4096, 4096},      // the cache for 4,106 positions alone is 64 MiB
      {10, 100000, 4096},    // room for no more than 4,096 ahead
      {3000, 16, 16},        // the cache and the prompt pass's buffers
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} tokens, max_tokens {}", c.prompt, c.max_tokens));
    const auto result = generate(model, prompt_of(c.prompt), {.max_tokens = c.max_tokens});
    if (c.reply_room == 0) {
      EXPECT_TRUE(result) << result.error().text();
      continue;
    }
    ASSERT_FALSE(result);
    const std::string& text = result.error().text();
    const std::uint64_t need = named_need(
        text, fmt::format("unsupported: a prompt of {} tokens and room for {} reply tokens need ", c.prompt, c.reply_room));
    EXPECT_GE(need * kMiB, (c.prompt + c.reply_room) * kCachePerPosition);
    // The limit named is the 48 MiB and what the handle's kept state holds of the need.
    EXPECT_TRUE(text.ends_with(fmt::format(" MiB of {}", kPhysical))) << text;
    // The handle answers a short prompt as a fresh one does.
    const auto again = generate(model, short_prompt, {.max_tokens = 4});
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->tokens, want->tokens);
  }
}

// One head of width 4,096: a state of 64 MiB that no prompt passes without.
TEST(CallMemory, TheGatedDeltaNetStateIsWeighed) {
  ModelSpec spec;
  spec.layers = {LayerSpec{.mixer = MixerSpec::GatedDelta}, LayerSpec{}};
  spec.delta_heads = 1;
  spec.delta_head_dim = 4096;
  Model model = build_model(spec);
  {
    const InjectedMemory injected(32 * kMiB);
    const auto refused = generate(model, prompt_of(3), {.max_tokens = 2});
    ASSERT_FALSE(refused);
    EXPECT_GE(named_need(refused.error().text(), "unsupported: a prompt of 3 tokens and room for 2 reply tokens need "),
              64u);
    EXPECT_FALSE(model.decode_state);
  }
  const InjectedMemory injected(128 * kMiB);
  const auto fits = generate(model, prompt_of(3), {.max_tokens = 2});
  EXPECT_TRUE(fits) << fits.error().text();
}

// A key projection of 2M rows over the hidden width: the caches are never sized from its rows.
// The pass refuses the layer's widths, as it would with room for one token.
TEST(CallMemory, CachesAreSizedOnlyByWidthsThePassAccepts) {
  Model model = build_model(ModelSpec{});
  auto& attn = std::get<Attention>(model.weights.layers[0].mixer);
  const std::uint64_t rows = std::uint64_t{1} << 21;
  attn.k_proj = runtime_test::plain(std::vector<float>(rows * model.config.hidden_size, 0.0f));
  const InjectedMemory injected(kGiB << 10);
  for (const std::uint64_t max_tokens : {1u, 4096u}) {
    const auto result = generate(model, prompt_of(4), {.max_tokens = max_tokens});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), fmt::format("shape mismatch: kv dims {}/8 != n_kv*head_dim 8", rows));
  }
}

// A reply past the room kept for it grows the caches only when the process has the memory,
// and fails when it has not: it is never cut short as a success.
TEST(CallMemory, AReplyThatOutgrowsItsRoomIsWeighedAsItGrows) {
  // Caches wide enough that the largest one, copied while it grows, outweighs the attention
  // scores and the reply's ids that the first call is weighed with beside its caches.
  ModelSpec spec;
  spec.kv_heads = 4;
  spec.layers = {LayerSpec{.head_dim = 8}, LayerSpec{.head_dim = 8}};
  Model model = model_picking_3_or_4(spec);
  const std::vector<std::uint32_t> prompt = prompt_of(1);
  const std::uint64_t max_tokens = 2 * REPLY_ROOM + 1;
  const std::uint64_t room = cache_room(model.config, prompt.size(), max_tokens);
  ASSERT_EQ(room, prompt.size() + REPLY_ROOM);
  const std::uint64_t need = generation_need(model, cache_widths(model), prompt.size(), room, max_tokens);
  {
    const InjectedMemory injected(need);
    const auto refused = generate(model, prompt, {.max_tokens = max_tokens});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with(
        fmt::format("unsupported: the caches of a reply grown past {} tokens need ", REPLY_ROOM)))
        << refused.error().text();
    const auto within = generate(model, prompt, {.max_tokens = REPLY_ROOM});
    ASSERT_TRUE(within) << within.error().text();
    EXPECT_EQ(within->tokens.size(), REPLY_ROOM);
  }
  const InjectedMemory injected(kGiB);
  const auto grown = generate(model, prompt, {.max_tokens = max_tokens});
  ASSERT_TRUE(grown) << grown.error().text();
  EXPECT_EQ(grown->tokens.size(), max_tokens);
}

TEST(CallMemory, AnEmbeddingIsWeighed) {
  const Model model = build_model(ModelSpec{});
  {
    const InjectedMemory injected(32);
    const auto refused = embed_text(model, "abc");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              fmt::format("unsupported: the values of an embedding of 3 tokens need 1 MiB of memory, more than the 0 "
                          "MiB of {}",
                          kPhysical));
  }
  const InjectedMemory injected(64);
  const auto fits = embed_text(model, "abc");
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->size(), 16u);
}

// A long prompt's caches and buffers are kept for the same prompt again, and given back before
// a shorter one allocates; the replies are the same either way.
TEST(CallMemory, AHandleKeepsOnlyWhatItsLatestCallNeeds) {
  Model model = model_picking_3_or_4();
  model.kept_state_bytes = 64 * 1024;
  const auto long_reply = generate(model, prompt_of(2000), {.max_tokens = 4});
  ASSERT_TRUE(long_reply) << long_reply.error().text();
  ASSERT_TRUE(model.decode_state);
  const std::uint64_t long_state = state_bytes(*model.decode_state);
  EXPECT_GT(long_state, model.kept_state_bytes);
  const float* keys = model.decode_state->key_cache[0].data();
  const auto again = generate(model, prompt_of(2000), {.max_tokens = 4});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->tokens, long_reply->tokens);
  EXPECT_EQ(model.decode_state->key_cache[0].data(), keys);

  const auto short_reply = generate(model, prompt_of(3), {.max_tokens = 4});
  ASSERT_TRUE(short_reply) << short_reply.error().text();
  EXPECT_LE(state_bytes(*model.decode_state), model.kept_state_bytes);
  Model fresh = model_picking_3_or_4();
  const auto want = generate(fresh, prompt_of(3), {.max_tokens = 4});
  ASSERT_TRUE(want) << want.error().text();
  EXPECT_EQ(short_reply->tokens, want->tokens);
}

// Room a kept state reserved for its reply but never wrote is not resident: only the
// address-space limit counts it as held, so only that limit gives it back to the next call.
TEST(CallMemory, AKeptStateIsCreditedUnderEachLimitWithWhatThatLimitCounts) {
  constexpr std::uint64_t kWidth = 4 * 256;  // key values a position appends to each layer's cache
  constexpr std::uint64_t kReply = 1024;     // 16 MiB of caches
  const std::vector<std::uint32_t> prompt = prompt_of(10);
  const struct {
    const char* name;
    MemoryFigures figures;
    bool fits;
  } cases[] = {
      {"physical memory", {.physical = 8 * kMiB}, false},
      {"a control group",
       {.physical = 10 * kGiB,
        .files = {{"proc/self/cgroup", "0::/\n"},
                  {"sys/fs/cgroup/memory.max", "8388608\n"},
                  {"sys/fs/cgroup/memory.current", "0\n"}}},
       false},
      {"the address space", {.physical = 10 * kGiB, .address_space = 8 * kMiB}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model model = wide_cache_model();
    ASSERT_TRUE(generate(model, prompt, {.max_tokens = 4}));
    ASSERT_TRUE(model.decode_state);
    // The caches a longer reply reserved, all but the first few positions unwritten.
    for (auto* caches : {&model.decode_state->key_cache, &model.decode_state->value_cache}) {
      for (CacheRows& cache : *caches) cache.reserve((prompt.size() + kReply) * kWidth);
    }
    const InjectedMemory injected(c.figures);
    const auto result = generate(model, prompt, {.max_tokens = kReply});
    if (c.fits) {
      EXPECT_TRUE(result) << result.error().text();
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_GE(named_need(result.error().text(), "unsupported: a prompt of 10 tokens and room for 1024 reply tokens need "),
              16u);
  }
}

// One 4 MiB range of floats, read in place, named as both norms of both layers: binding copies
// it four times, and the load's need counts every copy.
TEST(CallMemory, TheLoadWeighsTheCopiesBindingMakes) {
  constexpr std::uint64_t kNorm = 1 << 20;
  BundleWriter w;
  tiny::set_dims(w, 2);
  w.raw_f32("a.norm", {kNorm}, std::vector<float>(kNorm, 1.0f));
  for (std::uint64_t i = 0; i < 2; ++i) {
    for (const char* norm : {"input_layernorm.weight", "post_attention_layernorm.weight"})
      w.raw_range(tiny::layer_name(i, norm), "f32", {kNorm}, {0, kNorm * sizeof(float)});
    tiny::attention(w, i);
    tiny::dense_ffn(w, i);
  }
  tiny::model_tensors(w);
  ScratchDir scratch;
  {
    const InjectedMemory injected(8 * kMiB);
    const auto refused = tiny::load_written(w, scratch, "qwen3-0.6b");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              fmt::format("unsupported: model weights need 17 MiB of memory, more than the 8 MiB of {}", kPhysical));
  }
  const InjectedMemory injected(32 * kMiB);
  const auto loaded = tiny::load_written(w, scratch, "qwen3-0.6b");
  EXPECT_TRUE(loaded) << loaded.error().text();
}

// A second model beside a first is weighed against what the first leaves: the process's own
// private writable memory is read as it is.
TEST(CallMemory, ASecondHandleIsWeighedAgainstWhatTheFirstLeaves) {
  constexpr std::uint64_t kHalves = 16 << 20;  // decoded to 64 MiB
  BundleWriter w = tiny::attention_model_with_table(kHalves);
  ScratchDir scratch;
  const std::string dir = scratch.sub("qwen3-0.6b");
  ASSERT_TRUE(w.write(dir));
  // The limit is set once the first is loaded (and the pool's threads have started): 32 MiB
  // beyond what the process holds then, 96 MiB once the first is dropped.
  auto first = load_model(tiny::cpu_request(dir));
  ASSERT_TRUE(first) << first.error().text();
  const std::uint64_t held = static_cast<std::uint64_t>(sys::process_status_bytes("VmData").value_or(0.0));
  const InjectedMemory injected(MemoryFigures{.physical = 10 * kGiB, .data = held + 32 * kMiB, .real_status = true});
  const auto second = load_model(tiny::cpu_request(dir));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().text().starts_with("unsupported: model weights need 64 MiB of memory, more than the "))
      << second.error().text();
  drop_model(*first);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's quarantine keeps what the first handle freed
  const auto after = load_model(tiny::cpu_request(dir));
  EXPECT_TRUE(after) << after.error().text();
#endif
}

}  // namespace
}  // namespace vemo
