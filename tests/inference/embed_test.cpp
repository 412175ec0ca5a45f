#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vemo/inference/bind.hpp"
#include "vemo/inference/embed.hpp"
#include "vemo/subword/tokenizer.hpp"

namespace vemo {
namespace {

// Rows of 3 values; row r starts with r so a wrong row shows at once.
Model model_with_table(std::uint64_t vocab, std::uint64_t rows) {
  Model model;
  model.config.vocab_size = vocab;
  model.config.hidden_size = 3;
  std::vector<float> table;
  for (std::uint64_t r = 0; r < rows; ++r) table.insert(table.end(), {float(r), 0.5f, -1.0f});
  table[5 * 3 + 0] = 1.0f;  // row 5
  table[5 * 3 + 2] = 2.0f;
  table[7 * 3 + 0] = 3.0f;  // row 7
  table[7 * 3 + 1] = 0.25f;
  model.weights.embed_tokens = into_linear_weight(std::move(table));
  return model;
}

// "a" is id 5 and "b" id 7, whatever the model's vocabulary.
TokenizerHandle words_a_and_b() {
  auto tokenizer = subword::Tokenizer::from_json(
      R"({"version":"1.0","added_tokens":[],"normalizer":null,"pre_tokenizer":{"type":"WhitespaceSplit"},)"
      R"("post_processor":null,"decoder":null,"model":{"type":"WordLevel","vocab":{"[UNK]":0,"a":5,"b":7},)"
      R"("unk_token":"[UNK]"}})");
  EXPECT_TRUE(tokenizer.has_value()) << tokenizer.error();
  return TokenizerHandle{std::make_shared<const subword::Tokenizer>(std::move(*tokenizer)), {}};
}

TEST(EmbedText, RunningSumOfTheRowsTimesTheInverseCount) {
  Model model = model_with_table(8, 8);
  model.tokenizer = words_a_and_b();
  model.embed_scale = 4.0f;  // the forward pass's scale; an embedding is read unscaled
  auto embedding = embed_text(model, "a a b");
  ASSERT_TRUE(embedding.has_value()) << embedding.error().text();
  const float third = 1.0f / 3.0f;
  EXPECT_EQ(*embedding, (std::vector<float>{5.0f * third, 1.25f * third, 3.0f * third}));
  // These sums round differently when divided by 3, so the line above tells the two apart.
  EXPECT_NE(5.0f * third, 5.0f / 3.0f);
}

TEST(EmbedText, IdsBeyondTheVocabularyWrapAround) {
  Model model = model_with_table(5, 8);
  model.tokenizer = words_a_and_b();
  auto a = embed_text(model, "a");  // id 5 = vocab_size: row 0
  auto b = embed_text(model, "b");  // id 7: row 2
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, (std::vector<float>{0.0f, 0.5f, -1.0f}));
  EXPECT_EQ(*b, (std::vector<float>{2.0f, 0.5f, -1.0f}));
}

TEST(EmbedText, RowsTheTableCannotSupplyFail) {
  const struct {
    std::string what;
    std::uint64_t vocab;
    std::uint64_t hidden;
    std::string message;
  } cases[] = {
      {"no vocabulary", 0, 3, "embedding length 24 not compatible with vocab=0 hidden=3"},
      // Without a tokenizer "Z" is byte 90, row 90 of a table of 8.
      {"row past the table", 100, 3, "embedding length 24 not compatible with vocab=100 hidden=3"},
      // A width no table of this size can hold fails before anything of that width is made.
      {"width past the table", 100, std::uint64_t{1} << 60,
       "embedding length 24 not compatible with vocab=100 hidden=1152921504606846976"},
  };
  for (const auto& c : cases) {
    Model model = model_with_table(c.vocab, 8);
    model.config.hidden_size = c.hidden;
    auto embedding = embed_text(model, "Z");
    ASSERT_FALSE(embedding.has_value()) << c.what;
    EXPECT_EQ(embedding.error(), (EngineError{ErrorKind::ShapeMismatch, c.message})) << c.what;
  }
}

}  // namespace
}  // namespace vemo
