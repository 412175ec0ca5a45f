#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vemo/inference/bundle.hpp"
#include "vemo/inference/bundle_config.hpp"
#include "vemo/inference/decode_state.hpp"
#include "vemo/inference/family.hpp"
#include "vemo/inference/profile.hpp"
#include "vemo/inference/tokenizer.hpp"
#include "vemo/inference/weights.hpp"
#include "vemo/kernel/backend.hpp"
#include "vemo/kernel/cuda.hpp"
#include "vemo/kernel/error.hpp"

namespace vemo {

struct LoadRequest {
  std::string model_id;                       // used when no alias comes from the path
  std::optional<std::filesystem::path> path;  // the bundle folder; required
  bool explicit_model_id = false;             // true: never derive the id from the path
  bool profile = false;                       // collect timings and keep a report
  ComputeMode compute = ComputeMode::Auto;
};

// Model id "gemma/gemma-4-e2b-it", no path, id from the path, no profiling, automatic backend.
LoadRequest default_load_request();

// A model's generation timings behind a lock, so that the forward pass can add to them while
// it reads the rest of the model. Moving copies the values into a fresh lock.
class GenerationTimingsCell {
 public:
  GenerationTimingsCell() = default;
  GenerationTimingsCell(GenerationTimingsCell&& other) noexcept : value_(other.get()) {}
  GenerationTimingsCell& operator=(GenerationTimingsCell&& other) noexcept {
    set(other.get());
    return *this;
  }

  GenerationTimings get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(const GenerationTimings& value) const {
    std::lock_guard lock(mutex_);
    value_ = value;
  }
  template <class Update>
  void update(Update&& change) const {
    std::lock_guard lock(mutex_);
    change(value_);
  }

 private:
  mutable std::mutex mutex_;
  mutable GenerationTimings value_;
};

// What a handle keeps of its caches and buffers for a next call that needs less.
inline constexpr std::uint64_t KEPT_STATE_BYTES = std::uint64_t{256} << 20;

// A loaded model; owns everything it uses and releases it in declaration order (drop_model).
struct Model {
  Bundle bundle;       // the unadjusted configuration and the mapping of "weight.bin"
  ModelWeights weights;
  ModelConfig config;  // effective: after the family fills; all later code reads this one
  std::optional<TokenizerHandle> tokenizer;  // none without "tokenizer.json"
  std::optional<DecodeState> decode_state;   // none until a generation makes one
  std::string backend;                       // "cpu simd=..." or "cuda ..."
  std::optional<CudaContext> cuda;           // exactly when use_cuda
  std::optional<ProfileReport> profile_report;  // exactly when loaded with profiling
  std::optional<float> final_logit_softcap;     // 30 for Gemma 4 and Gemma 3n
  std::string_view family;                      // the registry's alias text
  ModelClass model_class = ModelClass::DenseText;
  std::uint8_t aux_tag = 0;
  GenerationTimingsCell timings;
  float embed_scale = 1.0f;
  bool gemma_norm = false;  // RMS norms scale by (1 + w)
  bool is_gemma4 = false;
  bool is_gemma3n = false;
  bool gelu_ffn = false;    // dense blocks use GeGLU, else SwiGLU
  bool use_cuda = false;    // linear-layer products run on `cuda`
  bool profile = false;
  // A kept decode state larger than this and than the next generation needs is given back
  // before that generation allocates.
  std::uint64_t kept_state_bytes = KEPT_STATE_BYTES;

  Model() = default;
  Model(Model&&) noexcept = default;
  Model& operator=(Model&& other) noexcept;
  ~Model();
};

// Resolves the family, chooses the backend, opens the bundle, applies the family rules, loads
// the tokenizer, binds the weights and, on the GPU, uploads them. Nothing survives a failure.
Result<Model> load_model(LoadRequest request);

// Every weight matrix of the model onto the device, in a fixed order; the first failure stops.
Status upload_weights(const CudaContext& cuda, const ModelWeights& weights);

// Releases everything the model owns, field by field in declaration order; the model is left
// empty. The destructor does this too.
void drop_model(Model& model);

}  // namespace vemo
