/*
 * Gives an attention kind its display name: Sliding, or Full for any other kind.
 */
#include "vemo/inference/weights.hpp"

namespace vemo {

std::string_view attention_kind_text(AttentionKind kind) {
  return kind == AttentionKind::Sliding ? "Sliding" : "Full";
}

}  // namespace vemo
