/*
 * Maps paths and names to entries of MODEL_REGISTRY and supplies family-dependent defaults: rope
 * theta, attention layer patterns and per-layer types. resolve_model_alias reduces a path to a
 * bare model name before searching the registry, while find_family accepts only an exact alias.
 * Family tests lower ASCII letters only, and the text searched for is written in lower case.
 */
#include <algorithm>
#include <cmath>

#include "vemo/inference/family.hpp"
#include "vemo/sys/utf8.hpp"

namespace vemo {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The last normal component of a path, "/" and "\" both separating, trailing separators and
// "." components skipped; none for a root, a drive alone or a trailing "..".
std::optional<std::string_view> final_component(std::string_view path) {
  // A leading drive letter and colon, as in "C:models", is dropped before splitting.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    path.remove_prefix(2);
  }
  std::optional<std::string_view> last;
  std::size_t start = 0;
  // The bound includes size so that the empty piece after a trailing separator is visited and
  // skipped: "a/b/./" yields "b".
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

// "name_q4", "name_q4_group", "name_q2.5_channel" -> "name"; anything else unchanged.
std::string_view strip_quantization_suffix(std::string_view candidate) {
  const std::size_t at = candidate.rfind("_q");
  if (at == std::string_view::npos) return candidate;
  std::string_view tail = candidate.substr(at + 2);
  // Example: "name_q2.5_channel" leaves tail "2.5", all digits and dots, so "name" is returned;
  // "name_quick" has tail "uick" and stays unchanged.
  if (tail.size() >= 8 && tail.ends_with("_channel")) {
    tail.remove_suffix(8);
  } else if (tail.size() >= 6 && tail.ends_with("_group")) {
    tail.remove_suffix(6);
  }
  if (tail.empty()) return candidate;
  for (char c : tail) {
    if ((c < '0' || c > '9') && c != '.') return candidate;
  }
  return candidate.substr(0, at);
}

std::string_view short_name(std::string_view alias) {
  const std::size_t slash = alias.rfind('/');
  return slash == std::string_view::npos ? alias : alias.substr(slash + 1);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the text with its ASCII letters lowered contains `part` (lower case). Nothing is
// copied: the forward pass asks this of the family for every attention layer of every token.
bool contains_lowered(std::string_view text, std::string_view part) {
  return !std::ranges::search(text, part, {}, ascii_lower).empty();
}

std::vector<std::string> default_layer_types(std::uint64_t n, std::uint64_t period) {
  std::vector<std::string> types;
  types.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    // Layers count from 1: with period 5 and ten layers, the layers at indices 4 and 9 are full
    // attention.
    types.emplace_back((i + 1) % period == 0 ? "full_attention" : "sliding_attention");
  }
  return types;
}

}  // namespace

std::optional<std::string_view> resolve_model_alias(std::string_view text) {
  std::string_view candidate = text;
  // A component that is not valid UTF-8 is not used, and the whole text is matched instead.
  if (auto component = final_component(text); component && !sys::first_utf8_fault(*component)) {
    candidate = *component;
  }
  if (candidate.size() >= 5 && candidate.ends_with("_tiny")) candidate.remove_suffix(5);
  candidate = strip_quantization_suffix(candidate);
  if (candidate.empty()) return std::nullopt;
  for (const FamilyEntry& row : MODEL_REGISTRY) {
    if (row.alias == candidate) return row.alias;
  }
  // Only when no alias matches exactly is the part after an alias's last slash compared.
  for (const FamilyEntry& row : MODEL_REGISTRY) {
    if (short_name(row.alias) == candidate) return row.alias;
  }
  return std::nullopt;
}

const FamilyEntry* find_family(std::string_view model_id) {
  for (const FamilyEntry& row : MODEL_REGISTRY) {
    if (row.alias == model_id) return &row;
  }
  return nullptr;
}

float default_rope_theta(std::string_view family, float theta) {
  // Only a theta within 0.5 of 10000 is replaced; "qwen3.5" is tested first because "qwen" also
  // matches it.
  if (std::fabs(theta - 10000.0f) < 0.5f) {
    if (contains_lowered(family, "qwen3.5")) return 10000000.0f;
    if (contains_lowered(family, "qwen")) return 1000000.0f;
  }
  return theta;
}

// The trailing dash keeps "gemma-3n" names out of this test.
bool is_gemma3_family(std::string_view text) { return contains_lowered(text, "gemma-3-"); }

bool is_gemma3n_family(std::string_view text) { return contains_lowered(text, "gemma-3n"); }

std::string layer_type(const ModelConfig& config, std::uint64_t layer) {
  // A missing list, or an index past its end, reads as full attention.
  if (config.layer_types && layer < config.layer_types->size()) return lowercase_copy((*config.layer_types)[layer]);
  return "full_attention";
}

std::vector<std::string> default_layer_types_5(std::uint64_t n) { return default_layer_types(n, 5); }

std::vector<std::string> default_layer_types_6(std::uint64_t n) { return default_layer_types(n, 6); }

std::string lowercase_copy(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), ascii_lower);
  return lower;
}

}  // namespace vemo
