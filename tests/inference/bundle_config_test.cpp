/*
 * Tests `read_bundle_config`, which turns JSON text into a bundle config holding a typed model
 * config and a table of tensor descriptions kept as generic JSON. The cases cover defaults and
 * optional fields, null handling, and duplicate keys, where unknown keys may repeat but known
 * fields may not. They also cover the positional array form, error messages that start with their
 * cause and carry a position, the nesting limit, and the fact that format and version are read
 * without being judged. The helpers `config_with` and `model_with` build the input by splicing
 * strings, so their arguments must be well-formed fragments.
 */
#include <string>

#include <gtest/gtest.h>

#include "vemo/inference/bundle_config.hpp"

namespace vemo {
namespace {

// The seven model fields the reader requires, in declaration order. That is why a seven-element
// model array is accepted while a three-element one is rejected.
const std::string kModel =
    R"({"hidden_size":64,"num_layers":2,"num_attention_heads":4,"num_kv_heads":2,)"
    R"("intermediate_size":128,"vocab_size":100,"context_length":512})";

// `extra_top` lands between "quantization" and "model", so a non-empty fragment must end in a
// comma. The result always carries an empty tensors object.
std::string config_with(const std::string& extra_top, const std::string& model = kModel) {
  return R"({"format":"vemo-quant-bundle","format_version":2,"quantization":"q4",)" + extra_top +
         R"("model":)" + model + R"(,"tensors":{}})";
}

// Drops `kModel`'s closing brace and appends `extra`, so `extra` is key/value pairs with no
// trailing comma. For example, `"head_dim":null` yields
// `...,"context_length":512,"head_dim":null}`.
std::string model_with(const std::string& extra) {
  return kModel.substr(0, kModel.size() - 1) + "," + extra + "}";
}

TEST(ReadBundleConfig, ReadsEveryFieldAndTheDefaults) {
  // Trailing whitespace after the document is accepted, while a trailing `{}` fails among the
  // failure cases.
  const auto plain = read_bundle_config(config_with("") + "\n");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->format, "vemo-quant-bundle");
  EXPECT_EQ(plain->format_version, 2u);
  EXPECT_EQ(plain->quantization, "q4");
  EXPECT_EQ(plain->group_size_default, 0u);
  EXPECT_EQ(plain->hadamard_seed, std::nullopt);
  EXPECT_EQ(plain->model.hidden_size, 64u);
  EXPECT_EQ(plain->model.context_length, 512u);
  EXPECT_EQ(plain->model.rope_theta, 10000.0f);
  EXPECT_EQ(plain->model.head_dim, std::nullopt);
  EXPECT_EQ(plain->model.layer_types, std::nullopt);
  EXPECT_TRUE(plain->tensors.empty());

  // The repeated "unknown" keys, holding a nested array and then a number, show that unknown
  // fields are skipped whatever their type and may repeat.
  const std::string full_model = model_with(
      R"("rope_theta":1000000,"head_dim":16,"layer_types":["full_attention","sliding_attention"],)"
      R"("num_kv_shared_layers":1,"use_double_wide_mlp":true,"hidden_act":"gelu_pytorch_tanh",)"
      R"("num_experts":8,"num_experts_per_tok":2,"tie_word_embeddings":false,"conv_l_cache":3,)"
      R"("sliding_window":128,"partial_rotary_factor":0.25,"global_head_dim":32,"unknown":[1,{"x":2}],"unknown":0)");
  const auto full = read_bundle_config(config_with(
      R"("group_size_default":32,"hadamard_seed":18446744073709551615,"extra":{"a":1},"extra":null,)", full_model));
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->group_size_default, 32u);
  EXPECT_EQ(full->hadamard_seed, 18446744073709551615ULL);
  const ModelConfig& m = full->model;
  EXPECT_EQ(m.rope_theta, 1000000.0f);
  EXPECT_EQ(m.head_dim, 16u);
  EXPECT_EQ(m.layer_types, (std::vector<std::string>{"full_attention", "sliding_attention"}));
  EXPECT_EQ(m.num_kv_shared_layers, 1u);
  EXPECT_EQ(m.use_double_wide_mlp, true);
  EXPECT_EQ(m.hidden_act, "gelu_pytorch_tanh");
  EXPECT_EQ(m.num_experts, 8u);
  EXPECT_EQ(m.num_experts_per_tok, 2u);
  EXPECT_EQ(m.tie_word_embeddings, false);
  EXPECT_EQ(m.conv_l_cache, 3u);
  EXPECT_EQ(m.sliding_window, 128u);
  EXPECT_EQ(m.partial_rotary_factor, 0.25f);
  EXPECT_EQ(m.global_head_dim, 32u);
}

// Null means absent only where the field is optional. `rope_theta` has a default, yet null for it
// fails among the failure cases.
TEST(ReadBundleConfig, NullStandsForAbsentOnlyInOptionalFields) {
  const auto seed = read_bundle_config(config_with(R"("hadamard_seed":null,)", model_with(R"("head_dim":null)")));
  ASSERT_TRUE(seed) << seed.error().text();
  EXPECT_EQ(seed->hadamard_seed, std::nullopt);
  EXPECT_EQ(seed->model.head_dim, std::nullopt);
}

