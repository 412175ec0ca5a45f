// tokenize TOKENIZER_JSON < STRINGS_JSONL
// Reads one JSON string per input line (lines end at "\n") and prints, per line,
// {"decoded":...,"ids":[...],"text":...}: the ids without special tokens and their decoding
// with special tokens kept.
//
// tokenize --whole TOKENIZER_JSON < TEXT
// Encodes all of standard input as one text and prints the number of ids, a checksum of them
// and the peak resident memory before and after encoding (to see what encoding a large text
// costs).

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "vemo/json/reader.hpp"
#include "vemo/json/writer.hpp"
#include "vemo/subword/tokenizer.hpp"
#include "vemo/sys/memory_status.hpp"

namespace {

int encode_whole(const vemo::subword::Tokenizer& tokenizer) {
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  vemo::sys::restart_peak_memory();
  const double before = vemo::sys::process_status_bytes("VmRSS").value_or(0.0) / (1024.0 * 1024.0);
  auto ids = tokenizer.encode(text);
  const double after = vemo::sys::process_status_bytes("VmHWM").value_or(0.0) / (1024.0 * 1024.0);
  if (!ids) {
    std::fprintf(stderr, "encoding failed: %s\n", ids.error().message.c_str());
    return 1;
  }
  std::uint64_t hash = 0xCBF29CE484222325ull;  // FNV-1a over the ids' bytes
  for (std::uint32_t id : *ids) {
    for (int k = 0; k < 4; ++k) hash = (hash ^ ((id >> (8 * k)) & 0xFF)) * 0x100000001B3ull;
  }
  const double text_mb = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  std::printf("{\"text_mb\":%.1f,\"ids\":%zu,\"ids_fnv1a\":\"%016llx\",\"rss_mb_before\":%.1f,"
              "\"peak_rss_mb\":%.1f,\"encode_peak_over_text\":%.2f}\n",
              text_mb, ids->size(), static_cast<unsigned long long>(hash), before, after,
              text.empty() ? 0.0 : (after - before) / text_mb);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool whole = argc == 3 && std::strcmp(argv[1], "--whole") == 0;
  if (argc != 2 && !whole) {
    std::fprintf(stderr, "usage: %s [--whole] TOKENIZER_JSON < STRINGS_JSONL\n", argv[0]);
    return 2;
  }
  const char* const path = argv[argc - 1];
  auto tokenizer = vemo::subword::Tokenizer::from_file(path);
  if (!tokenizer) {
    std::fprintf(stderr, "%s: %s\n", path, tokenizer.error().c_str());
    return 1;
  }
  if (whole) return encode_whole(*tokenizer);
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  std::size_t line = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    std::string_view text_json(input.data() + start, end - start);
    start = end + 1;
    ++line;
    auto value = vemo::json::parse(text_json);
    if (!value || !value->is_string()) {
      std::fprintf(stderr, "line %zu: not a JSON string%s%s\n", line, value ? "" : ": ",
                   value ? "" : value.error().text().c_str());
      return 1;
    }
    const std::string& text = *value->as_string();
    auto ids = tokenizer->encode(text);
    if (!ids) {
      std::fprintf(stderr, "line %zu: encoding failed: %s\n", line, ids.error().message.c_str());
      return 1;
    }
    auto decoded = tokenizer->decode(*ids, false);
    if (!decoded) {
      std::fprintf(stderr, "line %zu: decoding failed: %s\n", line, decoded.error().c_str());
      return 1;
    }
    vemo::json::Array id_values;
    id_values.reserve(ids->size());
    for (std::uint32_t id : *ids) id_values.emplace_back(std::uint64_t{id});
    vemo::json::Object result;
    result.emplace("decoded", vemo::json::Value(std::move(*decoded)));
    result.emplace("ids", vemo::json::Value(std::move(id_values)));
    result.emplace("text", vemo::json::Value(text));
    std::string out = vemo::json::write(vemo::json::Value(std::move(result)));
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return 0;
}
