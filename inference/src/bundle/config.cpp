/*
 * Reads a bundle's JSON configuration into BundleConfig, with its "model" object read into a
 * nested ModelConfig, through two field tables built once. read_bundle_config does only the
 * parsing. check_model_counts is a separate step that bounds the parsed model sizes.
 */
#include "vemo/inference/bundle_config.hpp"
#include "vemo/json/record.hpp"

namespace vemo {
namespace {

using json::field;
using json::Presence;

const json::Record<ModelConfig>& model_config_record() {
  // A function-local static, so the table is built on the first call and reused after. Each field
  // binds a JSON key to a member. Presence::Default marks the two keys read with Presence::Default
  // rather than the plain form.
  static const json::Record<ModelConfig> record("ModelConfig", {
      field<&ModelConfig::hidden_size>("hidden_size"),
      field<&ModelConfig::num_layers>("num_layers"),
      field<&ModelConfig::num_attention_heads>("num_attention_heads"),
      field<&ModelConfig::num_kv_heads>("num_kv_heads"),
      field<&ModelConfig::intermediate_size>("intermediate_size"),
      field<&ModelConfig::vocab_size>("vocab_size"),
      field<&ModelConfig::context_length>("context_length"),
      field<&ModelConfig::rope_theta>("rope_theta", Presence::Default),
      field<&ModelConfig::head_dim>("head_dim"),
      field<&ModelConfig::layer_types>("layer_types"),
      field<&ModelConfig::num_kv_shared_layers>("num_kv_shared_layers"),
      field<&ModelConfig::use_double_wide_mlp>("use_double_wide_mlp"),
      field<&ModelConfig::hidden_act>("hidden_act"),
      field<&ModelConfig::num_experts>("num_experts"),
      field<&ModelConfig::num_experts_per_tok>("num_experts_per_tok"),
      field<&ModelConfig::tie_word_embeddings>("tie_word_embeddings"),
      field<&ModelConfig::conv_l_cache>("conv_l_cache"),
      field<&ModelConfig::sliding_window>("sliding_window"),
      field<&ModelConfig::partial_rotary_factor>("partial_rotary_factor"),
      field<&ModelConfig::global_head_dim>("global_head_dim"),
  });
  return record;
}

const json::Record<BundleConfig>& bundle_config_record() {
  // The "model" key takes the ModelConfig table as its reader, so the nested object goes through
  // the same field checks.
  static const json::Record<BundleConfig> record("BundleConfig", {
      field<&BundleConfig::format>("format"),
      field<&BundleConfig::format_version>("format_version"),
      field<&BundleConfig::quantization>("quantization"),
      field<&BundleConfig::group_size_default>("group_size_default", Presence::Default),
      field<&BundleConfig::hadamard_seed>("hadamard_seed"),
      field<&BundleConfig::model>("model", model_config_record()),
      field<&BundleConfig::tensors>("tensors"),
  });
  return record;
}

}  // namespace

std::expected<BundleConfig, json::ReadError> read_bundle_config(std::string_view bytes) {
  return bundle_config_record().read(bytes);
}

// Only the nine keys listed are bounded, and an absent value passes. Entries are checked in list
// order, and the first value above its bound fails with ErrorKind::Format. For example, num_layers
// present and one above MAX_MODEL_COUNT gives "model.num_layers N exceeds the supported maximum
// M". Widths (intermediate_size, vocab_size) use MAX_MODEL_WIDTH instead.
Status check_model_counts(const ModelConfig& model) {
  struct Count {
    std::string_view key;
    std::optional<std::uint64_t> value;
    std::uint64_t bound;
  };
  const Count counts[] = {
      {"num_layers", model.num_layers, MAX_MODEL_COUNT},
      {"num_attention_heads", model.num_attention_heads, MAX_MODEL_COUNT},
      {"num_kv_heads", model.num_kv_heads, MAX_MODEL_COUNT},
      {"intermediate_size", model.intermediate_size, MAX_MODEL_WIDTH},
      {"vocab_size", model.vocab_size, MAX_MODEL_WIDTH},
      {"head_dim", model.head_dim, MAX_MODEL_COUNT},
      {"num_experts", model.num_experts, MAX_MODEL_COUNT},
      {"num_experts_per_tok", model.num_experts_per_tok, MAX_MODEL_COUNT},
      {"global_head_dim", model.global_head_dim, MAX_MODEL_COUNT},
  };
  for (const Count& count : counts) {
    // A value equal to its bound is accepted.
    if (count.value && *count.value > count.bound) {
      return fail(ErrorKind::Format, "model.{} {} exceeds the supported maximum {}", count.key, *count.value,
                  count.bound);
    }
  }
  return {};
}

}  // namespace vemo
