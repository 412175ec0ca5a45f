// The loader's GPU path against the fake CUDA runtime and cuBLAS (see tests/kernel).

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_cuda_fixture.hpp"
#include "tiny_model.hpp"
#include "vemo/inference/model.hpp"

namespace vemo {
namespace {

using tiny::BundleWriter;
using tiny::layer_name;
using tiny::matrix;
using tiny::ScratchDir;

// Every kind of linear weight: attention with shared key/value, short convolution, Gated
// DeltaNet, experts, per-layer inputs, AltUp, Laurel, projector, untied head.
BundleWriter every_kind_of_weight() {
  // Four layers, only layer 0 with experts and layers 1 to 3 with a dense feed-forward; layer 1's
  // attention is written without its own key and value.
  BundleWriter w;
  tiny::set_dims(w, 4);
  w.model_config().layer_types =
      std::vector<std::string>{"full_attention", "full_attention", "conv", "linear_attention"};
  w.model_config().num_experts = 2;
  for (std::uint64_t i = 0; i < 4; ++i) {
    tiny::layer_norms(w, i);
    matrix(w, layer_name(i, "per_layer_input_gate.weight"), 2, 8);
    matrix(w, layer_name(i, "per_layer_projection.weight"), 8, 2);
    matrix(w, layer_name(i, "post_per_layer_input_norm.weight"), 1, 8);
  }
  tiny::attention(w, 0);
  tiny::attention(w, 1, {}, /*with_kv=*/false);
  tiny::short_conv_mixer(w, 2);
  tiny::delta_mixer(w, 3);
  matrix(w, layer_name(0, "block_sparse_moe.gate.weight"), 2, 8);
  for (int e = 0; e < 2; ++e) {
    for (const char* part : {"w1", "w3"}) {
      matrix(w, layer_name(0, fmt::format("block_sparse_moe.experts.{}.{}.weight", e, part)), 16, 8);
    }
    matrix(w, layer_name(0, fmt::format("block_sparse_moe.experts.{}.w2.weight", e)), 8, 16);
  }
  for (std::uint64_t i = 1; i < 4; ++i) tiny::dense_ffn(w, i);
  matrix(w, layer_name(1, "altup.modality_router.weight"), 4, 8);
  matrix(w, layer_name(1, "altup.router_norm.weight"), 1, 8);
  matrix(w, layer_name(1, "altup.prediction_coefs.weight"), 16, 4);
  matrix(w, layer_name(1, "altup.correction_coefs.weight"), 4, 4);
  matrix(w, layer_name(1, "altup.correct_output_scale"), 1, 8);
  matrix(w, layer_name(2, "laurel.linear_left.weight"), 2, 8);
  matrix(w, layer_name(2, "laurel.linear_right.weight"), 8, 2);
  matrix(w, layer_name(2, "laurel.post_laurel_norm.weight"), 1, 8);
  matrix(w, "model.embed_tokens_per_layer.weight", 5, 8);
  matrix(w, "model.per_layer_model_projection.weight", 8, 8);
  matrix(w, "model.per_layer_projection_norm.weight", 1, 2);
  for (int k = 0; k < 3; ++k) {
    matrix(w, fmt::format("altup_proj.{}.weight", k), 8, 8);
    matrix(w, fmt::format("altup_unembed.{}.weight", k), 8, 8);
  }
  matrix(w, "mm_projector.weight", 4, 8);
  matrix(w, "action_head.weight", 3, 8);
  matrix(w, "lm_head.weight", 32, 8);
  tiny::model_tensors(w);
  return w;
}

// Every array the GPU products read, each once.
std::vector<WeightArray> linear_arrays(const ModelWeights& m) {
  // Model-wide arrays come first, then each layer's, and repeats are dropped by == keeping the
  // first; the list's size is what the upload counts are checked against.
  std::vector<WeightArray> all{m.embed_tokens.data, m.lm_head.data, m.mm_projector->data, m.action_head->data,
                               m.ple->table, m.ple->projection.data};
  for (const auto* list : {&m.altup_projections, &m.altup_unembed_projections}) {
    for (const LinearWeight& p : *list) all.push_back(p.data);
  }
  for (const LayerWeights& layer : m.layers) {
    if (const auto* a = std::get_if<Attention>(&layer.mixer)) {
      // k_proj and v_proj are optional and dereferenced here, so every attention layer must hold
      // them; layer 1's share an array already listed, which the de-duplication below removes.
      for (const LinearWeight* p : {&a->q_proj, &*a->k_proj, &*a->v_proj, &a->o_proj}) all.push_back(p->data);
    } else if (const auto* c = std::get_if<ShortConv>(&layer.mixer)) {
      all.insert(all.end(), {c->in_proj.data, c->out_proj.data});
    } else {
      // Any mixer that is neither attention nor short convolution is taken to be Gated DeltaNet;
      // std::get throws if it is something else.
      const auto& d = std::get<GatedDeltaNet>(layer.mixer);
      all.insert(all.end(), {d.in_proj.data, d.in_proj_ba.data, d.out_proj.data});
    }
    if (layer.ple) all.insert(all.end(), {layer.ple->gate.data, layer.ple->proj.data});
    if (layer.altup) {
      all.insert(all.end(), {layer.altup->router.data, layer.altup->prediction_coefs.data,
                             layer.altup->correction_coefs.data});
    }
    if (layer.laurel_weights) {
      all.insert(all.end(), {layer.laurel_weights->linear_left.data, layer.laurel_weights->linear_right.data});
    }
    if (const auto* moe = std::get_if<Moe>(&layer.ffn)) {
      all.push_back(moe->router.data);
      for (const ExpertWeights& e : moe->experts) all.insert(all.end(), {e.gate.data, e.up.data, e.down.data});
    } else {
      const auto& dense = std::get<Dense>(layer.ffn);
      all.insert(all.end(), {dense.gate.data, dense.up.data, dense.down.data});
    }
  }
  // A linear search per element keeps the order of first appearance.
  std::vector<WeightArray> unique;
  for (const WeightArray& a : all) {
    if (std::ranges::find(unique, a) == unique.end()) unique.push_back(a);
  }
  return unique;
}

class GpuLoad : public FakeCudaTest {
 protected:
  // Writes a fresh every_kind_of_weight bundle under the given folder name and loads it in the
  // given compute mode; Auto uses the device when the fake runtime offers one.
  Result<Model> load(ComputeMode mode = ComputeMode::Auto, std::string folder = "lfm2-8b-a1b") {
    const std::string dir = scratch_.sub(folder);
    EXPECT_TRUE(every_kind_of_weight().write(dir).has_value());
    LoadRequest request = default_load_request();
    request.path = dir;
    request.compute = mode;
    return load_model(std::move(request));
  }

