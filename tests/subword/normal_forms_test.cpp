// The normal forms against the Unicode library's own whole-text mapping, and what a long run of
// combining marks costs.
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "vemo/subword/unicode.hpp"
#include "vemo/sys/utf8.hpp"

namespace vemo::subword {
namespace {

using unicode::NormalForm;

std::string library_form(std::string_view text, NormalForm form) {
  int options = UTF8PROC_STABLE;
  switch (form) {
    case NormalForm::Nfc: options |= UTF8PROC_COMPOSE; break;
    case NormalForm::Nfd: options |= UTF8PROC_DECOMPOSE; break;
    case NormalForm::Nfkc: options |= UTF8PROC_COMPOSE | UTF8PROC_COMPAT; break;
    case NormalForm::Nfkd: options |= UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT; break;
  }
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &mapped, static_cast<utf8proc_option_t>(options));
  EXPECT_GE(length, 0);
  std::string out(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(std::max<utf8proc_ssize_t>(length, 0)));
  std::free(mapped);
  return out;
}

std::string repeat(std::size_t n, std::string_view text) {
  std::string out;
  out.reserve(n * text.size());
  for (std::size_t i = 0; i < n; ++i) out.append(text);
  return out;
}

TEST(NormalForms, EveryFormGivesTheUnicodeLibrarysWholeTextMapping) {
  // Starters, marks of many classes (several of one class, whose order must stay), precomposed
  // and compatibility characters, Hangul by rule, composition exclusions, starters that compose
  // with the starter before them, and characters no form changes.
  const char32_t alphabet[] = {
      U'a',    U'e',    U'o',    U' ',    U'\u0301', U'\u0300', U'\u0308', U'\u0302', U'\u0316', U'\u0327',
      U'\u0345', U'\u05B0', U'\u05B8', U'\u093C', U'\u094D', U'\u0F71', U'\u0F72', U'\u1DCE', U'\u00E9',
      U'\u1E69', U'\u1FD3', U'\u01FB', U'\u0390', U'\u00C5', U'\u212B', U'\u2126', U'\u0958', U'\uAC00',
      U'\uAC01', U'\u1100', U'\u1161', U'\u11A8', U'\uFDFA', U'\uFB01', U'\u2460', U'\u00BD', U'\u3300',
      U'\u0B47',  U'\u0B3E', U'\u09C7', U'\u09BE', U'\u4E2D', U'\u0627', U'\U0001F600', U'\U0001D15E',
      U'\U0001D160', U'\u0F73', U'\u0CC6', U'\u0CD5', U'\u0CC2'};
  std::uint64_t state = 12345;
  auto next = [&](std::uint64_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % bound;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::uint64_t length = 1 + next(40);
    for (std::uint64_t i = 0; i < length; ++i) {
      // Long runs of marks now and then.
      const bool run = next(8) == 0;
      const std::uint64_t count = run ? 1 + next(30) : 1;
      for (std::uint64_t k = 0; k < count; ++k) {
        sys::append_utf8(text, alphabet[run ? 4 + next(14) : next(std::size(alphabet))]);
      }
    }
    for (NormalForm form : {NormalForm::Nfc, NormalForm::Nfd, NormalForm::Nfkc, NormalForm::Nfkd}) {
      auto ours = unicode::normalize(text, form);
      ASSERT_TRUE(ours.has_value()) << ours.error();
      ASSERT_EQ(*ours, library_form(text, form)) << "form " << static_cast<int>(form) << " of " << text;
    }
  }
}

TEST(NormalForms, ALongRunOfMarksInReverseOrderIsPutInCanonicalOrder) {
  // The marks of class 230 go after those of class 220, and the first of them composes with the
  // letter: the 220s between do not block it.
  constexpr std::size_t n = 20000;
  const std::string acute("\u0301"), grave_below("\u0316");
  const std::string reversed = "a" + repeat(n, acute) + repeat(n, grave_below);
  const std::string decomposed = "a" + repeat(n, grave_below) + repeat(n, acute);
  const std::string composed = "\u00E1" + repeat(n, grave_below) + repeat(n - 1, acute);
  EXPECT_EQ(*unicode::normalize(reversed, NormalForm::Nfc), composed);
  EXPECT_EQ(*unicode::normalize(reversed, NormalForm::Nfkc), composed);
  EXPECT_EQ(*unicode::normalize(reversed, NormalForm::Nfd), decomposed);
  EXPECT_EQ(*unicode::normalize(reversed, NormalForm::Nfkd), decomposed);
}

}  // namespace
}  // namespace vemo::subword
