// tokenize TOKENIZER_JSON < STRINGS_JSONL
// Reads one JSON string per input line (lines end at "\n") and prints, per line,
// {"decoded":...,"ids":[...],"text":...}: the ids without special tokens and their decoding
// with special tokens kept.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "vemo/json/reader.hpp"
#include "vemo/json/writer.hpp"
#include "vemo/subword/tokenizer.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s TOKENIZER_JSON < STRINGS_JSONL\n", argv[0]);
    return 2;
  }
  auto tokenizer = vemo::subword::Tokenizer::from_file(argv[1]);
  if (!tokenizer) {
    std::fprintf(stderr, "%s: %s\n", argv[1], tokenizer.error().c_str());
    return 1;
  }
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
      std::fprintf(stderr, "line %zu: encoding failed: %s\n", line, ids.error().c_str());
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