  // Counts log events starting with the prefix; a prefix carrying status=0 counts only the calls
  // that succeeded.
  std::size_t successful(std::string_view prefix) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(events(), [&](const std::string& e) { return e.starts_with(prefix); }));
  }

  ScratchDir scratch_;
};

TEST_F(GpuLoad, EveryLinearWeightIsOnTheDeviceOnce) {
  // One fake device named Fake GPU, whose name the backend string must carry after cuda.
  directives("devices=1;name=Fake GPU");
  auto loaded = load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  const Model& m = *loaded;
  ASSERT_TRUE(m.use_cuda);
  ASSERT_TRUE(m.cuda.has_value());
  EXPECT_EQ(m.backend, "cuda Fake GPU");

  const std::vector<WeightArray> arrays = linear_arrays(m.weights);
  EXPECT_EQ(arrays.size(), 52u);  // the shared key and value of layer 1 are not counted twice
  // Each distinct array is allocated and copied host to device (kind=1) exactly once, so arrays
  // shared between weights are not uploaded twice.
  EXPECT_EQ(successful("cudaMalloc status=0"), arrays.size());
  EXPECT_EQ(successful("cudaMemcpy status=0 kind=1"), arrays.size());
  const std::vector<std::string> all = events();
  const auto first_copy = std::ranges::find_if(all, [](const std::string& e) { return e.starts_with("cudaMemcpy"); });
  ASSERT_NE(first_copy, all.end());
  // The first copy moves 32 * 8 floats in one call, a whole array at a time.
  EXPECT_EQ(*first_copy, fmt::format("cudaMemcpy status=0 kind=1 bytes={}", 32 * 8 * sizeof(float)));

  // A product with any of them allocates only its input and output: the weight is cached.
  new_log();
  // Each array is used as a 1 x size matrix with an all-ones input of its own length; with the
  // weight cached, each product allocates just two buffers, so 52 arrays give 104 allocations.
  for (const WeightArray& w : arrays) {
    const std::vector<float> x(w->size(), 1.0f);
    auto y = m.cuda->linear(x, *w, 1, w->size());
    ASSERT_TRUE(y.has_value()) << y.error().text();
  }
  EXPECT_EQ(count("cudaMalloc"), 2 * arrays.size());
}