TEST(ReadBundleConfig, TensorDescriptionsStayGenericAndLaterDuplicatesWin) {
  // Tensor "a" appears twice, and the second object replaces the first whole. The doubled "kind"
  // inside the first is no error because tensor values stay generic JSON.
  const auto config = read_bundle_config(
      R"({"format":"f","format_version":1,"quantization":"q","model":)" + kModel +
      R"(,"tensors":{"a":{"kind":"raw","kind":"codebook"},"b":[1,2],"a":{"kind":"raw","x":1}}})");
  ASSERT_TRUE(config) << config.error().text();
  ASSERT_EQ(config->tensors.size(), 2u);
  // The integer 1 is kept as `std::uint64_t`, not as a floating-point value.
  EXPECT_EQ(config->tensors.at("a"), json::Value(json::Object{{"kind", "raw"}, {"x", std::uint64_t{1}}}));
  EXPECT_TRUE(config->tensors.at("b").is_array());
}

TEST(ReadBundleConfig, ArrayFormTakesFieldsInDeclarationOrder) {
  // Positional order: format, version, quantization, group_size_default, hadamard_seed (null
  // leaves it absent), model, tensors.
  const auto config = read_bundle_config(R"(["vemo-quant-bundle",1,"q",8,null,)" + kModel + R"(,{}])");
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->group_size_default, 8u);
  EXPECT_EQ(config->model.num_layers, 2u);

  const auto model_array = read_bundle_config(config_with("", "[1,2,3,4,5,6,7]"));
  ASSERT_TRUE(model_array) << model_array.error().text();
  EXPECT_EQ(model_array->model.context_length, 7u);
  // The fields after the seventh take their defaults in array form too, so `rope_theta` stays
  // 10000.
  EXPECT_EQ(model_array->model.rope_theta, 10000.0f);
}

// Each bad input and the start of the reader's message; every message ends in a position.
TEST(ReadBundleConfig, FailuresNameTheirCause) {
  // Each case pairs an input with its expected message prefix. For example, 2^64 is reported as
  // floating point, and 4294967296 overflows the 32-bit `format_version`.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "EOF while parsing a value"},
      {" \n\t ", "EOF while parsing a value"},
      {config_with("") + "\n{}", "trailing characters"},
      {R"({"format":"x")", "EOF while parsing an object"},
      {config_with(R"("deep":)" + std::string(127, '[') + std::string(127, ']') + ","), "recursion limit exceeded"},
      {config_with(R"("format":"again",)"), "duplicate field `format`"},
      {R"({"format":"vemo-quant-bundle","format_version":2,"quantization":"q","model":)" + kModel + "}",
       "missing field `tensors`"},
      {config_with("", R"({"hidden_size":1})"), "missing field `num_layers`"},
      {R"(["vemo-quant-bundle",1,"q",8,null])", "invalid length 5, expected struct BundleConfig with 7 elements"},
      {config_with("", "[1,2,3]"), "invalid length 3, expected struct ModelConfig with 20 elements"},
      {config_with("", model_with(R"("rope_theta":null)")), "invalid type: null"},
      {config_with("", R"({"hidden_size":null})"), "invalid type: null"},
      {config_with("", R"({"hidden_size":2048.0})"), "invalid type: floating point"},
      {config_with("", R"({"hidden_size":-1})"), "invalid value: integer `-1`"},
      {config_with("", R"({"hidden_size":18446744073709551616})"), "invalid type: floating point"},
      {R"({"format":"f","format_version":4294967296})", "invalid value: integer `4294967296`"},
      {config_with("", "true"), "invalid type: boolean `true`, expected struct ModelConfig"},
      {"42", "invalid type: integer `42`, expected struct BundleConfig"},
      {config_with("", model_with(R"("layer_types":"full")")), "invalid type: string \"full\""},
  };
  for (const auto& c : cases) {
    const auto r = read_bundle_config(c.text);
    ASSERT_FALSE(r) << c.text;
    // `rfind(message, 0)` can only match at index 0, so this tests that the text starts with the
    // message.
    EXPECT_EQ(r.error().text().rfind(c.message, 0), 0u) << r.error().text() << "\n  for " << c.text;
    EXPECT_NE(r.error().text().find(" at line "), std::string::npos) << r.error().text();
  }
}

TEST(ReadBundleConfig, NestingUpToTheLimitIsRead) {
  // 126 arrays inside the top-level object are read, while 127 fail with "recursion limit
  // exceeded" among the failure cases.
  const auto r = read_bundle_config(config_with(R"("deep":)" + std::string(126, '[') + std::string(126, ']') + ","));
  EXPECT_TRUE(r) << r.error().text();
}

TEST(ReadBundleConfig, VersionIsReadNotJudged) {
  // Neither the unexpected format name nor version 3 causes a failure.
  const auto r = read_bundle_config(R"({"format":"other","format_version":3,"quantization":"q","model":)" + kModel +
                                    R"(,"tensors":{}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->format_version, 3u);
  EXPECT_EQ(r->format, "other");
}

}  // namespace
}  // namespace vemo
