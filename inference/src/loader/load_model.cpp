/*
 * Builds a ready Model from a load request. The model id is resolved to a registry family, then
 * the bundle is opened and its configuration completed and checked. The tokenizer is loaded next,
 * weights are bound under a memory reservation and, on a CUDA backend, uploaded. Each step returns
 * its failure at once and leaves the partly filled Model to its destructor. Profiling settings and
 * timings live in shared state that is reset at the start of every load, and the family flags are
 * set last, once the config is final.
 */
#include <chrono>
#include <cmath>

#include "vemo/inference/bind.hpp"
#include "vemo/inference/model.hpp"
#include "vemo/inference/reconstruct.hpp"
#include "vemo/kernel/shape.hpp"
#include "vemo/sys/utf8.hpp"

namespace vemo {
namespace {

using Clock = std::chrono::steady_clock;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The registry alias the path names, else the requested id.
std::string model_id_of(const LoadRequest& request) {
  const std::string& path = request.path->native();
  // With explicit_model_id set, or a path that is not valid UTF-8, the requested id is used as
  // given.
  if (!request.explicit_model_id && !sys::first_utf8_fault(path)) {
    if (auto alias = resolve_model_alias(path)) return std::string(*alias);
  }
  return request.model_id;
}

void set_flags(Model& m) {
  m.is_gemma4 = contains(m.family, "gemma-4");
  m.is_gemma3n = is_gemma3n_family(m.family);
  // Plain Gemma families and Qwen3.5 share this norm; Gemma-4 and Gemma-3n are excluded.
  m.gemma_norm = (contains(m.family, "gemma") && !m.is_gemma4 && !m.is_gemma3n) || contains(m.family, "qwen3.5");
  m.gelu_ffn = contains(lowercase_copy(m.config.hidden_act.value_or("")), "gelu") || contains(m.family, "gemma");
  // Gemma families scale embeddings by the square root of hidden_size: 2304 gives 48.
  m.embed_scale = contains(m.family, "gemma") ? std::sqrt(static_cast<float>(m.config.hidden_size)) : 1.0f;
  if (m.is_gemma4 || m.is_gemma3n) m.final_logit_softcap = 30.0f;
}

// The codebook expansions and the copies binding will make are known, and their memory
// checked, before any is made.
Status bind_and_check(Model& m) {
  const BindPlan plan = plan_binding(m.bundle, m.family, m.config);
  std::uint64_t need = expansion_bytes(m.bundle, plan.expansions);
  // Saturating sums keep an overflowing total at the maximum instead of wrapping to a small need.
  need = shape::saturating_add(shape::saturating_add(need, plan.copied_bytes), m.bundle.fresh_bytes);
  auto reservation = reserve_memory_need("model weights", need, m.bundle.fresh_bytes);
  if (!reservation) return fail(std::move(reservation.error()));
  // Profiling times each expansion on its own, so it keeps them one after the other.
  if (!profile_enabled()) expand_ahead(m.bundle, plan.expansions);
  auto weights = bind_weights(m.bundle, m.family, m.config);
  // Cleared before the result is checked, so the expansions are gone on failure too.
  m.bundle.expanded.clear();  // what was bound is held by the weights
  if (!weights) return fail(std::move(weights.error()));
  if (auto ple = check_gemma4_ple(weights->ple.has_value(), m.config.hidden_size, m.family); !ple) return ple;
  if (auto altup = check_gemma3n_altup(*weights, m.config.hidden_size, m.family); !altup) return altup;
  m.weights = std::move(*weights);
  return {};
}

// A context whose upload failed is released (device copies freed, libraries unloaded) here.
Status attach_gpu(Model& m) {
  auto cuda = CudaContext::load();
  if (!cuda) return fail(std::move(cuda.error()));
  if (auto uploaded = upload_weights(*cuda, m.weights); !uploaded) return uploaded;
  // The context is stored only after every upload has succeeded.
  m.cuda.emplace(std::move(*cuda));
  return {};
}

}  // namespace

LoadRequest default_load_request() {
  // Default model id, no path and both flags off; load_model rejects it until a path is set.
  return LoadRequest{std::string(DEFAULT_MODEL_ID), std::nullopt, false, false, ComputeMode::Auto};
}

Result<Model> load_model(LoadRequest request) {
  if (!request.path) return fail(ErrorKind::InvalidParam, "model path required");
  const std::string model_id = model_id_of(request);
  const FamilyEntry* row = find_family(model_id);
  if (row == nullptr) return fail(ErrorKind::UnsupportedFamily, "{}", model_id);

  auto backend = select_compute_backend(request.compute);
  if (!backend) return fail(std::move(backend.error()));

  // Set before the bundle opens, so every timing below goes into a fresh profile.
  profile_enabled() = request.profile;
  profile_state() = LoadProfile{};

  Model m;
  m.family = row->alias;
  m.model_class = row->model_class;
  m.aux_tag = row->aux_tag;

  const std::string dir = request.path->string();
  const Clock::time_point open_start = Clock::now();
  auto bundle = open_bundle(dir);
  if (!bundle) return fail(std::move(bundle.error()));
  m.bundle = std::move(*bundle);
  profile_state().bundle_open_ms = elapsed_ms(open_start);

  m.config = effective_config(m.bundle.config, m.family);
  // The checks see the completed config, not the bundle's own.
  if (auto checked = check_family_config(m.config, m.family, m.model_class); !checked) {
    return fail(std::move(checked.error()));
  }

  auto tokenizer = load_tokenizer(dir);
  if (!tokenizer) return fail(std::move(tokenizer.error()));
  m.tokenizer = std::move(*tokenizer);

  const Clock::time_point bind_start = Clock::now();
  if (auto bound = bind_and_check(m); !bound) return fail(std::move(bound.error()));
  set_bind_ms(elapsed_ms(bind_start));

  m.use_cuda = backend->use_cuda;
  if (m.use_cuda) {
    const Clock::time_point upload_start = Clock::now();
    if (auto attached = attach_gpu(m); !attached) return fail(std::move(attached.error()));
    set_upload_ms(elapsed_ms(upload_start));
  }

  m.backend = std::move(backend->description);
  set_flags(m);
  m.profile = request.profile;
  if (m.profile) m.profile_report = ProfileReport{std::nullopt, m.backend, profile_snapshot()};
  return m;
}

}  // namespace vemo
