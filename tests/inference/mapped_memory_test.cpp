// What a call really maps, against what it weighed: each call runs in a child process whose
// address space is bounded for real (an injected limit alone does not make a mapping fail), at
// what the child has mapped plus the weighed need and a little or less. A call completes or is
// refused with the memory error; a mapping the weighing missed ends the child instead.

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime_fixture.hpp"
#include "vemo/inference/generate.hpp"
#include "vemo/inference/generation_memory.hpp"
#include "vemo/kernel/pool.hpp"
#include "vemo/sys/memory_status.hpp"

namespace vemo {
namespace {

using runtime_test::build_model;
using runtime_test::LayerSpec;
using runtime_test::MixerSpec;
using runtime_test::ModelSpec;
using runtime_test::NamedSpec;
using runtime_test::prompt_of;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr int kCompleted = 0;
constexpr int kRefused = 10;

// Family shapes as the forward tests build them, with heads of 128 values: 2 KiB of keys a
// position in each producing layer, so that a cache of a few thousand positions lies on
// huge-page blocks.
ModelSpec wide(ModelSpec s) {
  s.heads = 8;
  s.kv_heads = 4;
  s.head_dim = 128;
  return s;
}

std::vector<NamedSpec> family_shapes() {
  std::vector<NamedSpec> shapes;
  {
    ModelSpec s;
    s.layers = {{.head_dim = 128, .qk_norm = true}, {.head_dim = 128, .qk_norm = true, .four_norms = true}};
    shapes.push_back({"qwen3", wide(s)});
  }
  {
    ModelSpec s;
    s.family = "qwen/qwen3.5-0.8b";
    s.gemma_norm = true;
    s.layers = {{.mixer = MixerSpec::GatedDelta, .conv_kernel = 4}, {.head_dim = 128, .gated = true, .qk_norm = true}};
    shapes.push_back({"qwen3.5", wide(s)});
  }
  {
    ModelSpec s;
    s.family = "lfm/lfm2-350m";
    s.layers = {{.mixer = MixerSpec::ShortConv}, {.head_dim = 128, .qk_norm = true}};
    shapes.push_back({"lfm2", wide(s)});
  }
  {
    ModelSpec s;
    s.family = "lfm/lfm2-8b-a1b";
    s.layers = {{.head_dim = 128}, {.head_dim = 128, .moe = true}};
    shapes.push_back({"lfm2-moe", wide(s)});
  }
  {
    ModelSpec s;
    s.family = "gemma/gemma-3n-e2b-it";
    s.is_gemma3n = true;
    s.gelu_ffn = true;
    s.softcap = 30.0f;
    s.sliding_window = 2;
    s.layers = {{.kind = AttentionKind::Sliding, .head_dim = 128, .four_norms = true, .sparsity = 0.95f},
                {.kind = AttentionKind::Full, .head_dim = 128, .four_norms = true}};
    s.ple_dim = 4;
    s.altup = true;
    shapes.push_back({"gemma3n", wide(s)});
  }
  {
    ModelSpec s;
    s.family = "gemma/gemma-4-e2b-it";
    s.is_gemma4 = true;
    s.gelu_ffn = true;
    s.softcap = 30.0f;
    s.partial_rotary_factor = 0.5f;
    s.sliding_window = 3;
    s.layers = {{.kind = AttentionKind::Sliding, .head_dim = 128, .four_norms = true},
                {.kind = AttentionKind::Full, .head_dim = 256, .v_norm_weight = true, .four_norms = true},
                {.kind = AttentionKind::Sliding, .head_dim = 128, .produces_kv = false, .four_norms = true}};
    s = wide(s);
    s.global_head_dim = 256;
    s.ple_dim = 3;
    shapes.push_back({"gemma4", s});
  }
  return shapes;
}

// Every thread of the pool started: each chunk waits until all of them run at once.
void start_pool() {
  const std::size_t threads = pool::thread_count();
  std::atomic<std::size_t> running{0};
  pool::parallel_for(threads, 1, [&](std::size_t, std::size_t) {
    running.fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running.load() < threads && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  });
}

// A call made once before, as a host makes before it is bounded, its state then dropped: the
// pool's threads, their heaps and the attention scratch each keeps from call to call exist, and
// the next call maps what the first call on a fresh handle maps.
void warm_up(Model& model, std::size_t prompt = 64) {
  start_pool();
  if (!generate(model, prompt_of(prompt), {.max_tokens = 2})) std::_Exit(3);
  model.decode_state.reset();
  malloc_trim(0);
}

// From now on the child cannot map more than it has mapped plus `room`, and the weighing reads
// that limit (and no other figure of the machine).
void bound_address_space(std::uint64_t room) {
  sys::MemorySources sources;
  sources.cgroup_root = "/nonexistent";
  sources.physical = std::uint64_t{1} << 50;
  sources.data = std::numeric_limits<std::uint64_t>::max();
  const auto mapped = static_cast<std::uint64_t>(sys::process_status_bytes("VmSize").value_or(0.0));
  sources.address_space = mapped + room;
  sys::set_memory_sources(std::move(sources));
  const rlimit limit{mapped + room, mapped + room};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(4);
}

// Ends the child with how the call ended; the refusal's text goes to the parent on stderr.
[[noreturn]] void exit_with(const Result<GenerationResult>& result) {
  if (result) std::_Exit(kCompleted);
  std::fprintf(stderr, "%s\n", result.error().text().c_str());
  std::_Exit(result.error().kind == ErrorKind::Unsupported ? kRefused : 2);
}

bool completed_or_refused(int status) {
  return WIFEXITED(status) && (WEXITSTATUS(status) == kCompleted || WEXITSTATUS(status) == kRefused);
}

class MappedMemory : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's own mappings do not fit under a limit of what the call needs";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

// A first call of 2,000 tokens bounded at its weighed need and at 1 MiB more: every block it
// maps, the caches' huge-page blocks included, was weighed.
TEST_F(MappedMemory, AFirstCallBoundedAtItsWeighedNeedNeverEndsTheProcess) {
  constexpr std::size_t kPrompt = 2000;
  constexpr std::uint64_t kMaxTokens = 4;
  for (const NamedSpec& shape : family_shapes()) {
    for (const std::uint64_t extra : {std::uint64_t{0}, kMiB}) {
      SCOPED_TRACE(fmt::format("{}, need + {} MiB", shape.name, extra / kMiB));
      EXPECT_EXIT(
          {
            Model model = build_model(shape.spec);
            warm_up(model, kPrompt);
            const std::vector<std::uint32_t> prompt = prompt_of(kPrompt);
            const std::uint64_t room = cache_room(model.config, kPrompt, kMaxTokens);
            bound_address_space(generation_need(model, cache_widths(model), kPrompt, room, kMaxTokens) + extra);
            exit_with(generate(model, prompt, {.max_tokens = kMaxTokens}));
          },
          completed_or_refused, "");
    }
  }
}

// A short convolution keeps the prompt pass one position at a time, so that the caches (1 KiB
// of keys a position in two layers) are nearly all a call maps; the output head picks 3 or 4,
// never the stop id, so that a reply runs to its max_tokens.
Model cache_bound_model() {
  ModelSpec s;
  s.family = "lfm/lfm2-350m";
  s.heads = 1;
  s.kv_heads = 1;
  s.head_dim = 256;
  s.layers = {{.mixer = MixerSpec::ShortConv}, {.head_dim = 256}, {.head_dim = 256}};
  Model model = build_model(s);
  std::vector<float> head(s.vocab * s.hidden, 0.0f);
  for (std::uint64_t j = 0; j < s.hidden; ++j) {
    head[3 * s.hidden + j] = 1.0f;
    head[4 * s.hidden + j] = -1.0f;
  }
  model.weights.lm_head = runtime_test::plain(std::move(head));
  return model;
}

// A reply that fills the room kept for it once, so that the handle keeps its caches at their
// full size, then one that grows them by kMore positions.
constexpr std::size_t kPrompt = 64;
constexpr std::uint64_t kMore = 2048;
constexpr std::uint64_t kGrowingReply = REPLY_ROOM + kMore;

void fill_the_room(Model& model) {
  if (!generate(model, prompt_of(kPrompt), {.max_tokens = REPLY_ROOM})) std::_Exit(3);
}

// What growing the kept caches by kMore positions maps: every cache's new positions, and the
// largest cache twice while it is copied into its larger storage.
std::uint64_t growth_bytes(const DecodeState& state) {
  std::uint64_t grown = 0, largest = 0;
  for (const auto* caches : {&state.key_cache, &state.value_cache}) {
    for (const CacheRows& cache : *caches) {
      const std::uint64_t bytes = cache.capacity() * sizeof(float);
      grown += bytes / (kPrompt + REPLY_ROOM) * kMore;
      largest = std::max(largest, bytes);
    }
  }
  return grown + largest;
}

// Caches full at their room grow before the next position is written, and only once the
// process is known to have the memory: bounded at half of what growing maps, the reply gets
// the error (a cache written past its room grows unweighed and ends the process).
TEST_F(MappedMemory, CachesFullAtTheirRoomGrowOnlyOnceWeighed) {
  EXPECT_EXIT(
      {
        Model model = cache_bound_model();
        warm_up(model);
        fill_the_room(model);
        bound_address_space(growth_bytes(*model.decode_state) / 2);
        exit_with(generate(model, prompt_of(kPrompt), {.max_tokens = kGrowingReply}));
      },
      ::testing::ExitedWithCode(kRefused), "the caches of a reply grown past 4096 tokens need");
}

// The same growth bounded at what it maps and up to 2 MiB more: it completes or is refused.
TEST_F(MappedMemory, CachesGrownAtTheEdgeOfTheirWeighedNeedNeverEndTheProcess) {
  for (const std::uint64_t extra : {std::uint64_t{0}, kMiB, 2 * kMiB}) {
    SCOPED_TRACE(fmt::format("need + {} MiB", extra / kMiB));
    EXPECT_EXIT(
        {
          Model model = cache_bound_model();
          warm_up(model);
          fill_the_room(model);
          bound_address_space(growth_bytes(*model.decode_state) + extra);
          exit_with(generate(model, prompt_of(kPrompt), {.max_tokens = kGrowingReply}));
        },
        completed_or_refused, "");
  }
}

// A kept state whose caches must grow for a longer prompt copies each into its larger storage
// while the old is still held: bounded at the new need less what is kept, plus half the
// largest old cache, the call gets the error rather than meet the copy unweighed.
TEST_F(MappedMemory, ALongerPromptCountsTheCopyOfTheLargestKeptBuffer) {
  EXPECT_EXIT(
      {
        Model model = cache_bound_model();
        warm_up(model);
        if (!generate(model, prompt_of(3000), {.max_tokens = 1})) std::_Exit(3);
        const std::uint64_t held = state_bytes(*model.decode_state);
        const std::uint64_t largest = model.decode_state->key_cache[1].capacity() * sizeof(float);
        constexpr std::size_t kLonger = 6000;
        const std::uint64_t need =
            generation_need(model, cache_widths(model), kLonger, cache_room(model.config, kLonger, 1), 1);
        bound_address_space(need - held + largest / 2);
        exit_with(generate(model, prompt_of(kLonger), {.max_tokens = 1}));
      },
      ::testing::ExitedWithCode(kRefused), "a prompt of 6000 tokens and room for 1 reply tokens need");
}

}  // namespace
}  // namespace vemo
