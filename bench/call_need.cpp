// What the library weighs a completion at before it allocates, for the same conversation that
// call_peaks sends (one user message of PROMPT_BYTES times 'a'):
//
//   taskset -c 0-3 call_need PATH PROMPT_BYTES [MAX_TOKENS]
//
// Run it on as many processors as call_peaks: each pool thread keeps its own attention scores.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vemo/inference/chat.hpp"
#include "vemo/inference/generation_memory.hpp"
#include "vemo/inference/model.hpp"
#include "vemo/inference/prompt.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PATH PROMPT_BYTES [MAX_TOKENS]\n", argv[0]);
    return 2;
  }
  const std::uint64_t max_tokens = argc > 3 ? std::stoull(argv[3]) : 16;
  vemo::LoadRequest request = vemo::default_load_request();
  request.path = argv[1];
  request.compute = vemo::ComputeMode::Cpu;
  vemo::Result<vemo::Model> model = vemo::load_model(std::move(request));
  if (!model) {
    std::printf("load: %s\n", model.error().text().c_str());
    return 1;
  }
  const std::vector<vemo::ChatMessage> messages = {{"user", std::string(std::stoull(argv[2]), 'a')}};
  const std::vector<std::uint32_t> ids = vemo::encode_chat_prompt(*model, messages);
  const std::uint64_t room = vemo::cache_room(model->config, ids.size(), max_tokens);
  const std::uint64_t need = vemo::generation_need(*model, vemo::cache_widths(*model), ids.size(), room, max_tokens);
  std::printf("%s bytes %s tokens %zu need_MiB %.1f\n", argv[1], argv[2], ids.size(), need / 1048576.0);
  return 0;
}
