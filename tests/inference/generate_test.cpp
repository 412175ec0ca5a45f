/*
 * Tests the generation entry points against small built models: the greedy pick, the `generate`
 * loop, the batched prompt pass, prompt encoding, reply decoding and a bundle loaded from disk.
 * Most tests build a `Model`, call `generate` and then inspect what the call left on the model:
 * `decode_state` (position and key/value caches), `timings` and `profile_report`.
 * `tokenizer_stopping_at` supplies a tiny whitespace word tokenizer, so stop ids and decoded text
 * can be checked without a real vocabulary. Tests that reuse one `Model` across calls depend on
 * the state carried from the earlier call.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime_fixture.hpp"
#include "tiny_model.hpp"
#include "vemo/inference/forward.hpp"
#include "vemo/inference/generate.hpp"
#include "vemo/inference/prompt.hpp"

namespace vemo {
namespace {

using runtime_test::build_model;
using runtime_test::model_picking_3_or_4;
using runtime_test::ModelSpec;

// NaN and infinity feed the `pick_greedy` cases, which check that non-numbers are never picked and
// that an all `-INF` row still yields an id.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Case by case: 5 appears at indices 3 and 7, and the earlier index 3 wins; -2 is the only number
// among NaNs, so 5; all-NaN, empty and all `-INF` rows all fall back to 0; among negatives, -1 at
// index 1 is largest.
TEST(PickGreedy, FirstStrictMaximumWinsAndNaNNever) {
  const struct {
    std::vector<float> logits;
    std::uint32_t id;
  } cases[] = {
      {{0, 1, 2, 5, 0, 0, 0, 5}, 3},
      {{NaN, NaN, NaN, NaN, NaN, -2.0f, NaN}, 5},
      {{NaN, NaN}, 0},
      {{}, 0},
      {{-INF, -INF, -INF}, 0},
      {{-3.0f, -1.0f, -2.0f}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_greedy(c.logits), c.id);
}

// The vocabulary maps "a" to 3, "b" to 4 and anything unknown to 0, with words split on
// whitespace; the given `stop_ids` travel with it in the handle.
TokenizerHandle tokenizer_stopping_at(std::vector<std::uint32_t> stop_ids) {
  auto tokenizer = subword::Tokenizer::from_json(
      R"({"version":"1.0","added_tokens":[],"normalizer":null,"pre_tokenizer":{"type":"WhitespaceSplit"},)"
      R"("post_processor":null,"decoder":null,"model":{"type":"WordLevel","vocab":{"[UNK]":0,"a":3,"b":4},)"
      R"("unk_token":"[UNK]"}})");
  // `EXPECT` rather than `ASSERT`, because a helper that returns a value cannot use `ASSERT`; the
  // parse error text is printed on failure.
  EXPECT_TRUE(tokenizer.has_value()) << tokenizer.error();
  return TokenizerHandle{std::make_shared<const subword::Tokenizer>(std::move(*tokenizer)), std::move(stop_ids)};
}

// `max_tokens` is checked before any state is built, so the model keeps no `decode_state` at all.
TEST(Generate, ZeroMaxTokensFailsAndTouchesNothing) {
  Model model = build_model(ModelSpec{});
  auto result = generate(model, std::vector<std::uint32_t>{1, 2}, {.max_tokens = 0});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (EngineError{ErrorKind::InvalidParam, "max_tokens must be > 0"}));
  EXPECT_FALSE(model.decode_state.has_value());
}

// `model_picking_3_or_4` only ever emits 3 or 4, so the loop never stops early and the token count
// equals the limit; with 3 prompt tokens, limit 1 ends at position 3 and limit 16 at position 18.
TEST(Generate, TokenLimitCountsAcceptedTokensAndSkipsTheLastPass) {
  Model model = model_picking_3_or_4();
  const std::vector<std::uint32_t> prompt = {5, 6, 7};
  for (std::uint64_t limit : {1u, 16u}) {
    auto result = generate(model, prompt, {.max_tokens = limit});
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(result->tokens.size(), limit);
    for (std::uint32_t id : result->tokens) EXPECT_TRUE(id == 3 || id == 4) << id;
    // The prompt pass, then one pass per accepted token but the last.
    EXPECT_EQ(model.decode_state->position, prompt.size() + limit - 1);
  }
}

// A zeroed `lm_head` makes every logit equal, so the first id, 0, wins the greedy pick; without a
// tokenizer that id ends generation before anything is kept.
TEST(Generate, WithoutATokenizerIdZeroStopsAndTheRestIsRenderedAsIds) {
  Model model = build_model(ModelSpec{});
  model.weights.lm_head.data = std::make_shared<const SharedArray<float>>(40 * 16, 0.0f);
  auto stopped = generate(model, std::vector<std::uint32_t>{5}, {.max_tokens = 4});
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->tokens.empty());
  EXPECT_EQ(stopped->text, "");

  // This model never picks 0, so both tokens are kept and the text is each id in angle brackets,
  // concatenated with no separator.
  Model accepting = model_picking_3_or_4();
  auto result = generate(accepting, std::vector<std::uint32_t>{5}, {.max_tokens = 2});
  ASSERT_TRUE(result.has_value());
  std::string text;
  for (std::uint32_t id : result->tokens) text += "<" + std::to_string(id) + ">";
  EXPECT_EQ(result->text, text);
}

// Stopping at 3 and 4 ends the loop on the very first pick; stopping at 9, which this model never
// emits, lets all 3 tokens through, decoded as "a"/"b" words joined by single spaces.
TEST(Generate, TokenizerStopIdsEndTheLoopWithoutBeingKept) {
  Model model = model_picking_3_or_4();
  model.tokenizer = tokenizer_stopping_at({3, 4});
  auto result = generate(model, std::vector<std::uint32_t>{5, 6}, {.max_tokens = 8});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_TRUE(result->tokens.empty());
  EXPECT_EQ(result->text, "");

  model.tokenizer = tokenizer_stopping_at({9});
  result = generate(model, std::vector<std::uint32_t>{5, 6}, {.max_tokens = 3});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  ASSERT_EQ(result->tokens.size(), 3u);
  std::string words;
  for (std::uint32_t id : result->tokens) words += std::string(words.empty() ? "" : " ") + (id == 3 ? "a" : "b");
  EXPECT_EQ(result->text, words);
}

// An empty prompt yields the same tokens as the prompt `{1}`, and a temperature of 1.5 does not
// change them either.
TEST(Generate, EmptyPromptIsTheSingleIdOneAndRunsRepeatAlike) {
  Model model = build_model(ModelSpec{});
  auto empty = generate(model, std::vector<std::uint32_t>{}, {.max_tokens = 6});
  auto one = generate(model, std::vector<std::uint32_t>{1}, {.max_tokens = 6});
  auto again = generate(model, std::vector<std::uint32_t>{1}, {.max_tokens = 6, .temperature = 1.5f});
  ASSERT_TRUE(empty.has_value() && one.has_value() && again.has_value());
  EXPECT_EQ(empty->tokens, one->tokens);
  EXPECT_EQ(one->tokens, again->tokens);
}

// Without `profile` every timing field stays 0.0; with it, prefill and each linear kind must
// record time, and the report's generation entry mirrors `model.timings`.
TEST(Generate, TimingsStayZeroWithoutProfilingAndAreReportedWithIt) {
  Model model = build_model(ModelSpec{});
  ASSERT_TRUE(generate(model, std::vector<std::uint32_t>{1, 2, 3}, {.max_tokens = 4}).has_value());
  const GenerationTimings quiet = model.timings.get();
  EXPECT_EQ(quiet.prefill_ms + quiet.decode_ms + quiet.mixer_linear_ms + quiet.feed_forward_linear_ms +
                quiet.lm_head_linear_ms,
            0.0);

  model.profile = true;
  model.profile_report = ProfileReport{};
  ASSERT_TRUE(generate(model, std::vector<std::uint32_t>{1, 2, 3}, {.max_tokens = 4}).has_value());
  const GenerationTimings timed = model.timings.get();
  EXPECT_GT(timed.prefill_ms, 0.0);
  EXPECT_GT(timed.mixer_linear_ms, 0.0);
  EXPECT_GT(timed.feed_forward_linear_ms, 0.0);
  EXPECT_GT(timed.lm_head_linear_ms, 0.0);
  ASSERT_TRUE(model.profile_report->generation.has_value());
  EXPECT_EQ(model.profile_report->generation->lm_head_linear_ms, timed.lm_head_linear_ms);

  // A failed generation still leaves its timings in the report, reset first.
  model.config.hidden_size = 0;
  ASSERT_FALSE(generate(model, std::vector<std::uint32_t>{1, 2, 3}, {.max_tokens = 4}).has_value());
  EXPECT_EQ(model.profile_report->generation->lm_head_linear_ms, 0.0);
}

// Shrinking layer 1's input norm makes the pass fail after layer 0 has written its cache: the
// state survives, layer 0's key cache grows with the prompt length (one entry per token times 8),
// and the position stays at 0.
TEST(Generate, FailureKeepsTheStateForTheNextGeneration) {
  Model model = build_model(ModelSpec{});
  model.weights.layers[1].input_norm.resize(5);
  for (const std::vector<std::uint32_t>& prompt : {std::vector<std::uint32_t>{1}, {1, 2}}) {
    auto result = generate(model, prompt, {.max_tokens = 4});
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(model.decode_state.has_value());
    EXPECT_EQ(model.decode_state->key_cache[0].size(), prompt.size() * 8);
    EXPECT_EQ(model.decode_state->position, 0u);
  }
}

// A generation reuses the storage of the state before it; nothing of its values may show:
// after a longer conversation, a shorter one (batched or token by token) gives the tokens and
// caches of the same conversation on a model that never ran.
TEST(Generate, StateOfAnEarlierGenerationLeavesNoTrace) {
  // The 9-token prompt with 12 new tokens fills more of the caches than either later prompt; 3
  // tokens goes through the batched pass, and the single token goes position by position.
  const std::vector<std::uint32_t> long_prompt = {3, 9, 1, 30, 12, 7, 5, 22, 14};
  for (const std::vector<std::uint32_t>& prompt : {std::vector<std::uint32_t>{4, 8, 15}, {16}}) {
    Model used = build_model(ModelSpec{});
    Model fresh = build_model(ModelSpec{});
    ASSERT_TRUE(generate(used, long_prompt, {.max_tokens = 12}).has_value());
    auto again = generate(used, prompt, {.max_tokens = 5});
    auto first = generate(fresh, prompt, {.max_tokens = 5});
    ASSERT_TRUE(again.has_value() && first.has_value());
    EXPECT_EQ(again->tokens, first->tokens);
    EXPECT_EQ(used.decode_state->position, fresh.decode_state->position);
    EXPECT_EQ(used.decode_state->key_cache, fresh.decode_state->key_cache);
    EXPECT_EQ(used.decode_state->value_cache, fresh.decode_state->value_cache);
  }
}

// A 1-token prompt is refused and 2 is allowed; one MoE layer or one `ShortConv` mixer refuses
// even 8 tokens, while a model with no layers allows it.
TEST(PrefillBatchAllowed, OnlyForPromptsOfTwoOnAttentionWithDenseBlocks) {
  Model dense = build_model(ModelSpec{});
  EXPECT_FALSE(prefill_batch_allowed(dense, 1));
  EXPECT_TRUE(prefill_batch_allowed(dense, 2));
  ModelSpec with_experts;
  with_experts.layers = {{}, {.moe = true}};
  EXPECT_FALSE(prefill_batch_allowed(build_model(with_experts), 8));
  Model recurrent = build_model(ModelSpec{});
  recurrent.weights.layers[0].mixer = ShortConv{};
  EXPECT_FALSE(prefill_batch_allowed(recurrent, 8));
  Model empty;
  EXPECT_TRUE(prefill_batch_allowed(empty, 2));
}

// The first call fails with no state present; after a state is made, the failed call must still
// leave `decode_state` in place.
TEST(PrefillBatched, NeedsAStateAndPutsItBack) {
  Model model = build_model(ModelSpec{});
  auto missing = prefill_batched(model, std::vector<std::uint32_t>{1, 2});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "decode state missing; call generate/prefill first");

  model.decode_state = new_decode_state(model.config, model.weights.layers);
  model.config.hidden_size = 0;
  ASSERT_FALSE(prefill_batched(model, std::vector<std::uint32_t>{1, 2}).has_value());
  EXPECT_TRUE(model.decode_state.has_value());
}

// ---- Prompt encoding and reply decoding ----

TEST(EncodeText, FallsBackToBytesAndNeverReturnsNothing) {
  // With no tokenizer the text falls back to per-byte ids within the vocabulary; an empty text
  // becomes `{1}` when the vocabulary is large enough, and with a vocabulary of 0 or 1 every id is
  // 0, so the result is never empty.
  Model model;
  model.config.vocab_size = 50;
  EXPECT_EQ(encode_text(model, "AB"), (std::vector<std::uint32_t>{15, 16}));
  model.config.vocab_size = 32;
  EXPECT_EQ(encode_text(model, ""), (std::vector<std::uint32_t>{1}));
  for (std::uint64_t vocab : {0u, 1u}) {
    model.config.vocab_size = vocab;
    EXPECT_EQ(encode_text(model, ""), (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(encode_text(model, "AB"), (std::vector<std::uint32_t>{0, 0}));
  }
  // A tokenizer that cannot encode the text falls back too.
  model.config.vocab_size = 1000;
  // The word tokenizer handles "a b"; a lone 0xff byte goes through the byte fallback as 255,
  // which fits in a vocabulary of 1000.
  model.tokenizer = tokenizer_stopping_at({});
  EXPECT_EQ(encode_text(model, "a b"), (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(encode_text(model, "\xff"), (std::vector<std::uint32_t>{255}));
  EXPECT_EQ(encode_text(model, ""), (std::vector<std::uint32_t>{1}));
}

// The family string picks the chat template; with no tokenizer and a vocabulary of 256, the
// rendered template is encoded byte by byte, so the expected ids are the template's characters.
TEST(EncodeChatPrompt, KeyComesFromTheFamilyOrTheTokenizer) {
  Model model;
  model.config.vocab_size = 256;
  model.family = "qwen/qwen3-0.6b";
  const std::vector<ChatMessage> messages = {{"user", "Hi"}};
  // Turns each character of the expected template into its id; every character in these templates
  // is ASCII.
  auto bytes = [](std::string_view text) { return std::vector<std::uint32_t>(text.begin(), text.end()); };
  EXPECT_EQ(encode_chat_prompt(model, messages),
            bytes("<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n"));
  model.family = "gemma/gemma-4-e2b-it";
  // With no messages, the gemma-4 template still opens a model turn.
  EXPECT_EQ(encode_chat_prompt(model, {}), bytes("<bos><|turn>model\n"));
}

// With no tokenizer, each id is rendered as `<id>` and an empty list gives ""; with the word
// tokenizer, 3 and 4 decode as space-joined words.
TEST(DecodeReply, IdsInAngleBracketsWithoutATokenizerCleanedTextWithOne) {
  Model model;
  EXPECT_EQ(decode_reply(model, std::vector<std::uint32_t>{}), "");
  EXPECT_EQ(decode_reply(model, std::vector<std::uint32_t>{7}), "<7>");
  EXPECT_EQ(decode_reply(model, std::vector<std::uint32_t>{5, 9}), "<5><9>");
  model.tokenizer = tokenizer_stopping_at({});
  EXPECT_EQ(decode_reply(model, std::vector<std::uint32_t>{3, 4}), "a b");
}

// ---- A bundle on disk, loaded and run end to end ----

TEST(GenerateFromBundle, LoadedModelFollowsTheReferenceAndBatchesItsPrompt) {
  // A tiny attention bundle is written to a scratch directory and loaded under the short name,
  // which must resolve to the full family string.
  tiny::Dims dims;
  dims.vocab = 48;
  tools::BundleWriter writer = tiny::attention_model(3, dims);
  writer.model_config().rope_theta = 1000000.0f;
  tools::ScratchDir scratch;
  auto loaded = tiny::load_written(writer, scratch, "qwen3-0.6b");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  Model& model = *loaded;
  ASSERT_EQ(model.family, "qwen/qwen3-0.6b");

  const std::vector<std::uint32_t> prompt = {4, 30, 11, 60, 2, 7};
  // Six prompt tokens on dense attention layers take the batched prompt pass, and the result must
  // still match the reference's 12 greedy tokens.
  ASSERT_TRUE(prefill_batch_allowed(model, prompt.size()));
  runtime_test::Reference reference(model);
  const std::vector<std::uint32_t> want = runtime_test::reference_greedy(reference, prompt, 12);
  auto result = generate(model, prompt, {.max_tokens = 12});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->tokens, want);
  // A non-empty reference rules out both sides stopping at once, which would make the equality
  // above hold trivially.
  EXPECT_FALSE(want.empty());
}

}  // namespace
}  // namespace vemo
