// "tokenizer.json" and the texts it meets. The input is the tokenizer file, then texts, each
// part ended by a NUL byte. A tokenizer that builds and gets its stop ids gets its chat format, and
// encodes each text; the ids are decoded back with and without special tokens, and the text's
// own bytes, read as little-endian 32-bit ids, are decoded too (unknown and huge ids).

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "vemo/inference/tokenizer.hpp"
#include "vemo/subword/tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> parts = vemo::fuzz::split_at_nul(vemo::fuzz::as_text(data, size), 9);
  auto built = vemo::subword::Tokenizer::from_json(parts.front());
  if (!built) return 0;
  auto collected = vemo::collect_stop_ids(std::move(*built));
  if (!collected) return 0;
  const vemo::TokenizerHandle handle = std::move(*collected);
  (void)vemo::chat_template_key(handle);

  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string& text = parts[i];
    (void)handle.tokenizer->token_to_id(text);
    if (auto ids = vemo::tokenize(handle, text)) {
      (void)vemo::detokenize(handle, *ids, false);
      (void)vemo::detokenize(handle, *ids, true);
    }
    std::vector<std::uint32_t> raw_ids(text.size() / 4);
    if (!raw_ids.empty()) std::memcpy(raw_ids.data(), text.data(), raw_ids.size() * 4);
    (void)vemo::detokenize(handle, raw_ids, false);
  }
  return 0;
}
