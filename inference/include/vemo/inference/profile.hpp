#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vemo {

// Where one load's time went, in milliseconds; one per thread.
struct LoadProfile {
  double bundle_open_ms = 0;
  double dequantize_ms = 0;
  double hadamard_ms = 0;
  double bind_ms = 0;
  double upload_ms = 0;
};

// Where one generation's time went, in milliseconds; one per model.
struct GenerationTimings {
  double prefill_ms = 0;
  double decode_ms = 0;
  double mixer_linear_ms = 0;
  double feed_forward_linear_ms = 0;
  double lm_head_linear_ms = 0;
};

// Kept by a model loaded with profiling.
struct ProfileReport {
  std::optional<GenerationTimings> generation;  // absent until the first generation ends
  std::string backend;
  LoadProfile load;
};

// The calling thread's profiling flag (false until a load sets it).
bool& profile_enabled();

// The calling thread's load counters. Per thread, so holding the reference is exclusive.
LoadProfile& profile_state();

LoadProfile profile_snapshot();

// Adds to hadamard_ms only while the thread's profiling flag is set.
void add_hadamard_ms(double ms);
void set_bind_ms(double ms);
void set_upload_ms(double ms);

// Milliseconds from `start` to now on the monotonic clock, as whole seconds plus
// nanoseconds / 1e9, times 1000.
double elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace vemo
