/*
 * Pins the text an EngineError renders: the kind's prefix, a colon and a blank, then the message,
 * even when the message is empty.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "vemo/kernel/error.hpp"

namespace vemo {
namespace {

TEST(EngineError, EveryKindRendersWithItsPrefix) {
  const struct {
    ErrorKind kind;
    const char* text;
  } cases[] = {
      {ErrorKind::Io, "io: m"},
      {ErrorKind::Format, "format: m"},
      {ErrorKind::ShapeMismatch, "shape mismatch: m"},
      {ErrorKind::Quant, "quant: m"},
      {ErrorKind::UnsupportedFamily, "unsupported family: m"},
      {ErrorKind::Cloud, "cloud: m"},
      {ErrorKind::InvalidParam, "invalid param: m"},
      {ErrorKind::Unsupported, "unsupported: m"},
  };
  for (const auto& c : cases) EXPECT_EQ((EngineError{c.kind, "m"}.text()), c.text);
}

TEST(EngineError, EmptyMessageKeepsTheTrailingBlank) {
  EXPECT_EQ((EngineError{ErrorKind::UnsupportedFamily, ""}.text()), "unsupported family: ");
}

TEST(EngineError, IoErrorCarriesThePlatformText) {
  // from_errno builds an Io error whose message is the platform's description of the code,
  // followed by its number in parentheses.
  const EngineError e = EngineError::from_errno(ENOENT);
  EXPECT_EQ(e.kind, ErrorKind::Io);
  EXPECT_EQ(e.text(), "io: No such file or directory (os error 2)");
}

TEST(EngineError, FailFormatsTheTemplate) {
  // fail substitutes its arguments for the {} markers in order and returns the error inside a
  // Result.
  Result<int> r = fail(ErrorKind::ShapeMismatch, "linear: got {} want {}", 3, 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "shape mismatch: linear: got 3 want 4");
}

}  // namespace
}  // namespace vemo
