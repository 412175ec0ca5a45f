/*
 * Completes a bundle's model configuration with family defaults and then checks that the result is
 * usable; the loader runs effective_config and passes its output to check_family_config. Each fill
 * step sets a field only when it is absent, or absent or zero, so values from the bundle win over
 * defaults. Families are matched by substring of the family name. The checks report the first
 * missing or bad field as an Unsupported error.
 */
#include <algorithm>

#include "vemo/inference/family.hpp"

namespace vemo {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool missing_or_zero(const std::optional<std::uint64_t>& value) { return !value || *value == 0; }

// A layer_types list of the wrong length counts as unfit and is replaced by the default pattern.
bool layer_types_fit(const ModelConfig& c) { return c.layer_types && c.layer_types->size() == c.num_layers; }

void fill_gemma4(ModelConfig& c) {
  if (!layer_types_fit(c)) c.layer_types = default_layer_types_5(c.num_layers);
  if (missing_or_zero(c.sliding_window)) c.sliding_window = 512;
  if (!c.partial_rotary_factor) c.partial_rotary_factor = 0.25f;
  // Below 1024 hidden units head_dim is derived: hidden_size 512 with 8 heads gives 64, and
  // global_head_dim copies it. With zero heads head_dim stays unset, so the Gemma-4 check rejects
  // it.
  if (c.hidden_size < 1024) {
    if (missing_or_zero(c.head_dim) && c.num_attention_heads != 0) {
      c.head_dim = c.hidden_size / c.num_attention_heads;
    }
    if (missing_or_zero(c.global_head_dim)) c.global_head_dim = c.head_dim;
  } else {
    if (missing_or_zero(c.head_dim)) c.head_dim = 256;
    if (missing_or_zero(c.global_head_dim)) c.global_head_dim = 512;
    if (!c.num_kv_shared_layers) c.num_kv_shared_layers = 20;
  }
}

void fill_gemma3(ModelConfig& c) {
  if (!layer_types_fit(c)) c.layer_types = default_layer_types_6(c.num_layers);
  if (missing_or_zero(c.sliding_window)) c.sliding_window = 512;
  if (!c.hidden_act || c.hidden_act->empty()) c.hidden_act = "gelu_pytorch_tanh";
}

void fill_gemma3n(ModelConfig& c) {
  if (!layer_types_fit(c)) c.layer_types = default_layer_types_5(c.num_layers);
  if (missing_or_zero(c.sliding_window)) c.sliding_window = 512;
  if (!c.hidden_act || c.hidden_act->empty()) c.hidden_act = "gelu_pytorch_tanh";
  if (c.hidden_size >= 1024) {
    if (missing_or_zero(c.head_dim)) c.head_dim = 256;
    // Counts the layers past the first 20: 30 layers give 10, and 12 layers give 0 rather than
    // wrapping below zero.
    if (!c.num_kv_shared_layers) c.num_kv_shared_layers = c.num_layers - std::min<std::uint64_t>(20, c.num_layers);
  }
}

Status check_gemma4_config(const ModelConfig& c, std::string_view family) {
  auto required = [&](std::string_view key) {
    return fail(ErrorKind::Unsupported,
                "{}: model.{} required after Gemma-4 architecture fill (re-quantize with current model config_from_hf)",
                family, key);
  };
  if (!c.layer_types) return required("layer_types");
  if (c.layer_types->size() != c.num_layers) {
    return fail(ErrorKind::Unsupported, "{}: model.layer_types length {} != num_layers {}", family,
                c.layer_types->size(), c.num_layers);
  }
  if (missing_or_zero(c.sliding_window)) return required("sliding_window");
  // The negated comparison also rejects NaN, so the factor must lie in (0, 1].
  if (!c.partial_rotary_factor || !(*c.partial_rotary_factor > 0.0f) || *c.partial_rotary_factor > 1.0f) {
    return required("partial_rotary_factor");
  }
  if (missing_or_zero(c.head_dim)) return required("head_dim");
  if (missing_or_zero(c.global_head_dim)) return required("global_head_dim");
  return {};
}

bool has_delta_layer(const ModelConfig& c) {
  if (!c.layer_types) return false;
  // Case-insensitive: any layer type naming linear_attention or delta counts.
  return std::ranges::any_of(*c.layer_types, [](const std::string& type) {
    const std::string lower = lowercase_copy(type);
    return contains(lower, "linear_attention") || contains(lower, "delta");
  });
}

}  // namespace

ModelConfig effective_config(const ModelConfig& bundle_config, std::string_view family) {
  ModelConfig c = bundle_config;
  // Theta is settled first; the fills below do not touch it.
  c.rope_theta = default_rope_theta(family, c.rope_theta);
  if (contains(family, "gemma-4")) fill_gemma4(c);
  if (is_gemma3_family(family)) fill_gemma3(c);
  if (is_gemma3n_family(family)) fill_gemma3n(c);
  // Set only when absent; a bundle value of zero is kept here.
  if (contains(family, "qwen3.5") && !c.partial_rotary_factor) c.partial_rotary_factor = 0.25f;
  return c;
}

Status check_family_config(const ModelConfig& config, std::string_view family, ModelClass model_class) {
  if (contains(family, "gemma-4")) {
    if (auto checked = check_gemma4_config(config, family); !checked) return checked;
  }
  // These families need at least one delta layer, so a config without layer_types fails here.
  if ((contains(family, "qwen3.5") || contains(family, "bonsai")) && !has_delta_layer(config)) {
    return fail(ErrorKind::Unsupported,
                "{}: requires model.layer_types with Gated DeltaNet / linear_attention (dense-only bundles are "
                "unsupported until DeltaNet lands)",
                family);
  }
  if (model_class == ModelClass::MixtureOfExperts && missing_or_zero(config.num_experts)) {
    return fail(ErrorKind::Unsupported, "{}: MoE family requires model.num_experts > 0 in bundle config", family);
  }
  return {};
}

}  // namespace vemo
