// Loads the built shared library the way a host does and reaches Oniguruma through it.
#include <dlfcn.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

// Oniguruma's header clashes with the C library's own regex declarations that the test
// framework pulls in, so the few pieces used here are declared locally, as a C host would.
extern "C" {
// The layout must match the region that onig_region_new returns, because beg and end are read
// through it after the search.
struct OnigRegion {
  int allocated;
  int num_regs;
  int* beg;
  int* end;
};
using OnigEncoding = void*;
using OnigRegex = void*;
// Storage that onig_new may fill on failure; the test never reads it.
struct OnigErrorInfo {
  void* enc;
  unsigned char* par;
  unsigned char* par_end;
};
}
// Status 0 is success for onig_initialize, onig_new and onig_end.
constexpr int ONIG_NORMAL = 0;
constexpr unsigned ONIG_OPTION_NONE = 0;
using OnigUChar = unsigned char;

namespace {

struct Library {
  // RTLD_NOW resolves every reference at load, so a missing dependency fails here. RTLD_LOCAL
  // keeps the symbols out of the global scope, so only dlsym on this handle reaches them.
  void* handle = dlopen(VEMO_FFI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ~Library() {
    if (handle) dlclose(handle);
  }
  // Returns nullptr when the name is not exported; the test asserts on that before calling
  // anything.
  template <class F>
  F symbol(const char* name) const {
    return reinterpret_cast<F>(dlsym(handle, name));
  }
};

TEST(FfiLibrary, LetterRunIsFoundThroughTheExportedOnigurumaInterface) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  auto initialize = lib.symbol<int (*)(OnigEncoding*, int)>("onig_initialize");
  auto onig_new_fn = lib.symbol<int (*)(OnigRegex*, const OnigUChar*, const OnigUChar*, unsigned,
                                        OnigEncoding, void*, OnigErrorInfo*)>("onig_new");
  auto search = lib.symbol<int (*)(OnigRegex, const OnigUChar*, const OnigUChar*, const OnigUChar*,
                                   const OnigUChar*, OnigRegion*, unsigned)>("onig_search");
  auto region_new = lib.symbol<OnigRegion* (*)()>("onig_region_new");
  auto region_free = lib.symbol<void (*)(OnigRegion*, int)>("onig_region_free");
  auto free_regex = lib.symbol<void (*)(OnigRegex)>("onig_free");
  auto end = lib.symbol<int (*)()>("onig_end");
  // These are data symbols: dlsym gives the object's address, which is exactly what an encoding or
  // syntax pointer is.
  auto utf8 = lib.symbol<OnigEncoding>("OnigEncodingUTF8");
  auto syntax = lib.symbol<void*>("OnigSyntaxRuby");
  ASSERT_TRUE(initialize && onig_new_fn && search && region_new && region_free && free_regex && end && utf8 &&
              syntax);

  OnigEncoding encodings[] = {utf8};
  // Initialisation with the UTF-8 encoding must come before onig_new uses it.
  ASSERT_EQ(initialize(encodings, 1), ONIG_NORMAL);

  const std::string pattern = "\\p{L}+";
  // é takes two bytes in UTF-8, so the letter run starts at byte 3, after "12 ", and spans six
  // bytes.
  const std::string text = "12 héllo 34";
  auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  auto* s = reinterpret_cast<const OnigUChar*>(text.data());
  OnigRegex regex = nullptr;
  OnigErrorInfo info;
  ASSERT_EQ(onig_new_fn(&regex, p, p + pattern.size(), ONIG_OPTION_NONE, utf8, syntax, &info), ONIG_NORMAL);
  OnigRegion* region = region_new();
  const int at = search(regex, s, s + text.size(), s, s + text.size(), region, ONIG_OPTION_NONE);
  EXPECT_EQ(at, 3);
  EXPECT_EQ(region->end[0] - region->beg[0], static_cast<int>(std::strlen("héllo")));
  // The 1 frees the region struct as well as its arrays.
  region_free(region, 1);
  free_regex(regex);
  EXPECT_EQ(end(), ONIG_NORMAL);  // releases what initialisation allocated
}

TEST(FfiLibrary, CExportsAreReachable) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  auto last_error = lib.symbol<const char* (*)()>("vemo_last_error");
  auto is_local = lib.symbol<int (*)(const char*)>("vemo_is_local_path");
  ASSERT_TRUE(last_error && is_local);
  // These are the same checks as the in-process tests, made through names looked up in the loaded
  // library, which shows the C exports are visible by name.
  EXPECT_EQ(is_local(nullptr), -1);
  ASSERT_NE(last_error(), nullptr);
  EXPECT_STREQ(last_error(), "null string");
  EXPECT_EQ(is_local("a/b"), 1);
  EXPECT_EQ(last_error(), nullptr);
}

}  // namespace
