// "weight.bin" and weight reconstruction. A fixed, valid "config.json" (the tiny model, whose
// tensors cover every storage form) meets fuzzed "weight.bin" bytes: the input, repeated up
// to the length the table needs. Every tensor is reconstructed, the candidate search runs
// over present and absent names, and the model is loaded and generates two tokens.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "tiny_bundles.hpp"
#include "vemo/inference/bundle.hpp"
#include "vemo/inference/generate.hpp"
#include "vemo/inference/model.hpp"
#include "vemo/inference/prompt.hpp"
#include "vemo/inference/reconstruct.hpp"
#include "vemo/json/writer.hpp"

namespace {

std::unique_ptr<vemo::tools::ScratchDir> scratch;  // removed at exit
std::string dir;
std::size_t weight_bytes = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vemo::fuzz::single_threaded_pool();
  scratch = std::make_unique<vemo::tools::ScratchDir>();
  dir = scratch->sub("qwen3-0.6b");
  const vemo::tools::BundleWriter writer = vemo::fuzz::tiny_model();
  auto config = writer.config_json();
  auto weights = writer.weight_bin();
  if (!config || !weights) vemo::fuzz::setup_failed("the tiny model does not build");
  weight_bytes = weights->size();
  vemo::fuzz::write_file(dir + "/config.json", vemo::json::write(*config));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Bytes after the last tensor are allowed and ignored, so a longer input stays as it is.
  std::string weights(std::max(weight_bytes, size), '\0');
  for (std::size_t i = 0; size > 0 && i < weights.size(); ++i) weights[i] = static_cast<char>(data[i % size]);
  vemo::fuzz::write_file(dir + "/weight.bin", weights);

  auto bundle = vemo::open_bundle(dir);
  if (!bundle) vemo::fuzz::report_fault("a valid table over weight.bin of the right length fails: " + bundle.error().text());
  for (const auto& [name, entry] : bundle->tensors) (void)vemo::tensor_f32(*bundle, name);
  const std::vector<std::string> candidates = {"lm_head.weight", "model.layers.0.self_attn.k_proj.weight",
                                               "model.embed_tokens.weight"};
  (void)vemo::first_tensor_f32(*bundle, candidates);

  vemo::LoadRequest request = vemo::default_load_request();
  request.path = dir;
  request.compute = vemo::ComputeMode::Cpu;
  auto model = vemo::load_model(std::move(request));
  if (!model) return 0;
  (void)vemo::generate(*model, vemo::encode_text(*model, "Hi"), {.max_tokens = 2});
  return 0;
}
