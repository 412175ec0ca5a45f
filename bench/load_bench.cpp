// Model load end to end on Qwen3-0.6B-shaped bundles (28 layers, hidden 1024, 16 query and 8
// key/value heads of 128, intermediate 3072, vocabulary 151936, tied head) that this program
// writes once with the bundle writer: raw f32 tensors, and 4-bit codebooks (group size 64)
// stored rotated. Each load runs in a child process of its own, which reports its wall time
// and its peak resident memory (VmHWM, reset first). The machines are shared and noisy, so
// every run is set against one memcpy of the same number of f32 bytes into fresh memory, made
// in the same way in a child of its own.
//
//   load_bench [DIR] [RUNS]   bundles under DIR (default /tmp/vemo-load-bench), RUNS loads each

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vemo/inference/model.hpp"
#include "vemo/kernel/pool.hpp"
#include "vemo/sys/memory_status.hpp"
#include "vemo/tools/bundle_writer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Qwen3 0.6B's widths.
vemo::ModelConfig model_config() {
  vemo::ModelConfig c;
  vemo::tools::set_dense_widths(c, {.hidden = 1024, .layers = 28, .heads = 16, .kv_heads = 8, .head_dim = 128,
                                    .intermediate = 3072, .vocab = 151936, .context = 4096});
  c.rope_theta = 1000000.0f;
  c.tie_word_embeddings = true;
  c.hidden_act = "silu";
  return c;
}

// Every tensor of the model (a vector is one row).
std::vector<vemo::tools::TensorShape> model_shapes() { return vemo::tools::dense_qwen3_shapes(model_config()); }

std::uint64_t f32_bytes() {
  std::uint64_t total = 0;
  for (const vemo::tools::TensorShape& s : model_shapes()) total += s.rows * s.cols * sizeof(float);
  return total;
}

// Writes the bundle in a child process (the writer holds several copies of the model), unless
// it is there already.
void ensure_bundle(const std::string& dir, bool quantized) {
  if (fs::exists(dir + "/weight.bin") && fs::exists(dir + "/config.json")) return;
  std::fprintf(stderr, "writing %s ...\n", dir.c_str());
  const pid_t child = fork();
  if (child == 0) {
    vemo::tools::BundleWriter w;
    w.set_model_config(model_config());
    if (quantized) w.hadamard_seed(42).quantization("q4");
    std::uint64_t seed = 1;
    for (const vemo::tools::TensorShape& s : model_shapes()) {
      const std::vector<float> values = vemo::tools::random_matrix(s.rows, s.cols, seed++, 0.05f);
      if (quantized && s.rows > 1) {
        w.codebook(s.name, s.rows, s.cols, values,
                   {.bits = 4, .group_size = 64, .share = vemo::tools::Share::Group,
                    .rotation = vemo::tools::Rotation{}});
      } else {
        w.raw_f32(s.name, {s.rows, s.cols}, values);
      }
    }
    const auto written = w.write(dir);
    if (!written) std::fprintf(stderr, "%s\n", written.error().text().c_str());
    std::_Exit(written ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "could not write %s\n", dir.c_str());
    std::exit(1);
  }
}

// kB of one line of /proc/self/status, -1 when it cannot be read.
long status_kb(const char* name) {
  const std::optional<double> bytes = vemo::sys::process_status_bytes(name);
  return bytes ? static_cast<long>(*bytes / 1024.0) : -1;
}

struct Sample {
  double seconds = 0;
  long peak_kb = 0;   // VmHWM over the measured step
  long after_kb = 0;  // VmRSS once it is done
  int ok = 0;
};

// Runs step in a fresh child process and returns what it measured.
template <class Step>
Sample in_child(Step step) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    vemo::sys::restart_peak_memory();
    Sample s;
    const Clock::time_point start = Clock::now();
    s.ok = step() ? 1 : 0;
    s.seconds = seconds_since(start);
    s.peak_kb = status_kb("VmHWM");
    s.after_kb = status_kb("VmRSS");
    if (write(fds[1], &s, sizeof s) != sizeof s) std::_Exit(1);
    std::_Exit(0);
  }
  close(fds[1]);
  Sample s;
  if (read(fds[0], &s, sizeof s) != sizeof s) s.ok = 0;
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return s;
}

bool load_once(const std::string& dir) {
  vemo::LoadRequest request = vemo::default_load_request();
  request.path = dir;
  auto model = vemo::load_model(std::move(request));
  if (!model) std::fprintf(stderr, "load failed: %s\n", model.error().text().c_str());
  return model.has_value();
}

// One copy of `bytes` from a file already in the page cache into fresh memory: what reading
// the weights once costs on this machine, faults included.
bool copy_once(const std::string& file, std::uint64_t bytes) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> source(std::size_t{64} << 20);
  in.read(source.data(), static_cast<std::streamsize>(source.size()));
  char* out = static_cast<char*>(std::malloc(bytes));
  if (out == nullptr) return false;
  for (std::uint64_t at = 0; at < bytes; at += source.size())
    std::memcpy(out + at, source.data(), std::min<std::uint64_t>(source.size(), bytes - at));
  const volatile char sink = out[bytes / 2];
  (void)sink;
  std::free(out);
  return true;
}

int run_loads(const std::string& root, int runs) {
  const std::string raw = root + "/f32/qwen3-0.6b", q4 = root + "/q4/qwen3-0.6b_q4";
  ensure_bundle(raw, false);
  ensure_bundle(q4, true);
  const double mb = 1e6, weights = static_cast<double>(f32_bytes());
  std::printf("f32 weights %.1f MB, %zu pool threads\n", weights / mb, vemo::pool::thread_count());
  std::printf("%-8s %9s %10s %12s %12s %14s %14s\n", "bundle", "load_s", "MB/s", "memcpy_MB/s", "memcpy/load",
              "peak_MB", "peak/weights");
  for (const auto& [label, dir] : {std::pair{"f32", raw}, std::pair{"q4", q4}}) {
    for (int r = 0; r < runs; ++r) {
      const Sample copy = in_child([&] { return copy_once(raw + "/weight.bin", f32_bytes()); });
      const Sample load = in_child([&] { return load_once(dir); });
      if (!load.ok || !copy.ok) return 1;
      std::printf("%-8s %9.3f %10.0f %12.0f %12.3f %14.0f %14.3f\n", label, load.seconds, weights / load.seconds / mb,
                  weights / copy.seconds / mb, copy.seconds / load.seconds, load.peak_kb * 1024.0 / mb,
                  load.peak_kb * 1024.0 / weights);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = argc > 1 ? argv[1] : "/tmp/vemo-load-bench";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  return run_loads(root, runs);
}
