#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "vemo/kernel/backend.hpp"

// Drives the fake CUDA runtime, cuBLAS and nvidia-smi of tools/fake_cuda through their
// VEMO_FAKE_CUDA directives and reads back the events they log. The library path must have
// been set before the process started (see CMakeLists.txt); PATH is set here because the
// child-process search reads it at each call. The process's remembered GPU probe is forgotten
// whenever the directives change, so that each setting is probed afresh.
class FakeCudaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* saved_path = std::getenv("PATH");
    saved_path_ = saved_path != nullptr ? saved_path : "";
    setenv("PATH", (std::string(VEMO_FAKE_CUDA_DIR) + ":" + saved_path_).c_str(), 1);
    new_log();
    vemo::forget_cuda_probe();
  }

  void TearDown() override {
    unsetenv("VEMO_FAKE_CUDA");
    setenv("PATH", saved_path_.c_str(), 1);
    vemo::forget_cuda_probe();
    for (const std::string& path : logs_) std::filesystem::remove(path);
  }

  // Replaces the directives; the log directive is always kept.
  void directives(const std::string& more) {
    directives_ = more;
    apply_directives();
    vemo::forget_cuda_probe();
  }

  // Starts an empty log under the current directives.
  void new_log() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    logs_.push_back(::testing::TempDir() + "fake_cuda_" + test->test_suite_name() + "_" +
                    test->name() + "_" + std::to_string(getpid()) + "_" +
                    std::to_string(logs_.size()) + ".log");
    std::filesystem::remove(logs_.back());
    apply_directives();
  }

  std::vector<std::string> events() const {
    std::vector<std::string> lines;
    std::ifstream in(logs_.back());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Events whose first word is `name`.
  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const std::string& line : events()) n += first_word(line) == name;
    return n;
  }

  // Lengths in floats of the arrays allocated on the device, in log order.
  std::vector<std::uint64_t> allocated() const {
    std::vector<std::uint64_t> lengths;
    for (const std::string& event : events()) {
      unsigned long long bytes = 0;
      if (std::sscanf(event.c_str(), "cudaMalloc status=0 bytes=%llu", &bytes) == 1) lengths.push_back(bytes / 4);
    }
    return lengths;
  }

  static std::string_view first_word(std::string_view line) {
    return line.substr(0, line.find(' '));
  }

  // The loader names a library by the path it found it at.
  static std::string fake_library(std::string_view file_name) {
    return std::string(VEMO_FAKE_CUDA_DIR) + "/" + std::string(file_name);
  }

  void without_nvidia_smi() {
    setenv("PATH", "/nonexistent-vemo-dir", 1);
    vemo::forget_cuda_probe();
  }

 private:
  void apply_directives() {
    setenv("VEMO_FAKE_CUDA", ("log=" + logs_.back() + ";" + directives_).c_str(), 1);
  }

  std::string saved_path_;
  std::string directives_;
  std::vector<std::string> logs_;
};
