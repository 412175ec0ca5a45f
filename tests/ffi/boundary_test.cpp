// A fault the exports do not report, such as exhausted memory, ends the process where it
// happens instead of unwinding into the host. This binary replaces the global allocator with
// one that can be told to fail, and calls each export in a child process while it does.

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "vemo_ffi.h"

// GCC sees free() meet memory from operator new once the pair below is inlined; here that is
// what operator new gives out.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
volatile bool out_of_memory = false;
}  // namespace

void* operator new(std::size_t bytes) {
  if (out_of_memory) throw std::bad_alloc();
  if (void* p = std::malloc(bytes > 0 ? bytes : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// A sanitizer runtime brings array forms of its own that would bypass the switch above.
void* operator new[](std::size_t bytes) { return operator new(bytes); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Each call fails with a message, and storing the message needs memory.
void call_export(int which) {
  char out[64];
  const std::uint8_t pcm[4] = {};
  switch (which) {
    case 0: vemo_model_init(nullptr); break;
    case 1: vemo_complete(nullptr, "[]", nullptr, nullptr, out, sizeof out); break;
    case 2: vemo_complete_stream(nullptr, "[]", nullptr, nullptr, out, sizeof out, nullptr, nullptr); break;
    case 3: vemo_embed(nullptr, "text", out, sizeof out); break;
    case 4: vemo_transcribe(nullptr, pcm, sizeof pcm, nullptr, out, sizeof out); break;
    case 5: vemo_is_local_path(nullptr); break;
    case 6: vemo_model_cache_dir(nullptr); break;
  }
}

TEST(ExportBoundary, ExhaustedMemoryEndsTheProcessInsteadOfUnwindingIntoTheHost) {
  for (int which = 0; which < 7; ++which) {
    // The same calls return normally while memory lasts.
    call_export(which);
    ASSERT_NE(vemo_last_error(), nullptr) << which;
    EXPECT_EXIT(
        {
          out_of_memory = true;
          call_export(which);
          out_of_memory = false;
        },
        ::testing::KilledBySignal(SIGABRT), "")
        << "export " << which;
  }
}

}  // namespace