TEST_F(GpuLoad, FailedUploadFailsTheLoadAndFreesTheDevice) {
  // cudaMalloc is made to fail with out of memory after nine successful allocations; each of those
  // nine must be freed, the one cuBLAS handle destroyed, and both libraries unloaded last with
  // nothing live.
  directives("fail=cudaMalloc:2@10");
  auto loaded = load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), (EngineError{ErrorKind::Unsupported, "cudaMalloc: out of memory"}));
  EXPECT_EQ(successful("cudaMalloc status=0"), 9u);
  EXPECT_EQ(count("cudaFree"), 9u);
  EXPECT_EQ(count("cublasDestroy_v2"), 1u);
  const std::vector<std::string> all = events();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2], "unload libcudart live=0");
  EXPECT_EQ(all.back(), "unload libcublas live_handles=0");
}

TEST_F(GpuLoad, ContextThatCannotBeCreatedFailsTheLoad) {
  // The fake runtime leaves out cudaMemcpy, so creating the context fails on the missing symbol
  // even in Auto mode, and every library loaded on the way is unloaded again.
  directives("omit=cudaMemcpy");
  auto loaded = load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(),
            (EngineError{ErrorKind::Unsupported, fake_library("libcudart.so.12") + ": undefined symbol: cudaMemcpy"}));
  EXPECT_EQ(count("load"), count("unload"));
}

// The size check leaves room for only three events after the frees, so every free comes first,
// then the cuBLAS handle, then the runtime, then cuBLAS itself.
TEST_F(GpuLoad, ReleaseFreesDeviceCopiesThenUnloadsRuntimeThenBlas) {
  auto loaded = load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  const std::size_t uploaded = successful("cudaMalloc status=0");
  new_log();
  {
    Model gone = std::move(*loaded);
    EXPECT_TRUE(events().empty());  // moving the model touches nothing on the device
  }
  const std::vector<std::string> all = events();
  EXPECT_EQ(count("cudaFree"), uploaded);
  EXPECT_EQ(count("cublasDestroy_v2"), 1u);
  ASSERT_EQ(all.size(), uploaded + 3);
  EXPECT_EQ(all[uploaded], "cublasDestroy_v2");
  EXPECT_EQ(all[uploaded + 1], "unload libcudart live=0");
  EXPECT_EQ(all[uploaded + 2], "unload libcublas live_handles=0");
}

TEST_F(GpuLoad, BackendIsChosenBeforeTheBundleIsRead) {
  // No path: nothing is probed at all.
  EXPECT_EQ(load_model(default_load_request()).error().message, "model path required");
  EXPECT_TRUE(events().empty());

  // With no device, forcing CUDA fails on the probe before the missing bundle is read, and the
  // probe's own error is carried inside the message.
  directives("devices=0");
  LoadRequest forced = default_load_request();
  forced.path = scratch_.path() + "/no-bundle-here";
  forced.compute = ComputeMode::Cuda;
  auto failed = load_model(forced);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ErrorKind::Unsupported);
  EXPECT_EQ(failed.error().message, "compute=cuda requested but CUDA/cuBLAS is unavailable: unsupported: "
                                    "cudaGetDeviceCount status=0 count=0");

  // Automatic mode falls back to the CPU without a word; CPU mode never probes.
  auto automatic = load();
  ASSERT_TRUE(automatic.has_value()) << automatic.error().text();
  EXPECT_FALSE(automatic->use_cuda || automatic->cuda);
  EXPECT_EQ(automatic->backend.rfind("cpu simd=", 0), 0u);
  new_log();
  // A different folder so the bundle is written fresh; after new_log, a CPU-mode load must leave
  // the fake runtime's log empty.
  auto cpu = load(ComputeMode::Cpu, "lfm2-8b-a1b_q4");
  ASSERT_TRUE(cpu.has_value()) << cpu.error().text();
  EXPECT_TRUE(events().empty());
}

TEST_F(GpuLoad, ProfiledLoadTimesTheUpload) {
  const std::string dir = scratch_.sub("lfm2-8b-a1b");
  ASSERT_TRUE(every_kind_of_weight().write(dir).has_value());
  LoadRequest request = default_load_request();
  request.path = dir;
  // Profiling must record a positive upload time and the same backend string the model reports.
  request.profile = true;
  auto loaded = load_model(std::move(request));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  ASSERT_TRUE(loaded->profile_report.has_value());
  EXPECT_GT(loaded->profile_report->load.upload_ms, 0.0);
  EXPECT_EQ(loaded->profile_report->backend, loaded->backend);
}

}  // namespace
}  // namespace vemo
