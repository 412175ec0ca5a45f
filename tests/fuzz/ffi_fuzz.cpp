// The C interface as a host calls it, on two tiny models loaded once at start-up: one with a
// word-level tokenizer and the chat markers (folder "qwen3-0.6b"), one without a tokenizer
// (folder "gemma-3-1b-it", so prompts fall back to byte ids). Both have a context of 128
// positions, which bounds every generation whatever "max_tokens" asks for.
//
// Input: one selector byte, then NUL-separated parts.
//   selector bits 0-2: 0 vemo_complete, 1 vemo_complete_stream, 2 vemo_embed, 3 vemo_transcribe,
//                      4 vemo_is_local_path, 5 vemo_model_cache_dir, 6-7 vemo_complete
//   bit 3: the model without a tokenizer   bit 4: a 64-byte output buffer (else 64 KiB)
//   bit 5: options NULL                    bit 6: tools NULL
//   parts: messages, options, tools (completion); the text (embedding, path exports); the PCM
//   bytes, NULs included (transcription).
// Every call must keep the export conventions: 0 with no last error and a JSON result, or -1
// with a reason.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "tiny_bundles.hpp"
#include "vemo/json/reader.hpp"
#include "vemo_ffi.h"

namespace {

std::unique_ptr<vemo::tools::ScratchDir> scratch;  // removed at exit
vemo_model_t with_tokenizer = nullptr;
vemo_model_t without_tokenizer = nullptr;

vemo_model_t load(const std::string& dir) {
  vemo_model_t model = vemo_model_init(dir.c_str());
  if (model == nullptr) vemo::fuzz::setup_failed(std::string("vemo_model_init: ") + vemo_last_error());
  return model;
}

void check_status(int32_t status, const char* out, bool writes_json) {
  const char* error = vemo_last_error();
  if (status == -1) {
    if (error == nullptr) vemo::fuzz::report_fault("failure without a last error");
    return;
  }
  if (status != 0) vemo::fuzz::report_fault("status " + std::to_string(status));
  if (error != nullptr) vemo::fuzz::report_fault(std::string("success with a last error: ") + error);
  if (!writes_json) return;
  if (auto result = vemo::json::parse(out); !result) {
    vemo::fuzz::report_fault("result is not JSON (" + result.error().text() + "): " + out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
  vemo::fuzz::block_real_cuda(*argv);
  vemo::fuzz::single_threaded_pool();
  scratch = std::make_unique<vemo::tools::ScratchDir>();
  setenv("USERPROFILE", scratch->path().c_str(), 1);  // a home for the cache-folder export
  unsetenv("VEMO_COMPUTE_HOME");
  const vemo::tools::BundleWriter writer = vemo::fuzz::tiny_model();
  const std::string tokenized = scratch->sub("qwen3-0.6b");
  const std::string plain = scratch->sub("gemma-3-1b-it");
  if (!writer.write(tokenized) || !writer.write(plain)) vemo::fuzz::setup_failed("the tiny model does not write");
  vemo::fuzz::write_file(tokenized + "/tokenizer.json", vemo::fuzz::tiny_tokenizer_json());
  with_tokenizer = load(tokenized);
  without_tokenizer = load(plain);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const std::string_view rest = vemo::fuzz::as_text(data + 1, size - 1);
  vemo_model_t model = (selector & 0x08) != 0 ? without_tokenizer : with_tokenizer;
  std::vector<char> out((selector & 0x10) != 0 ? 64 : 65536);

  switch (selector & 0x07) {
    case 2: {
      const std::string input = vemo::fuzz::split_at_nul(rest, 1).front();
      check_status(vemo_embed(model, input.c_str(), out.data(), out.size()), out.data(), true);
      break;
    }
    case 3: {
      const auto* pcm = rest.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(rest.data());
      check_status(vemo_transcribe(model, pcm, rest.size(), nullptr, out.data(), out.size()), out.data(), true);
      break;
    }
    case 4: {
      const std::string text = vemo::fuzz::split_at_nul(rest, 1).front();
      const int32_t local = vemo_is_local_path(text.c_str());  // 1 and 0 are both answers
      check_status(local == 1 ? 0 : local, nullptr, false);
      break;
    }
    case 5: {
      const std::string id = vemo::fuzz::split_at_nul(rest, 1).front();
      const char* folder = vemo_model_cache_dir(id.c_str());
      check_status(folder != nullptr ? 0 : -1, nullptr, false);
      break;
    }
    default: {
      const std::vector<std::string> parts = vemo::fuzz::split_at_nul(rest, 3);
      const char* messages = parts[0].c_str();
      const char* options = (selector & 0x20) != 0 || parts.size() < 2 ? nullptr : parts[1].c_str();
      const char* tools = (selector & 0x40) != 0 || parts.size() < 3 ? nullptr : parts[2].c_str();
      if ((selector & 0x07) == 1) {
        int calls = 0;
        auto on_text = [](const char*, void* user) { ++*static_cast<int*>(user); };
        check_status(vemo_complete_stream(model, messages, options, tools, out.data(), out.size(), on_text, &calls),
                     out.data(), true);
        if (calls > 1) vemo::fuzz::report_fault("the reply was handed over more than once");
      } else {
        check_status(vemo_complete(model, messages, options, tools, out.data(), out.size()), out.data(), true);
      }
      break;
    }
  }
  return 0;
}
