/*
 * Checks the family table and the per-family rules built on it. Registry rows must be unique,
 * lowercase and kept at fixed positions with the expected model classes. Paths and bundle names
 * must resolve to registered aliases. effective_config must fill family defaults that
 * check_family_config then accepts, or rejects with exact messages. The tests build a ModelConfig
 * with base_config, fill it through effective_config for an alias and then check it, always in
 * that order.
 */
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vemo/inference/family.hpp"

namespace vemo {
namespace {

// Keeps what follows the last '/', so "lfm/lfm2-350m" gives "lfm2-350m". With no '/' at all, rfind
// returns npos, and npos + 1 wraps to 0, so the whole alias is kept.
std::string_view short_name(std::string_view alias) { return alias.substr(alias.rfind('/') + 1); }

// Short names must be unique as well as full aliases, because resolve_model_alias maps a bare
// bundle name back to one row.
TEST(Registry, RowsAreUniqueAndClassesSitWhereTheFamiliesNeedThem) {
  // A false second from insert marks a duplicate, and the failing alias is streamed into the
  // message.
  std::set<std::string_view> aliases, shorts;
  for (const FamilyEntry& row : MODEL_REGISTRY) {
    EXPECT_TRUE(aliases.insert(row.alias).second) << row.alias;
    EXPECT_TRUE(shorts.insert(short_name(row.alias)).second) << row.alias;
    EXPECT_EQ(lowercase_copy(row.alias), row.alias);
  }
  // Rows are collected in table order, so the expected vector below fixes both which rows are
  // mixture-of-experts and their order.
  std::vector<std::string_view> moe;
  for (const FamilyEntry& row : MODEL_REGISTRY) {
    if (row.model_class == ModelClass::MixtureOfExperts) moe.push_back(row.alias);
  }
  EXPECT_EQ(moe, (std::vector<std::string_view>{"lfm/lfm2-8b-a1b", "inkling/inkling-small"}));

  // Row 9 is the default id; its second byte differs from its sibling's.
  EXPECT_EQ(MODEL_REGISTRY[8].alias, DEFAULT_MODEL_ID);
  EXPECT_EQ(MODEL_REGISTRY[8].aux_tag, 0);
  EXPECT_EQ(MODEL_REGISTRY[9].aux_tag, 2);
  // These fixed indexes pin rows to their places: inserting or reordering rows in MODEL_REGISTRY
  // breaks them.
  EXPECT_EQ(MODEL_REGISTRY[22].repo_id, "prism-ml/Bonsai-27B-unpacked");
  for (std::size_t row : {6, 7, 8, 9, 15, 20}) EXPECT_EQ(MODEL_REGISTRY[row].model_class, ModelClass::Multimodal);
  for (std::size_t row : {24, 25, 26, 27}) {
    EXPECT_EQ(MODEL_REGISTRY[row].model_class, ModelClass::VisionLanguageAction);
  }

  // find_family returns a pointer into MODEL_REGISTRY itself, so identity with the element is
  // compared, not equal contents.
  EXPECT_EQ(find_family("gemma/gemma-3-1b-it"), &MODEL_REGISTRY[5]);
  EXPECT_EQ(find_family("gemma-3-1b-it"), nullptr);  // the loader's lookup is exact
  // The mixed-case form of a registered alias is not found either, so this lookup does not fold
  // case.
  EXPECT_EQ(find_family("Qwen/Qwen3-0.6B"), nullptr);
}

// resolve_model_alias accepts both '\\' and '/' separators, a trailing slash and a trailing "."
// component. It strips a quantization suffix ("_q4", "_q4_channel", "_q4_group", "_q2.5") and a
// final "_tiny", then maps the short name to its alias. A bare "_q", "_qint8" or "_q_group" is no
// suffix. Names with uppercase letters, empty text, a root, "..", a drive alone or an unknown name
// resolve to nothing.
TEST(ResolveModelAlias, PathsNamesAndSuffixes) {
  const struct {
    const char* text;
    std::optional<std::string_view> alias;
  } cases[] = {
      {"C:\\models\\qwen3-0.6b", "qwen/qwen3-0.6b"},
      {"models/qwen3-0.6b/", "qwen/qwen3-0.6b"},
      {"models/qwen3-0.6b/./", "qwen/qwen3-0.6b"},
      {"D:\\bundles\\qwen3-1.7b_q4", "qwen/qwen3-1.7b"},
      {"lfm2-350m_q4_tiny", "lfm/lfm2-350m"},
      {"gemma-4-e2b-it_q4_channel", "gemma/gemma-4-e2b-it"},
      {"gemma-4-e2b-it_q4_group", "gemma/gemma-4-e2b-it"},
      {"lfm2.5-350m_q2.5", "lfm/lfm2.5-350m"},
      {"gemma/gemma-3-1b-it", "gemma/gemma-3-1b-it"},  // short name of the final component
      {"/bundles/lfm2-8b-a1b_tiny", "lfm/lfm2-8b-a1b"},
      {"qwen3-0.6b_q", std::nullopt},
      {"qwen3-0.6b_q_group", std::nullopt},
      {"qwen3-0.6b_qint8", std::nullopt},
      {"qwen3-0.6b_tiny_q4", std::nullopt},  // "_tiny" only counts at the very end
      {"_q4", std::nullopt},
      {"_tiny", std::nullopt},
      {"Qwen3-0.6B", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"models/..", std::nullopt},
      {"C:", std::nullopt},
      {"models/my-model", std::nullopt},
  };
  // The input text is streamed with each failure so the failing case is named.
  for (const auto& c : cases) EXPECT_EQ(resolve_model_alias(c.text), c.alias) << c.text;

  // A final component that is not UTF-8 leaves the whole text, which matches nothing.
  EXPECT_EQ(resolve_model_alias("x/qwen3-0.6b\xff"), std::nullopt);
}

// The qwen3.5 row replaces a base near 10000 with 1e7: 10000.4 is replaced, 10001 is kept. The
// qwen3 row replaces 9999.6 with 1e6 and matches the alias in any case. The gemma row keeps the
// base it is given.
TEST(FamilyRules, RopeBaseTestsAndLayerTypes) {
  EXPECT_EQ(default_rope_theta("qwen/qwen3.5-2b", 10000.0f), 10000000.0f);
  EXPECT_EQ(default_rope_theta("qwen/qwen3.5-2b", 10000.4f), 10000000.0f);
  EXPECT_EQ(default_rope_theta("qwen/qwen3.5-2b", 10001.0f), 10001.0f);
  EXPECT_EQ(default_rope_theta("qwen/qwen3-0.6b", 10000.0f), 1000000.0f);
  EXPECT_EQ(default_rope_theta("QWEN/Qwen3-0.6B", 9999.6f), 1000000.0f);
  EXPECT_EQ(default_rope_theta("gemma/gemma-3-1b-it", 10000.0f), 10000.0f);

  // Both predicates ignore case, and each one keeps the 3 and 3n generations apart.
  EXPECT_TRUE(is_gemma3_family("Gemma/GEMMA-3-1B-it"));
  EXPECT_FALSE(is_gemma3_family("gemma/gemma-3n-e2b-it"));
  EXPECT_TRUE(is_gemma3n_family("gemma/gemma-3N-e4b-it"));
  EXPECT_FALSE(is_gemma3n_family("gemma/gemma-4-e2b-it"));

  // default_layer_types_5 makes every fifth layer full attention (indexes 4 and 9 of 10) and the
  // rest sliding. default_layer_types_6 does the same every sixth layer, so 5 layers are all
  // sliding and layer 5 of 6 is full.
  const std::vector<std::string> five = default_layer_types_5(10);
  ASSERT_EQ(five.size(), 10u);
  for (std::size_t i = 0; i < five.size(); ++i) {
    EXPECT_EQ(five[i], i == 4 || i == 9 ? "full_attention" : "sliding_attention") << i;
  }
  EXPECT_EQ(default_layer_types_6(5), std::vector<std::string>(5, "sliding_attention"));
  EXPECT_EQ(default_layer_types_6(6).back(), "full_attention");
  EXPECT_TRUE(default_layer_types_5(0).empty());

  // layer_type falls back to "full_attention" when there is no list or the index is past its end.
  // A listed entry is returned lowercased.
  ModelConfig config;
  EXPECT_EQ(layer_type(config, 0), "full_attention");
  config.layer_types = std::vector<std::string>{"Sliding_Attention", "conv", "x", "y"};
  EXPECT_EQ(layer_type(config, 0), "sliding_attention");
  EXPECT_EQ(layer_type(config, 7), "full_attention");

  // Only ASCII letters are folded: the two-byte UTF-8 sequences pass through byte for byte.
  EXPECT_EQ(lowercase_copy("AbZ-\xC3\x84\xC3\xA4 9"), "abz-\xC3\x84\xC3\xA4 9");
}

// Four query heads and one key/value head by default; every other field keeps the ModelConfig
// default, so effective_config decides what gets filled.
ModelConfig base_config(std::uint64_t hidden, std::uint64_t layers, std::uint64_t heads = 4) {
  ModelConfig c;
  c.hidden_size = hidden;
  c.num_layers = layers;
  c.num_attention_heads = heads;
  c.num_kv_heads = 1;
  return c;
}

// With hidden 1536 and 35 layers, the fill sets fixed head widths of 256 and 512, 20 shared
// key/value layers, a window of 512, a quarter rotary factor and the fifth-layer pattern. The
// filled config then passes the check.
TEST(FamilyFills, Gemma4LargeAndSmall) {
  const ModelConfig large = effective_config(base_config(1536, 35), "gemma/gemma-4-e4b-it");
  EXPECT_EQ(large.head_dim, 256u);
  EXPECT_EQ(large.global_head_dim, 512u);
  EXPECT_EQ(large.num_kv_shared_layers, 20u);
  EXPECT_EQ(large.sliding_window, 512u);
  EXPECT_EQ(large.partial_rotary_factor, 0.25f);
  EXPECT_EQ(large.layer_types, default_layer_types_5(35));
  EXPECT_TRUE(check_family_config(large, "gemma/gemma-4-e4b-it", ModelClass::Multimodal).has_value());

  // Values already present (0 shared layers, rotary 1.0) survive the fill, while a layer list
  // whose length differs from num_layers is rebuilt.
  ModelConfig kept = base_config(1536, 4);
  kept.num_kv_shared_layers = 0;
  kept.partial_rotary_factor = 1.0f;
  kept.layer_types = std::vector<std::string>{"a", "b"};  // wrong length: replaced
  const ModelConfig filled = effective_config(kept, "gemma/gemma-4-e2b-it");
  EXPECT_EQ(filled.num_kv_shared_layers, 0u);
  EXPECT_EQ(filled.partial_rotary_factor, 1.0f);
  EXPECT_EQ(filled.layer_types, default_layer_types_5(4));
  EXPECT_TRUE(check_family_config(filled, "gemma/gemma-4-e2b-it", ModelClass::Multimodal).has_value());

  // At hidden 640, head_dim is 640 / 4 heads = 160 and the global width matches it; no
  // shared-layer count is filled.
  const ModelConfig small = effective_config(base_config(640, 2, 4), "gemma/gemma-4-e2b-it");
  EXPECT_EQ(small.head_dim, 160u);
  EXPECT_EQ(small.global_head_dim, 160u);
  EXPECT_EQ(small.num_kv_shared_layers, std::nullopt);

  // With zero heads no width can be derived, so both stay unset and the check then refuses the
  // config with the exact message.
  const ModelConfig headless = effective_config(base_config(640, 2, 0), "gemma/gemma-4-e2b-it");
  EXPECT_EQ(headless.head_dim, std::nullopt);
  EXPECT_EQ(headless.global_head_dim, std::nullopt);
  EXPECT_EQ(check_family_config(headless, "gemma/gemma-4-e2b-it", ModelClass::Multimodal).error(),
            (EngineError{ErrorKind::Unsupported,
                         "gemma/gemma-4-e2b-it: model.head_dim required after Gemma-4 architecture fill "
                         "(re-quantize with current model config_from_hf)"}));
}

// The gemma3 fill adds sixth-layer types, a window of 512 and a tanh GELU activation, but no
// head_dim. An activation or window already set is kept.
TEST(FamilyFills, Gemma3Gemma3nQwen) {
  const ModelConfig gemma3 = effective_config(base_config(640, 12), "gemma/gemma-3-270m-it");
  EXPECT_EQ(gemma3.layer_types, default_layer_types_6(12));
  EXPECT_EQ(gemma3.sliding_window, 512u);
  EXPECT_EQ(gemma3.hidden_act, "gelu_pytorch_tanh");
  EXPECT_EQ(gemma3.head_dim, std::nullopt);

  ModelConfig act = base_config(640, 1);
  act.hidden_act = "silu";
  act.sliding_window = 64;
  EXPECT_EQ(effective_config(act, "gemma/gemma-3-1b-it").hidden_act, "silu");
  EXPECT_EQ(effective_config(act, "gemma/gemma-3-1b-it").sliding_window, 64u);

  // The 3n fill shares 10 of 30 layers at hidden 2048 and 0 of 12. At hidden 512 it leaves the
  // count unset.
  const ModelConfig n30 = effective_config(base_config(2048, 30), "gemma/gemma-3n-e2b-it");
  EXPECT_EQ(n30.num_kv_shared_layers, 10u);
  EXPECT_EQ(n30.head_dim, 256u);
  EXPECT_EQ(n30.layer_types, default_layer_types_5(30));
  EXPECT_EQ(n30.global_head_dim, std::nullopt);
  EXPECT_EQ(effective_config(base_config(2048, 12), "gemma/gemma-3n-e2b-it").num_kv_shared_layers, 0u);
  EXPECT_EQ(effective_config(base_config(512, 12), "gemma/gemma-3n-e2b-it").num_kv_shared_layers, std::nullopt);

  // The qwen fills raise the base and set a rotary factor only for qwen3.5. The lfm alias passes
  // through unchanged, which the whole-config equality proves.
  ModelConfig qwen = base_config(64, 2);
  qwen.rope_theta = 10000.0f;
  const ModelConfig qwen3 = effective_config(qwen, "qwen/qwen3-0.6b");
  EXPECT_EQ(qwen3.rope_theta, 1000000.0f);
  EXPECT_EQ(qwen3.partial_rotary_factor, std::nullopt);
  EXPECT_EQ(effective_config(qwen, "qwen/qwen3.5-2b").partial_rotary_factor, 0.25f);
  EXPECT_EQ(effective_config(qwen, "qwen/qwen3.5-2b").rope_theta, 10000000.0f);
  EXPECT_EQ(effective_config(qwen, "lfm/lfm2-350m"), qwen);
}

TEST(FamilyChecks, EveryMessage) {
  const std::string g4 = "gemma/gemma-4-e2b-it";
  ModelConfig good = effective_config(base_config(1536, 4), g4);
  // Each case copies the filled config and spoils one field, so each error comes from exactly that
  // field.
  auto with = [&](auto change) {
    ModelConfig c = good;
    change(c);
    return c;
  };
  // Builds the full "required after ... fill" message expected for a missing or unusable key.
  auto required = [&](const std::string& key) {
    return EngineError{ErrorKind::Unsupported, g4 + ": model." + key +
                                                   " required after Gemma-4 architecture fill (re-quantize with "
                                                   "current model config_from_hf)"};
  };
  // partial_rotary_factor is refused at 1.5, 0 and NaN, while 0.25 and 1.0 passed above.
  // sliding_window 0 and head_dim 0 count as missing.
  const struct {
    ModelConfig config;
    EngineError error;
  } gemma4_cases[] = {
      {with([](ModelConfig& c) { c.layer_types.reset(); }), required("layer_types")},
      {with([](ModelConfig& c) { c.layer_types->pop_back(); }),
       {ErrorKind::Unsupported, g4 + ": model.layer_types length 3 != num_layers 4"}},
      {with([](ModelConfig& c) { c.sliding_window = 0; }), required("sliding_window")},
      {with([](ModelConfig& c) { c.partial_rotary_factor.reset(); }), required("partial_rotary_factor")},
      {with([](ModelConfig& c) { c.partial_rotary_factor = 1.5f; }), required("partial_rotary_factor")},
      {with([](ModelConfig& c) { c.partial_rotary_factor = 0.0f; }), required("partial_rotary_factor")},
      {with([](ModelConfig& c) { c.partial_rotary_factor = std::nanf(""); }), required("partial_rotary_factor")},
      {with([](ModelConfig& c) { c.head_dim = 0; }), required("head_dim")},
      {with([](ModelConfig& c) { c.global_head_dim.reset(); }), required("global_head_dim")},
  };
  // ASSERT stops at the first case that wrongly passes; the message text names it.
  for (const auto& c : gemma4_cases) {
    auto checked = check_family_config(c.config, g4, ModelClass::Multimodal);
    ASSERT_FALSE(checked.has_value()) << c.error.message;
    EXPECT_EQ(checked.error(), c.error);
  }

  // One suffix is shared by both DeltaNet families; the full message is the family alias followed
  // by it.
  const std::string delta_message =
      ": requires model.layer_types with Gated DeltaNet / linear_attention (dense-only bundles are unsupported "
      "until DeltaNet lands)";
  ModelConfig qwen = base_config(64, 2);
  // Both families are refused without layer types, or with only full attention. Any
  // "linear_attention" entry in any case, or a "GatedDelta" entry, is accepted. The reset leaves
  // qwen without types for the next family.
  for (std::string family : {"qwen/qwen3.5-0.8b", "bonsai/bonsai-27b"}) {
    EXPECT_EQ(check_family_config(qwen, family, ModelClass::DenseText).error(),
              (EngineError{ErrorKind::Unsupported, family + delta_message}));
    qwen.layer_types = std::vector<std::string>{"full_attention", "full_attention"};
    EXPECT_EQ(check_family_config(qwen, family, ModelClass::DenseText).error().message, family + delta_message);
    qwen.layer_types = std::vector<std::string>{"full_attention", "Linear_Attention"};
    EXPECT_TRUE(check_family_config(qwen, family, ModelClass::DenseText).has_value());
    qwen.layer_types = std::vector<std::string>{"GatedDelta"};
    EXPECT_TRUE(check_family_config(qwen, family, ModelClass::DenseText).has_value());
    qwen.layer_types.reset();
  }
  // qwen3-0.6b has no DeltaNet requirement, so the same untyped config passes.
  EXPECT_TRUE(check_family_config(qwen, "qwen/qwen3-0.6b", ModelClass::DenseText).has_value());

  // For the MoE class, num_experts must be present and greater than zero: unset and 0 both fail,
  // and 4 passes. A dense-class config needs no expert count.
  ModelConfig moe = base_config(64, 2);
  EXPECT_EQ(check_family_config(moe, "lfm/lfm2-8b-a1b", ModelClass::MixtureOfExperts).error(),
            (EngineError{ErrorKind::Unsupported,
                         "lfm/lfm2-8b-a1b: MoE family requires model.num_experts > 0 in bundle config"}));
  moe.num_experts = 0;
  EXPECT_FALSE(check_family_config(moe, "lfm/lfm2-8b-a1b", ModelClass::MixtureOfExperts).has_value());
  moe.num_experts = 4;
  EXPECT_TRUE(check_family_config(moe, "lfm/lfm2-8b-a1b", ModelClass::MixtureOfExperts).has_value());
  EXPECT_TRUE(check_family_config(base_config(64, 2), "lfm/lfm2-350m", ModelClass::DenseText).has_value());
}

}  // namespace
}  // namespace vemo
