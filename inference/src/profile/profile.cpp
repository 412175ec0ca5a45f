/*
 * Keeps load timings in thread-local state, so each thread reads and writes only its own
 * LoadProfile and enable flag. Only the Hadamard time honours the flag; bind and upload times are
 * stored regardless of it.
 */
#include "vemo/inference/profile.hpp"

namespace vemo {
namespace {

thread_local bool t_profile_enabled = false;
thread_local LoadProfile t_load_profile;

}  // namespace

bool& profile_enabled() { return t_profile_enabled; }

LoadProfile& profile_state() { return t_load_profile; }

// A copy, unaffected by later updates on this thread.
LoadProfile profile_snapshot() { return t_load_profile; }

void add_hadamard_ms(double ms) {
  if (t_profile_enabled) t_load_profile.hadamard_ms += ms;
}

void set_bind_ms(double ms) { t_load_profile.bind_ms = ms; }

void set_upload_ms(double ms) { t_load_profile.upload_ms = ms; }

// Whole seconds and the nanosecond remainder are converted separately and summed; 1.25 s gives 1 s
// and 250000000 ns, so 1250 ms.
double elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  return (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

}  // namespace vemo
