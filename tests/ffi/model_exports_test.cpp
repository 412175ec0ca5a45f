// The model exports as a host calls them, on a tiny bundle without a tokenizer. Completions
// are checked against the plain-loop reference of the forward pass run on a second copy of the
// model; embeddings against the rows of that copy.

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "frame.hpp"
#include "reference_completion.hpp"
#include "requests.hpp"
#include "tiny_model.hpp"
#include "vemo/inference/decode_state.hpp"
#include "vemo/inference/embed.hpp"
#include "vemo/inference/generate.hpp"
#include "vemo/inference/prompt.hpp"
#include "vemo/inference/tensor_names.hpp"
#include "vemo_ffi.h"

namespace vemo {
namespace {

// Shares one tiny bundle across the suite. Each test gets a fresh handle through the exports, plus
// a separately loaded model, direct_, that serves as the reference for what the handle should
// produce.
class ModelExports : public ::testing::Test {
 protected:
  // The scratch folder is allocated here and deleted in TearDownTestSuite, so the bundle outlives
  // each test but not the suite.
  static void SetUpTestSuite() {
    scratch_ = new tools::ScratchDir();
    dir_ = scratch_->sub("qwen3-0.6b");  // the folder name picks the registry alias
    tools::BundleWriter writer = tiny::attention_model(2);
    writer.model_config().context_length = 512;  // a chat prompt without a tokenizer is one id per byte
    ASSERT_TRUE(writer.write(dir_).has_value());
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }

  // Loading both copies per test means neither carries decode state from an earlier test into the
  // next comparison.
  void SetUp() override {
    handle_ = vemo_model_init(dir_.c_str());
    ASSERT_NE(handle_, nullptr) << vemo_last_error();
    auto loaded = load_model(tiny::cpu_request(dir_));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    direct_ = std::move(*loaded);
  }
  // Only the handle needs releasing; direct_ is a value that the next SetUp replaces.
  void TearDown() override { vemo_model_destroy(handle_); }

  // Replies are compared as whole JSON texts built by reference_reply on the direct copy.
  ffi_test::ReferenceReply expected_completion(std::string_view prompt_text, std::uint64_t max_tokens) {
    ffi_test::ReferenceReply reply = ffi_test::reference_reply(direct_, prompt_text, max_tokens);
    EXPECT_FALSE(reply.ids.empty()) << "a reply that stops at once compares little";
    return reply;
  }

