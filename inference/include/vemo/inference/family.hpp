#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemo/inference/bundle_config.hpp"
#include "vemo/kernel/error.hpp"

namespace vemo {

enum class ModelClass : std::uint8_t {
  DenseText = 0,
  MixtureOfExperts = 1,  // the bundle must name its experts
  Multimodal = 2,
  VisionLanguageAction = 3,
};

// One published model the library knows by alias.
struct FamilyEntry {
  std::string_view alias;    // lower case, "organisation/name", unique
  std::string_view repo_id;  // never read
  ModelClass model_class;
  std::uint8_t aux_tag;      // carried into the model, never read
};

// Stored order decides which row a lookup finds first.
inline constexpr std::array<FamilyEntry, 28> MODEL_REGISTRY = {{
    {"qwen/qwen3-0.6b", "Qwen/Qwen3-0.6B", ModelClass::DenseText, 1},
    {"qwen/qwen3-1.7b", "Qwen/Qwen3-1.7B", ModelClass::DenseText, 1},
    {"qwen/qwen3.5-0.8b", "Qwen/Qwen3.5-0.8B", ModelClass::DenseText, 1},
    {"qwen/qwen3.5-2b", "Qwen/Qwen3.5-2B", ModelClass::DenseText, 1},
    {"gemma/gemma-3-270m-it", "google/gemma-3-270m-it", ModelClass::DenseText, 1},
    {"gemma/gemma-3-1b-it", "google/gemma-3-1b-it", ModelClass::DenseText, 1},
    {"gemma/gemma-3n-e2b-it", "google/gemma-3n-E2B-it", ModelClass::Multimodal, 2},
    {"gemma/gemma-3n-e4b-it", "google/gemma-3n-E4B-it", ModelClass::Multimodal, 2},
    {"gemma/gemma-4-e2b-it", "google/gemma-4-E2B-it", ModelClass::Multimodal, 0},
    {"gemma/gemma-4-e4b-it", "google/gemma-4-E4B-it", ModelClass::Multimodal, 2},
    {"lfm/lfm2-350m", "LiquidAI/LFM2-350M", ModelClass::DenseText, 1},
    {"lfm/lfm2-700m", "LiquidAI/LFM2-700M", ModelClass::DenseText, 1},
    {"lfm/lfm2-1.2b", "LiquidAI/LFM2-1.2B", ModelClass::DenseText, 1},
    {"lfm/lfm2-2.6b", "LiquidAI/LFM2-2.6B", ModelClass::DenseText, 1},
    {"lfm/lfm2-8b-a1b", "LiquidAI/LFM2-8B-A1B", ModelClass::MixtureOfExperts, 1},
    {"lfm/lfm2-vl-450m", "LiquidAI/LFM2-VL-450M", ModelClass::Multimodal, 2},
    {"lfm/lfm2.5-350m", "LiquidAI/LFM2.5-350M", ModelClass::DenseText, 1},
    {"lfm/lfm2.5-1.2b-instruct", "LiquidAI/LFM2.5-1.2B-Instruct", ModelClass::DenseText, 1},
    {"lfm/lfm2.5-1.2b-thinking", "LiquidAI/LFM2.5-1.2B-Thinking", ModelClass::DenseText, 1},
    {"lfm/lfm2.5-2.6b", "LiquidAI/LFM2.5-2.6B", ModelClass::DenseText, 1},
    {"lfm/lfm2.5-vl-1.6b", "LiquidAI/LFM2.5-VL-1.6B", ModelClass::Multimodal, 2},
    {"nanbeige/nanbeige4.2-3b", "Nanbeige/Nanbeige4.2-3B", ModelClass::DenseText, 1},
    {"bonsai/bonsai-27b", "prism-ml/Bonsai-27B-unpacked", ModelClass::DenseText, 1},
    {"inkling/inkling-small", "thinkingmachines/Inkling-Small", ModelClass::MixtureOfExperts, 1},
    {"openvla/openvla-7b", "openvla/openvla-7b", ModelClass::VisionLanguageAction, 2},
    {"openpi/openpi-pi0-3b", "lerobot/pi0_base", ModelClass::VisionLanguageAction, 2},
    {"openpi/openpi-pi0.5-3b", "lerobot/pi05_base", ModelClass::VisionLanguageAction, 2},
    {"lingbot/lingbot-vla-v2-6b", "robbyant/lingbot-vla-v2-6b", ModelClass::VisionLanguageAction, 2},
}};

inline constexpr std::string_view DEFAULT_MODEL_ID = "gemma/gemma-4-e2b-it";

// The registry alias a bundle path or bare name stands for: its last path component, less a
// "_tiny" and a quantization suffix, matched exactly, then by the alias's short name.
std::optional<std::string_view> resolve_model_alias(std::string_view text);

// The first row whose alias equals the id byte for byte.
const FamilyEntry* find_family(std::string_view model_id);

// A base of 10000 on Qwen models means "not set": each family's published base instead.
float default_rope_theta(std::string_view family, float theta);

bool is_gemma3_family(std::string_view text);
bool is_gemma3n_family(std::string_view text);

// Lower-cased configured type of a layer; "full_attention" when none is configured.
std::string layer_type(const ModelConfig& config, std::uint64_t layer);

// Every fifth (sixth) layer full attention, the rest sliding.
std::vector<std::string> default_layer_types_5(std::uint64_t n);
std::vector<std::string> default_layer_types_6(std::uint64_t n);

// ASCII letters lowered; every other byte kept.
std::string lowercase_copy(std::string_view text);

// The bundle's configuration with the family's rotary base and missing architecture values
// filled in.
ModelConfig effective_config(const ModelConfig& bundle_config, std::string_view family);

// Refuses configurations the family's layers cannot run with.
Status check_family_config(const ModelConfig& config, std::string_view family, ModelClass model_class);

}  // namespace vemo
