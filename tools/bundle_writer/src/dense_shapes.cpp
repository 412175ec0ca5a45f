/*
 * Fills a model config from a compact widths record. It then lists the name, rows and columns of
 * every weight of a dense Qwen3-style model built from that config, in a fixed order: the
 * embedding and final norm first, then for each layer its norms, attention projections, q/k norms
 * and MLP projections.
 */
#include <fmt/format.h>

#include "vemo/tools/bundle_writer.hpp"

namespace vemo::tools {

void set_dense_widths(ModelConfig& config, const DenseWidths& widths) {
  config.hidden_size = widths.hidden;
  config.num_layers = widths.layers;
  config.num_attention_heads = widths.heads;
  config.num_kv_heads = widths.kv_heads;
  config.head_dim = widths.head_dim;
  config.intermediate_size = widths.intermediate;
  config.vocab_size = widths.vocab;
  config.context_length = widths.context;
}

std::vector<TensorShape> dense_qwen3_shapes(const ModelConfig& config) {
  const std::uint64_t h = config.hidden_size, heads = config.num_attention_heads;
  // Without an explicit head_dim it is hidden/heads, e.g. 64/4 = 16, and 0 when there are no
  // heads.
  const std::uint64_t head_dim = config.head_dim.value_or(heads == 0 ? 0 : h / heads);
  const std::uint64_t inter = config.intermediate_size;
  // Q covers all heads, while K and V cover only the kv heads: 4 heads and 2 kv heads at head_dim
  // 16 give 64 and 32 rows.
  const std::uint64_t q_rows = heads * head_dim, kv_rows = config.num_kv_heads * head_dim;
  std::vector<TensorShape> shapes{{"model.embed_tokens.weight", config.vocab_size, h}, {"model.norm.weight", 1, h}};
  for (std::uint64_t i = 0; i < config.num_layers; ++i) {
    const auto name = [i](const char* suffix) { return fmt::format("model.layers.{}.{}", i, suffix); };
    shapes.push_back({name("input_layernorm.weight"), 1, h});
    shapes.push_back({name("post_attention_layernorm.weight"), 1, h});
    shapes.push_back({name("self_attn.q_proj.weight"), q_rows, h});
    shapes.push_back({name("self_attn.k_proj.weight"), kv_rows, h});
    shapes.push_back({name("self_attn.v_proj.weight"), kv_rows, h});
    shapes.push_back({name("self_attn.o_proj.weight"), h, q_rows});
    shapes.push_back({name("self_attn.q_norm.weight"), 1, head_dim});
    shapes.push_back({name("self_attn.k_norm.weight"), 1, head_dim});
    shapes.push_back({name("mlp.gate_proj.weight"), inter, h});
    shapes.push_back({name("mlp.up_proj.weight"), inter, h});
    shapes.push_back({name("mlp.down_proj.weight"), h, inter});
  }
  return shapes;
}

}  // namespace vemo::tools