  static inline tools::ScratchDir* scratch_ = nullptr;
  static inline std::string dir_;
  vemo_model_t handle_ = nullptr;
  Model direct_;
};

// Init reports the same text as load_model for a failing path, so the export adds nothing to the
// loader's message.
TEST(ModelInit, FailuresLeaveTheReason) {
  EXPECT_EQ(vemo_model_init(nullptr), nullptr);
  EXPECT_STREQ(vemo_last_error(), "null string");

  LoadRequest request = default_load_request();
  request.path = "";
  auto direct = load_model(std::move(request));
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(vemo_model_init(""), nullptr);
  EXPECT_EQ(std::string(vemo_last_error()), direct.error().text());

  // Destroying a null handle counts as a successful call, so it clears the error left above.
  vemo_model_destroy(nullptr);
  EXPECT_EQ(vemo_last_error(), nullptr);
}

TEST_F(ModelExports, CompletionMatchesTheRuntime) {
  char out[4096];
  ASSERT_EQ(vemo_complete(handle_, R"([{"role":"user","content":"Hi"}])", R"({"max_tokens":5})", nullptr, out,
                          sizeof out),
            0)
      << vemo_last_error();
  // A successful call leaves no error behind.
  EXPECT_EQ(vemo_last_error(), nullptr);
  EXPECT_EQ(std::string(out), expected_completion(ffi_test::qwen3_prompt("Hi"), 5).json);

  // Empty messages, no options and a tools value of "null" are all accepted. The reference run
  // with 16 tokens shows the limit used when no options are given.
  ASSERT_EQ(vemo_complete(handle_, "[]", nullptr, "null", out, sizeof out), 0) << vemo_last_error();
  EXPECT_EQ(std::string(out), expected_completion(ffi_test::qwen3_empty_prompt(), 16).json);
}

// The callback receives the whole reply text in one call before the buffer's size is checked. A
// host therefore sees the text even when the JSON reply cannot be written.
TEST_F(ModelExports, StreamCallbackRunsOnceBeforeTheBufferIsChecked) {
  struct Seen {
    int calls = 0;
    std::string text;
  } seen;
  auto on_text = [](const char* text, void* user) {
    auto* s = static_cast<Seen*>(user);
    ++s->calls;
    s->text = text;
  };
  char out[8];
  std::memset(out, 'z', sizeof out);
  const ffi_test::ReferenceReply expected = expected_completion(ffi_test::qwen3_prompt("Hi"), 4);
  // A message without a role is accepted, and so is an empty tools array.
  ASSERT_EQ(vemo_complete_stream(handle_, R"([{"content":"Hi"}])", R"({"max_tokens":4})", "[]", out, sizeof out,
                                 on_text, &seen),
            -1);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.text, expected.text);
  // The needed size counts the NUL after the JSON reply; the 8-byte buffer keeps its 'z'.
  EXPECT_EQ(std::string(vemo_last_error()),
            "output buffer too small: need " + std::to_string(expected.json.size() + 1) + ", have 8");
  EXPECT_EQ(out[0], 'z');
}

TEST_F(ModelExports, CompletionArgumentFailures) {
  char out[256] = "untouched";
  const struct {
    bool null_model;
    const char* messages;
    const char* options;
    const char* tools;
    std::string message;
  } cases[] = {
      {true, nullptr, "\xC3\x28", "{}", "null model"},
      {false, nullptr, nullptr, nullptr, "null string"},
      {false, "[]", "\xC3\x28", nullptr, "invalid utf-8 sequence of 1 bytes from index 0"},
      {false, "[]", nullptr, "ab\xE2", "incomplete utf-8 byte sequence from index 2"},
      {false, "[", nullptr, nullptr, "EOF while parsing a list at line 1 column 1"},
      {false, R"({"role":"user"})", nullptr, nullptr, "messages must be a JSON array"},
      {false, "[]", "not json at all", "{}", "tools must be a JSON array or null"},
      {false, "[]", nullptr, "[", "EOF while parsing a list at line 1 column 1"},
  };
  // The cases fix the order of checks. A null model is reported ahead of bad strings, and a null
  // messages string ahead of null options. Tools are checked before options are read: "not json at
  // all" as options still gives the tools message when tools are "{}".
  for (const auto& c : cases) {
    EXPECT_EQ(vemo_complete(c.null_model ? nullptr : handle_, c.messages, c.options, c.tools, out, sizeof out), -1);
    ASSERT_NE(vemo_last_error(), nullptr);
    EXPECT_EQ(std::string(vemo_last_error()), c.message);
  }
  // No failing call writes to the buffer.
  EXPECT_STREQ(out, "untouched");
  // An empty tools string counts as no tools.
  EXPECT_EQ(vemo_complete(handle_, "[]", nullptr, "", out, sizeof out), 0) << vemo_last_error();
}

TEST_F(ModelExports, CallbackFailuresDoNotOutliveASuccessfulCompletion) {
  // The callback itself calls an export that fails, leaving an error on this thread in the middle
  // of the completion.
  auto on_text = [](const char*, void*) { EXPECT_EQ(vemo_model_cache_dir(nullptr), nullptr); };
  char out[4096];
  ASSERT_EQ(vemo_complete_stream(handle_, "[]", R"({"max_tokens":2})", nullptr, out, sizeof out, on_text, nullptr), 0);
  // The completion's own success clears the error the callback left.
  EXPECT_EQ(vemo_last_error(), nullptr);

  // A failure of the call itself after the callback is still reported.
  char small[4];
  EXPECT_EQ(vemo_complete_stream(handle_, "[]", R"({"max_tokens":2})", nullptr, small, sizeof small, on_text, nullptr),
            -1);
  ASSERT_NE(vemo_last_error(), nullptr);
  // rfind at position 0 tests for a prefix, because the needed size depends on the reply.
  EXPECT_EQ(std::string(vemo_last_error()).rfind("output buffer too small: need ", 0), 0u) << vemo_last_error();
}

// Counts that no model has fail the load with their value, whichever family fills the
// configuration; the folder names pick the default Gemma 4 alias, Gemma 3 and Gemma 3n.
TEST(ModelInit, CountsNoModelHasFailTheLoadBeforeAnythingIsSizedByThem) {
  // Each count lies past 65536 and must be rejected with its own value in the message, including
  // the largest 64-bit value.
  tools::ScratchDir scratch;
  const struct {
    const char* folder;
    std::uint64_t layers;
  } cases[] = {
      {"my-model", std::numeric_limits<std::uint64_t>::max()},
      {"my-model", 1'000'000'000'000},
      {"gemma-3-1b-it", 100'000'000},
      {"gemma-3n-e2b-it", 65'537},
  };
  for (const auto& c : cases) {
    tools::BundleWriter writer = tiny::attention_model(1);
    writer.model_config().num_layers = c.layers;
    const std::string dir = scratch.sub(c.folder);
    ASSERT_TRUE(writer.write(dir).has_value());
    EXPECT_EQ(vemo_model_init(dir.c_str()), nullptr);
    ASSERT_NE(vemo_last_error(), nullptr);
    EXPECT_EQ(std::string(vemo_last_error()),
              "format: model.num_layers " + std::to_string(c.layers) + " exceeds the supported maximum 65536");
  }

  // Within the bound, a count the tensors do not back fails where binding finds the gap.
  tools::BundleWriter writer = tiny::attention_model(1);
  // 65536 itself passes the bound. The one-layer bundle has tensors only for layer 0, so binding
  // reports the names it tried for layer 1.
  writer.model_config().num_layers = 65'536;
  const std::string dir = scratch.sub("my-model");
  ASSERT_TRUE(writer.write(dir).has_value());
  EXPECT_EQ(vemo_model_init(dir.c_str()), nullptr);
  ASSERT_NE(vemo_last_error(), nullptr);
  EXPECT_EQ(std::string(vemo_last_error()),
            fmt::format("format: missing tensor (tried {})",
                        fmt::join(tensor_name_candidates(1, "input_layernorm.weight"), ", ")));
}

// The declared context bounds a completion: a longer prompt is refused, and the reply ends
// when the next token would need a position past it. 0 declares no context.
TEST(ModelCompletion, ContextLengthBoundsPromptAndReply) {
  tools::ScratchDir scratch;
  // Each context gets its own parent folder, c<context>, while the last folder keeps the name that
  // picks the qwen3 alias.
  auto load_with_context = [&](std::uint64_t context) {
    tools::BundleWriter writer = tiny::attention_model(2);
    writer.model_config().context_length = context;
    const std::string dir = scratch.sub(fmt::format("c{}/qwen3-0.6b", context));
    EXPECT_TRUE(writer.write(dir).has_value());
    auto model = load_model(tiny::cpu_request(dir));
    EXPECT_TRUE(model.has_value()) << model.error().text();
    return std::pair{dir, std::move(*model)};
  };
  const std::vector<ChatMessage> messages{{"user", "Hi"}};
  const char* messages_json = R"([{"role":"user","content":"Hi"}])";
  // The largest 64-bit limit, so only the context can end the reply.
  const char* unbounded = R"({"max_tokens":18446744073709551615})";

  // Context 0 means no bound; the six tokens produced here are the reference that the bounded runs
  // are cut from.
  auto [free_dir, free_model] = load_with_context(0);
  const std::vector<std::uint32_t> prompt = encode_chat_prompt(free_model, messages);
  const std::uint64_t p = prompt.size();
  auto reference = generate(free_model, prompt, {.max_tokens = 6});
  ASSERT_TRUE(reference.has_value());
  ASSERT_EQ(reference->tokens.size(), 6u) << "the tiny model must not pick its stop id early";

  char out[4096];
  // With context p + room, the prompt fills positions 0..p-1 and each token fed back takes the
  // next position. The reply ends when the next token would need position p + room, giving room +
  // 1 tokens and a final position of p + room. For room 0, that is a single token at position p.
  for (std::uint64_t room : {0u, 1u, 3u}) {
    auto [dir, model] = load_with_context(p + room);
    auto bounded = generate(model, prompt, {.max_tokens = std::numeric_limits<std::uint64_t>::max()});
    ASSERT_TRUE(bounded.has_value()) << bounded.error().text();
    const std::vector<std::uint32_t> head(reference->tokens.begin(), reference->tokens.begin() + room + 1);
    EXPECT_EQ(bounded->tokens, head) << "room " << room;
    EXPECT_EQ(model.decode_state->position, p + room);

    vemo_model_t handle = vemo_model_init(dir.c_str());
    ASSERT_NE(handle, nullptr) << vemo_last_error();
    ASSERT_EQ(vemo_complete(handle, messages_json, unbounded, nullptr, out, sizeof out), 0) << vemo_last_error();
    // The export's JSON must equal, byte for byte, the completion_result of the direct bounded
    // run.
    EXPECT_EQ(std::string(out), json::write(ffi::completion_result(*bounded)));
    vemo_model_destroy(handle);
  }

  // A context one token short of the prompt refuses the call and leaves the buffer as it was.
  auto [short_dir, short_model] = load_with_context(p - 1);
  vemo_model_t handle = vemo_model_init(short_dir.c_str());
  ASSERT_NE(handle, nullptr) << vemo_last_error();
  std::strcpy(out, "untouched");
  EXPECT_EQ(vemo_complete(handle, messages_json, nullptr, nullptr, out, sizeof out), -1);
  ASSERT_NE(vemo_last_error(), nullptr);
  EXPECT_EQ(std::string(vemo_last_error()),
            fmt::format("invalid param: prompt of {} tokens exceeds context_length {}", p, p - 1));
  EXPECT_STREQ(out, "untouched");

  // A megabyte of host text without a tokenizer is a megabyte of ids: refused before any pass.
  const std::string huge = R"([{"role":"user","content":")" + std::string(1'000'000, 'a') + R"("}])";
  EXPECT_EQ(vemo_complete(handle, huge.c_str(), unbounded, nullptr, out, sizeof out), -1);
  ASSERT_NE(vemo_last_error(), nullptr);
  // 1,000,000 content bytes plus the template's bytes give a count that begins with 10000; only
  // that prefix is checked.
  EXPECT_EQ(std::string(vemo_last_error()).rfind("invalid param: prompt of 10000", 0), 0u) << vemo_last_error();
  vemo_model_destroy(handle);
}

// A prompt near the declared context goes through the batched prefill, so every product has
// thousands of rows to cut into groups and tiles (a prompt of 2,899 tokens once left a group of
// six-row tiles starting past the last row, and the host died). The reply must be the one that
// the plain-loop reference decodes token by token. The length stays near the smallest that
// failed: attention over the prompt grows with its square, also under the sanitizers.
TEST(ModelCompletion, LongPromptNearTheContextMatchesTokenByTokenDecoding) {
  const std::size_t tokens = 2'899;
  tools::ScratchDir scratch;
  tools::BundleWriter writer = tiny::attention_model(2);
  writer.model_config().context_length = 3'000;
  const std::string dir = scratch.sub("qwen3-0.6b");
  ASSERT_TRUE(writer.write(dir).has_value());
  auto direct = load_model(tiny::cpu_request(dir));
  ASSERT_TRUE(direct.has_value()) << direct.error().text();
  vemo_model_t handle = vemo_model_init(dir.c_str());
  ASSERT_NE(handle, nullptr) << vemo_last_error();

  const std::string_view words = "a long document read by the model ";
  std::string text;
  while (ffi_test::qwen3_prompt(text).size() < tokens) text += words[text.size() % words.size()];
  const std::string prompt = ffi_test::qwen3_prompt(text);
  ASSERT_EQ(prompt.size(), tokens);
  // Confirms that this length takes the batched prefill path.
  ASSERT_TRUE(prefill_batch_allowed(*direct, tokens));
  runtime_test::Reference reference(*direct);
  // Token-by-token plain-loop decoding of the same prompt on the direct copy, eight tokens at
  // most.
  const ffi_test::ReferenceReply expected = ffi_test::reference_reply(reference, *direct, prompt, 8);
  EXPECT_FALSE(expected.ids.empty()) << "a reply that stops at once compares little";

  const std::string messages = R"([{"role":"user","content":")" + text + R"("}])";
  char out[4096];
  ASSERT_EQ(vemo_complete(handle, messages.c_str(), R"({"max_tokens":8})", nullptr, out, sizeof out), 0)
      << vemo_last_error();
  EXPECT_EQ(std::string(out), expected.json);
  vemo_model_destroy(handle);

  // A tiny model's reply says little about each of the thousands of rows; the keys of every
  // layer, made by the batched pass, follow the reference's row by row (those of the second
  // layer from every row of the first layer's output).
  auto generated = generate(*direct, encode_chat_prompt(*direct, {{"user", text}}), {.max_tokens = 1});
  ASSERT_TRUE(generated.has_value()) << generated.error().text();
  const std::size_t kv_dim = tiny::Dims{}.kv_dim;
  for (std::size_t i = 0; i < direct->weights.layers.size(); ++i) {
    const auto& keys = direct->decode_state->key_cache[i];
    ASSERT_EQ(keys.size(), tokens * kv_dim) << "layer " << i;
    // Only the prompt's rows are compared: tokens × kv_dim floats from the start of the
    // reference's keys.
    const std::vector<float> want(reference.keys(i).begin(), reference.keys(i).begin() + tokens * kv_dim);
    runtime_test::expect_close(keys, want, 1e-4, fmt::format("keys of layer {}", i));
  }
}

// The table holds 32 × 8 = 256 floats, but vocab 64 × hidden 8 needs 512. The load still succeeds;
// the mismatch surfaces only when generation starts, before any text reaches the callback or the
// buffer.
TEST(ModelCompletion, GenerationFailureLeavesTheErrorTextAndWritesNothing) {
  tools::ScratchDir scratch;
  tools::BundleWriter writer = tiny::attention_model(1);
  writer.model_config().vocab_size = 64;  // the embedding table holds 32 rows of 8
  const std::string dir = scratch.sub("qwen3-0.6b");
  ASSERT_TRUE(writer.write(dir).has_value());
  vemo_model_t handle = vemo_model_init(dir.c_str());
  ASSERT_NE(handle, nullptr) << vemo_last_error();

  char out[256] = "untouched";
  int calls = 0;
  auto on_text = [](const char*, void* user) { ++*static_cast<int*>(user); };
  EXPECT_EQ(vemo_complete_stream(handle, "[]", nullptr, nullptr, out, sizeof out, on_text, &calls), -1);
  ASSERT_NE(vemo_last_error(), nullptr);
  EXPECT_STREQ(vemo_last_error(), "shape mismatch: embedding length 256 not compatible with vocab=64 hidden=8");
  EXPECT_EQ(calls, 0);
  EXPECT_STREQ(out, "untouched");
  vemo_model_destroy(handle);
}

TEST_F(ModelExports, EmbeddingIsTheMeanOfTheEncodedRows) {
  // Without a tokenizer "AB" encodes byte by byte: ids 65 % 32 and 66 % 32.
  const SharedArray<float>& table = *direct_.weights.embed_tokens.data;
  const std::size_t h = direct_.config.hidden_size;
  std::vector<float> want(h);
  // 65 % 32 = 1 and 66 % 32 = 2, so rows 1 and 2 are averaged.
  for (std::size_t k = 0; k < h; ++k) want[k] = (table[1 * h + k] + table[2 * h + k]) * (1.0f / 2.0f);
  auto got = embed_text(direct_, "AB");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // Compared exactly; the expected mean is the same sum scaled by 1/2.
  EXPECT_EQ(*got, want);

  char out[8192];
  // Only the first entry of an input array is embedded, and the export's JSON matches
  // embedding_result of the direct vector.
  ASSERT_EQ(vemo_embed(handle_, R"({"input":["AB","ignored"]})", out, sizeof out), 0) << vemo_last_error();
  EXPECT_EQ(std::string(out), json::write(ffi::embedding_result(want)));

  // An object with no input is treated as empty input.
  EXPECT_EQ(vemo_embed(handle_, "{}", out, sizeof out), -1);
  EXPECT_STREQ(vemo_last_error(), "empty embedding input");
  // A null model is reported before a null string.
  EXPECT_EQ(vemo_embed(nullptr, nullptr, out, sizeof out), -1);
  EXPECT_STREQ(vemo_last_error(), "null model");
  EXPECT_EQ(vemo_embed(handle_, nullptr, out, sizeof out), -1);
  EXPECT_STREQ(vemo_last_error(), "null string");
}

TEST_F(ModelExports, TranscriptionRendersSamples) {
  char out[512];
  const std::uint8_t pcm[] = {0x2C, 0x01, 0xFF, 0xFF, 0x00, 0x80};  // 300, -1, -32768; vocabulary 32
  // Samples are little-endian and reduced by the vocabulary of 32: 300 % 32 = 12, -1 gives 1, and
  // -32768 gives 32768 % 32 = 0. The fourth argument is an arbitrary non-null pointer.
  ASSERT_EQ(vemo_transcribe(handle_, pcm, sizeof pcm, reinterpret_cast<const void*>(0x1234), out, sizeof out), 0);
  EXPECT_STREQ(out, R"({"segments":[],"text":"t12 t1 t0"})");

  const struct {
    bool null_model;
    const std::uint8_t* bytes;
    std::size_t count;
    const char* message;
  } cases[] = {
      {true, pcm, 2, "null model"},
      {false, nullptr, 2, "empty pcm"},
      {false, pcm, 0, "empty pcm"},
      {false, pcm, 1, "invalid param: pcm too short"},
      {false, pcm, 3, "format: pcm16 length must be even"},
  };
  // A null pointer and a zero count give the same message. One byte is too short for a sample, and
  // three bytes are an odd length.
  for (const auto& c : cases) {
    EXPECT_EQ(vemo_transcribe(c.null_model ? nullptr : handle_, c.bytes, c.count, nullptr, out, sizeof out), -1);
    EXPECT_STREQ(vemo_last_error(), c.message);
  }
}

// A negative sample renders by magnitude (0xFFFF, which is -1, gives t1). The vocabulary bounds
// the id, and a vocabulary of 0 still gives t0 rather than failing.
TEST(Pcm16ToText, SamplesAndVocabulary) {
  const struct {
    std::vector<std::uint8_t> bytes;
    std::uint32_t vocab;
    std::string text;
  } cases[] = {
      {{0x01, 0x00}, 50000, "t1"},
      {{0xFF, 0xFF}, 50000, "t1"},
      {{0x00, 0x80}, 50000, "t32768"},
      {{0x00, 0x80}, 32768, "t0"},
      {{0x00, 0x80}, 0, "t0"},
      {{0x2C, 0x01}, 256, "t44"},
  };
  for (const auto& c : cases) {
    auto text = pcm16_to_text(c.bytes, c.vocab);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
  }
  std::string zeros;
  for (int i = 0; i < 32; ++i) zeros += i ? " t0" : "t0";
  // 64 zero bytes are 32 samples. 100 bytes, or 50 samples, still give 32 tokens, so the text
  // stops at 32 samples.
  EXPECT_EQ(pcm16_to_text(std::vector<std::uint8_t>(64, 0), 7).value(), zeros);
  EXPECT_EQ(pcm16_to_text(std::vector<std::uint8_t>(100, 0), 7).value(), zeros);
  // An odd length fails even when more than 32 samples are present.
  EXPECT_EQ(pcm16_to_text(std::vector<std::uint8_t>(101, 0), 7).error().text(), "format: pcm16 length must be even");
}

}  // namespace
}  // namespace vemo
