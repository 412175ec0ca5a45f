// "config.json" and its tensor table. The input's first line names the bundle folder (the
// name picks the model family, as a host's folder does); the rest is "config.json". The folder
// gets a fixed 8 KiB "weight.bin", every tensor the table describes is reconstructed, and the
// folder is loaded as a model; a model that loads generates two tokens.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "vemo/inference/bundle.hpp"
#include "vemo/inference/generate.hpp"
#include "vemo/inference/model.hpp"
#include "vemo/inference/prompt.hpp"
#include "vemo/inference/reconstruct.hpp"
#include "vemo/tools/bundle_writer.hpp"

namespace {

constexpr std::size_t kWeightBytes = 8192;

std::unique_ptr<vemo::tools::ScratchDir> scratch;  // removed at exit
std::string weight_path;

// Letters, digits, ".", "_" and "-" only, so the name stays one folder inside the scratch one.
std::string folder_name(std::string_view line) {
  std::string name;
  for (char c : line.substr(0, 64)) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    if (safe) name += c;
  }
  if (name.empty() || name == "." || name == "..") name = "model";
  return name;
}

void reconstruct_every_tensor(const std::string& dir) {
  auto bundle = vemo::open_bundle(dir);
  if (!bundle) return;
  for (const auto& [name, entry] : bundle->tensors) (void)vemo::tensor_f32(*bundle, name);
}

void load_and_complete(const std::string& dir) {
  vemo::LoadRequest request = vemo::default_load_request();
  request.path = dir;
  request.compute = vemo::ComputeMode::Cpu;
  auto model = vemo::load_model(std::move(request));
  if (!model) return;
  // A short plain text, so that a small declared context still holds the prompt.
  (void)vemo::generate(*model, vemo::encode_text(*model, "Hi"), {.max_tokens = 2});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vemo::fuzz::single_threaded_pool();
  scratch = std::make_unique<vemo::tools::ScratchDir>();
  // The fixed file lives beside the folder of bundles, so that no folder name can be its name.
  weight_path = scratch->sub("fixed") + "/weight.bin";
  std::string weights(kWeightBytes, '\0');
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<char>((i * 37 + 11) & 0xFF);
  vemo::fuzz::write_file(weight_path, weights);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = vemo::fuzz::as_text(data, size);
  const std::size_t newline = input.find('\n');
  const std::string name = folder_name(input.substr(0, newline));
  const std::string_view config = newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);

  const std::string dir = scratch->path() + "/bundles/" + name;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) vemo::fuzz::setup_failed("cannot create " + dir + ": " + ec.message());
  vemo::fuzz::write_file(dir + "/config.json", config);
  std::filesystem::create_hard_link(weight_path, dir + "/weight.bin", ec);
  if (ec) vemo::fuzz::setup_failed("cannot link weight.bin: " + ec.message());

  reconstruct_every_tensor(dir);
  load_and_complete(dir);
  std::filesystem::remove_all(dir, ec);
  return 0;
}
