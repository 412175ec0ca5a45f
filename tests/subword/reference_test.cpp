// Every reference tokenizer against the ids and texts the reference implementation of the
// format gives for the shared list of strings.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vemo/json/reader.hpp"
#include "vemo/json/writer.hpp"
#include "vemo/subword/tokenizer.hpp"

namespace vemo::subword {
namespace {

namespace fs = std::filesystem;

// An unset or empty VEMO_REFERENCE_DIR falls back to the relative "../shared/reference", and
// "tokenizers" is appended in both cases, so the variable names the folder above the per-tokenizer
// folders.
fs::path reference_dir() {
  const char* dir = std::getenv("VEMO_REFERENCE_DIR");
  return fs::path(dir != nullptr && *dir != '\0' ? dir : "../shared/reference") / "tokenizers";
}

// Binary mode returns the bytes unchanged; a missing or unreadable file gives an empty string
// rather than an error, which the caller's emptiness check then catches.
std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream out;
  out << file.rdbuf();
  return out.str();
}

// Splits on '\n' only, so a '\r' stays in its line. A trailing newline adds no empty last line,
// but inner blank lines are kept: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Writes the ids as JSON array text, so wanted and got ids read the same way in the mismatch
// report.
std::string ids_text(const std::vector<std::uint32_t>& ids) {
  json::Array array;
  for (std::uint32_t id : ids) array.emplace_back(std::uint64_t{id});
  return json::write(json::Value(std::move(array)));
}

// The parameter is the name of one tokenizer's folder under the reference directory.
class ReferenceTokenizer : public testing::TestWithParam<const char*> {};

TEST_P(ReferenceTokenizer, EncodesAndDecodesEveryStringAsTheReference) {
  fs::path folder = reference_dir() / GetParam();
  // Missing reference data skips the test instead of failing it, so a checkout without the data
  // still passes.
  if (!fs::exists(folder / "tokenizer.json")) {
    GTEST_SKIP() << "reference data not found at " << folder << " (set VEMO_REFERENCE_DIR)";
  }
  auto tokenizer = Tokenizer::from_file(folder / "tokenizer.json");
  ASSERT_TRUE(tokenizer.has_value()) << tokenizer.error();
  // Each line of expected.jsonl is one JSON object with the fields "text", "ids" and "decoded".
  auto expected_lines = lines_of(read_file(folder / "expected.jsonl"));
  ASSERT_FALSE(expected_lines.empty());

  std::size_t mismatches = 0;
  std::ostringstream report;
  for (std::size_t n = 0; n < expected_lines.size(); ++n) {
    auto expected = json::parse(expected_lines[n]);
    ASSERT_TRUE(expected.has_value()) << "expected.jsonl line " << n + 1 << ": " << expected.error().text();
    const std::string& text = *expected->find("text")->as_string();
    std::vector<std::uint32_t> want_ids;
    for (const json::Value& id : *expected->find("ids")->as_array()) {
      want_ids.push_back(static_cast<std::uint32_t>(*id.as_u64()));
    }
    const std::string& want_decoded = *expected->find("decoded")->as_string();

    auto ids = tokenizer->encode(text);
    // Decoding takes the wanted ids, not the ones just encoded, so an encoding mismatch cannot
    // also show up as a decoding mismatch.
    auto decoded = tokenizer->decode(want_ids, false);
    bool ids_match = ids.has_value() && *ids == want_ids;
    bool decoded_match = decoded.has_value() && *decoded == want_decoded;
    if (ids_match && decoded_match) continue;
    // Every differing line is counted, but only the first four are written into the report, which
    // keeps the failure message short.
    if (++mismatches > 4) continue;
    report << "\n  line " << n + 1 << " text " << json::write(json::Value(text));
    if (!ids_match) {
      report << "\n    ids want " << ids_text(want_ids) << "\n    ids got  "
             << (ids ? ids_text(*ids) : "error: " + ids.error().message);
    }
    if (!decoded_match) {
      report << "\n    decoded want " << json::write(json::Value(want_decoded)) << "\n    decoded got  "
             << (decoded ? json::write(json::Value(*decoded)) : "error: " + decoded.error());
    }
  }
  // The failure message gives the total count of differing lines, and the report details at most
  // four of them.
  EXPECT_EQ(mismatches, 0u) << mismatches << " of " << expected_lines.size() << " lines differ:" << report.str();
}

// The character map of a converted sentencepiece model replaces a short grapheme cluster by the
// entry of its shortest matching prefix, dropping the rest of the cluster.
TEST(PrecompiledCharsMap, NormalizesAsTheReference) {
  // Only the unigram-t5style folder is read here, because its normalizer holds the
  // precompiled_charsmap field.
  fs::path file = reference_dir() / "unigram-t5style" / "tokenizer.json";
  if (!fs::exists(file)) GTEST_SKIP() << "reference data not found at " << file << " (set VEMO_REFERENCE_DIR)";
  auto root = json::parse(read_file(file));
  ASSERT_TRUE(root.has_value());
  const json::Value* map = root->find("normalizer")->find("precompiled_charsmap");
  ASSERT_NE(map, nullptr);
  auto precompiled = PrecompiledNormalizer::from_base64(*map->as_string());
  ASSERT_TRUE(precompiled.has_value()) << precompiled.error();
  // The normalizer runs as a single step, so each expected output reflects the character map
  // alone.
  std::vector<Normalizer> steps{std::move(*precompiled)};
  const struct {
    std::string text;
    std::string normalized;
  } cases[] = {
      {"A\u0302\u0300 e\u0301", "\u00C2 \u00E9"},
      {"x\u00A0y \uFB01 \u2460 \uFF21\uFF22", "x y fi 1 AB"},
  };
  for (const auto& c : cases) {
    auto normalized = normalize(steps, c.text);
    ASSERT_TRUE(normalized.has_value()) << normalized.error();
    EXPECT_EQ(*normalized, c.normalized);
  }
}

// The same eight folders are run through the parameterized test above.
INSTANTIATE_TEST_SUITE_P(Files, ReferenceTokenizer,
                         testing::Values("qwen3", "gemma3", "llama3", "mistral", "bert-base-uncased",
                                         "unigram-t5style", "wordlevel", "bytelevel-gpt2style"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           // Test names must be identifiers, so '-' becomes '_':
                           // "bert-base-uncased" turns into "bert_base_uncased".
                           std::string name = info.param;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace vemo::subword
