/*
 * Checks two system wrappers. DynLib opens a shared library, looks up symbols and hands its handle
 * over on move. run_process starts a program with exact arguments and returns its standard output
 * and exit code, or a SpawnError when the program cannot start. Failures carry the loader's or the
 * system's own error text.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vemo/sys/dynlib.hpp"
#include "vemo/sys/process.hpp"

namespace vemo::sys {
namespace {

TEST(DynLib, LoadsLooksUpAndUnloads) {
  auto library = DynLib::open("libm.so.6");
  ASSERT_TRUE(library.has_value()) << library.error();
  auto cosine = library->symbol("cos");
  ASSERT_TRUE(cosine.has_value()) << cosine.error();
  // The looked-up address is cast to the signature of cos. Since cos(0) is exactly 1.0, exact
  // equality holds.
  EXPECT_EQ(reinterpret_cast<double (*)(double)>(*cosine)(0.0), 1.0);

  auto missing = library->symbol("vemo_no_such_symbol");
  ASSERT_FALSE(missing.has_value());
  // The error ends with the loader's message for the missing name, so only the ending is compared.
  EXPECT_TRUE(missing.error().ends_with("undefined symbol: vemo_no_such_symbol")) << missing.error();

  // After the move the source no longer reports being open and the new object owns the handle.
  // Once that object is closed, symbol lookups fail.
  DynLib moved = std::move(*library);
  EXPECT_FALSE(library->is_open());
  EXPECT_TRUE(moved.is_open());
  moved.close();
  EXPECT_FALSE(moved.is_open());
  EXPECT_FALSE(moved.symbol("cos").has_value());
}

TEST(DynLib, MissingLibraryGivesTheLoaderText) {
  auto library = DynLib::open("libvemo-absent.so");
  ASSERT_FALSE(library.has_value());
  // The whole message, starting with the library name, must match.
  EXPECT_EQ(library.error(), "libvemo-absent.so: cannot open shared object file: No such file or directory");
}

// Lets each test pass its arguments as a braced list, which becomes the vector of strings given to
// run_process.
std::expected<ProcessOutput, SpawnError> run(const std::string& program,
                                             std::vector<std::string> args) {
  return run_process(program, args);
}

TEST(RunProcess, CapturesStandardOutputOnlyAndTheExitCode) {
  // Text written to standard error must not appear in output, and the shell's exit status 3 comes
  // back as exit_code.
  auto result = run("sh", {"-c", "printf 'out\\n'; printf 'err' >&2; exit 3"});
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(result->output, "out\n");
}

TEST(RunProcess, ArgumentsReachTheProgramVerbatim) {
  // printf reuses its format for each argument, giving one bracket pair per argument. The
  // unexpanded "$HOME;*", the kept empty "[]" and the kept quotes show that no shell reparses the
  // arguments.
  auto result = run("printf", {"[%s]", "a b", "$HOME;*", "", "'q'"});
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(result->output, "[a b][$HOME;*][]['q']");
}

TEST(RunProcess, ProgramThatCannotStartIsNotAnExitCode) {
  // A program that cannot be found yields an error value with the system's message, not a child
  // exit code.
  auto result = run("vemo-no-such-program", {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "vemo-no-such-program: No such file or directory");
}

TEST(RunProcess, LargeOutputAndSignalsAndClosedInput) {
  // A megabyte of output must be read in full.
  auto large = run("head", {"-c", "1000000", "/dev/zero"});
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->output.size(), 1000000u);

  // The shell kills itself with signal 9. Death by a signal is reported as 128 plus the signal
  // number, here 137.
  auto killed = run("sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->exit_code, 128 + 9);

  // Standard input is empty, so a program that reads it ends at once.
  auto reader = run("cat", {});
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->exit_code, 0);
  EXPECT_EQ(reader->output, "");
}

}  // namespace
}  // namespace vemo::sys
