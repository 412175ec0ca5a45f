/*
 * Builds ordered lists of candidate tensor names for a layer, an expert, a linear-attention part
 * or an AltUp projection by formatting entries of static name tables. Short forms come first, then
 * each prefix of LAYER_PREFIXES joined with a suffix, so every list keeps table order and may hold
 * duplicates. Table templates go through fmt::runtime, so a template whose placeholders do not fit
 * its arguments throws fmt::format_error at run time.
 */
#include "vemo/inference/tensor_names.hpp"

#include <fmt/format.h>

namespace vemo {
namespace {

// `more` is taken by value, so a temporary list is moved name by name onto the end of `to`,
// keeping its order.
void append(std::vector<std::string>& to, std::vector<std::string> more) {
  for (std::string& name : more) to.push_back(std::move(name));
}

}  // namespace

// One name per prefix, in table order; a prefix "p", layer 3 and suffix "mlp" give "p.3.mlp".
std::vector<std::string> prefixed_layer_names(std::uint64_t layer, std::string_view suffix) {
  std::vector<std::string> names;
  names.reserve(LAYER_PREFIXES.size());
  for (std::string_view prefix : LAYER_PREFIXES) names.push_back(fmt::format("{}.{}.{}", prefix, layer, suffix));
  return names;
}

// key.index indexes the table without a check. Order: non-empty short forms formatted with the
// layer, then the prefixed names of list.key, then those of each non-empty extra suffix.
std::vector<std::string> tensor_name_candidates(std::uint64_t layer, LayerKey key) {
  const LayerNameList& list = LAYER_NAME_LISTS[key.index];
  std::vector<std::string> names;
  for (std::string_view form : list.short_forms) {
    if (!form.empty()) names.push_back(fmt::format(fmt::runtime(form), layer));
  }
  append(names, prefixed_layer_names(layer, list.key));
  for (std::string_view suffix : list.more_suffixes) {
    if (!suffix.empty()) append(names, prefixed_layer_names(layer, suffix));
  }
  return names;
}

// The short form takes both layer and expert, while each long template takes only the expert and
// then becomes the suffix after every layer prefix.
std::vector<std::string> expert_name_candidates(std::uint64_t layer, std::uint64_t expert, ExpertKey key) {
  const ExpertNameList& list = EXPERT_NAME_LISTS[key.index];
  std::vector<std::string> names{fmt::format(fmt::runtime(list.short_form), layer, expert)};
  for (std::string_view form : list.long_templates) {
    append(names, prefixed_layer_names(layer, fmt::format(fmt::runtime(form), expert)));
  }
  return names;
}

// Three groups in this order: the "blk." form, then every prefix with "linear_attn.", then every
// prefix with "self_attn.".
std::vector<std::string> linear_attn_candidates(std::uint64_t layer, std::string_view name) {
  std::vector<std::string> names{fmt::format("blk.{}.linear_attn.{}", layer, name)};
  append(names, prefixed_layer_names(layer, fmt::format("linear_attn.{}", name)));
  append(names, prefixed_layer_names(layer, fmt::format("self_attn.{}", name)));
  return names;
}

std::vector<std::string> linear_attn_list(std::uint64_t layer, LinearAttnKey key) {
  const LinearAttnNameList& list = LINEAR_ATTN_NAME_LISTS[key.index];
  std::vector<std::string> names = linear_attn_candidates(layer, list.key);
  // A non-empty second name adds its own full three-group set after the first name's.
  if (!list.second.empty()) append(names, linear_attn_candidates(layer, list.second));
  return names;
}

std::vector<std::string> model_name_forms(std::string_view name) {
  std::vector<std::string> names;
  names.reserve(MODEL_NAME_FORMS.size());
  for (std::string_view form : MODEL_NAME_FORMS) names.push_back(fmt::format(fmt::runtime(form), name));
  return names;
}

// Both the short form and the key are formatted with k; the formatted key is then expanded through
// every model name form.
std::vector<std::string> altup_projection_candidates(std::uint64_t k, AltUpKey key) {
  const AltUpNameList& list = ALTUP_NAME_LISTS[key.index];
  std::vector<std::string> names{fmt::format(fmt::runtime(list.short_form), k)};
  append(names, model_name_forms(fmt::format(fmt::runtime(list.key), k)));
  return names;
}

std::vector<std::string> fixed_name_list(std::span<const std::string_view> names) {
  return {names.begin(), names.end()};
}

}  // namespace vemo
