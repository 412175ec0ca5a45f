/*
 * Tests for two path exports, vemo_is_local_path and vemo_model_cache_dir. CacheEnv is a scoped
 * guard: its constructor records the current values of VEMO_COMPUTE_HOME and USERPROFILE, then
 * sets or unsets them, and its destructor puts them back. So each case sees only the variables it
 * names. The cache-folder cases show the base order: a non-empty, valid VEMO_COMPUTE_HOME comes
 * first, then USERPROFILE, then failure. After a failure, the text from the last successful call
 * stays valid.
 */
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vemo_ffi.h"

namespace {

// Sets or unsets the two variables for one test and puts them back afterwards.
class CacheEnv {
 public:
  CacheEnv(std::optional<std::string> home, std::optional<std::string> profile) {
    save("VEMO_COMPUTE_HOME", home);
    save("USERPROFILE", profile);
  }
  ~CacheEnv() {
    // Restores every recorded variable; one that was unset before the guard is unset again, not
    // set to an empty string.
    for (auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

 private:
  void save(const std::string& name, const std::optional<std::string>& value) {
    // The old value must be read before setenv overwrites it; nullopt marks a variable that did
    // not exist.
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(IsLocalPath, Cases) {
  const auto folder = std::filesystem::temp_directory_path() / "vemo-local-path-test";
  std::filesystem::create_directories(folder);
  const auto previous = std::filesystem::current_path();
  // Moving the working directory into the temporary folder makes the relative names "present" and
  // "absent" resolve there; the original directory is restored at the end.
  std::filesystem::current_path(folder);
  std::filesystem::create_directory("present");

  const struct {
    const char* text;
    int expected;
  } cases[] = {
      {"", 0},
      {"gemma/gemma-4-e2b-it", 1},  // a slash counts without asking the file system
      {"no\\such", 1},
      {"present", 1},
      {"absent", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vemo_is_local_path(c.text), c.expected) << c.text;
    EXPECT_EQ(vemo_last_error(), nullptr);
  }
  // Invalid UTF-8 is the only case shown that returns -1, and the message gives the bad sequence's
  // length and starting index.
  EXPECT_EQ(vemo_is_local_path("\xC3\x28"), -1);
  EXPECT_STREQ(vemo_last_error(), "invalid utf-8 sequence of 1 bytes from index 0");

  std::filesystem::current_path(previous);
  std::filesystem::remove_all(folder);
}

TEST(ModelCacheDir, BaseFolderRules) {
  const struct {
    std::optional<std::string> home, profile;
    const char* id;
    const char* expected;
  } cases[] = {
      {"/cache", std::nullopt, "gemma/gemma-4-e2b-it", "/cache/models/gemma/gemma-4-e2b-it"},
      {"/cache/", std::nullopt, "m", "/cache/models/m"},
      {"", "/home/u", "m", "/home/u/.vadurovevuv/models/m"},
      {std::nullopt, "/home/u", "m", "/home/u/.vadurovevuv/models/m"},
      {std::nullopt, "", "m", ".vadurovevuv/models/m"},
      {"/cache", std::nullopt, "", "/cache/models/"},
      {"/cache", std::nullopt, "/abs/id", "/abs/id"},  // an absolute id replaces the base
      {"/cache", "/home/u", "a b/é", "/cache/models/a b/é"},
  };
  for (const auto& c : cases) {
    // A new guard is made on each pass and destroyed at the end of it, so no case inherits
    // another's variables.
    CacheEnv env(c.home, c.profile);
    const char* got = vemo_model_cache_dir(c.id);
    ASSERT_NE(got, nullptr) << vemo_last_error();
    EXPECT_STREQ(got, c.expected);
    EXPECT_EQ(vemo_last_error(), nullptr);
  }
}

TEST(ModelCacheDir, NoBaseFailsAndKeepsThePreviousText) {
  std::string first;
  const char* kept = nullptr;
  {
    CacheEnv env("/cache", std::nullopt);
    kept = vemo_model_cache_dir("a");
    ASSERT_NE(kept, nullptr);
    first = kept;
  }
  {
    CacheEnv env(std::nullopt, std::nullopt);
    EXPECT_EQ(vemo_model_cache_dir("b"), nullptr);
    EXPECT_STREQ(vemo_last_error(), "could not resolve home directory");
    // The pointer from the earlier successful call is still read after the failed call, and it
    // must still hold the same text.
    EXPECT_EQ(first, kept);  // the failed call left the earlier text valid
  }
  {
    CacheEnv env("\xFF", "/home/u");  // not valid Unicode: falls through to USERPROFILE
    EXPECT_STREQ(vemo_model_cache_dir("m"), "/home/u/.vadurovevuv/models/m");
  }
  EXPECT_EQ(vemo_model_cache_dir(nullptr), nullptr);
  EXPECT_STREQ(vemo_last_error(), "null string");
}

}  // namespace
