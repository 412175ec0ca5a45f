#pragma once

// Shared pieces of the libFuzzer harnesses: input splitting, writing bundle files, and keeping
// the machine's real CUDA libraries out of reach.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tbb/global_control.h>

namespace vemo::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The parts of an input separated by NUL bytes. A NUL cannot stand in a JSON text or in a C
// string argument, so cutting there loses nothing the parts could have meant.
inline std::vector<std::string> split_at_nul(std::string_view input, std::size_t max_parts) {
  std::vector<std::string> parts;
  while (parts.size() + 1 < max_parts) {
    const std::size_t nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    parts.emplace_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  parts.emplace_back(input);
  return parts;
}

// Aborts: a harness whose own set-up fails would otherwise fuzz nothing and report nothing.
[[noreturn]] inline void setup_failed(const std::string& what) {
  std::fprintf(stderr, "fuzz harness set-up failed: %s\n", what.c_str());
  std::abort();
}

// Aborts on a result the code under test must never give, so libFuzzer keeps the input.
[[noreturn]] inline void report_fault(const std::string& what) {
  std::fprintf(stderr, "fault: %s\n", what.c_str());
  std::abort();
}

inline void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) setup_failed("cannot write " + path);
}

// The work pool runs every loop on the calling thread alone: one fuzzing process then uses one
// core, and a run does not depend on how the machine's other work schedules pool threads.
inline void single_threaded_pool() {
  static tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
}

// The dynamic loader reads the library path once, at start-up, so the folders of unloadable
// CUDA stand-ins are put first and the process starts again. Without them the automatic
// backend choice would load whatever CUDA runtime the machine has (and its probe's own leaks
// would end the run under LeakSanitizer).
inline void block_real_cuda(char** argv) {
  const std::string blocked = VEMO_FUZZ_BLOCKED_CUDA_PATH;
  const char* current = std::getenv("LD_LIBRARY_PATH");
  const std::string path = current != nullptr ? current : "";
  if (path.starts_with(blocked)) return;
  const std::string wanted = path.empty() ? blocked : blocked + ":" + path;
  setenv("LD_LIBRARY_PATH", wanted.c_str(), 1);
  execv("/proc/self/exe", argv);
  setup_failed("cannot restart with the blocked CUDA libraries on the library path");
}

}  // namespace vemo::fuzz
