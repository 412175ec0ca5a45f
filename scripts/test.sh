#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs the whole test suite.
#   scripts/test.sh             release build (RelWithDebInfo) in build/
#   scripts/test.sh --sanitize  the same suite under AddressSanitizer and UBSan in build-asan/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/setup.sh"
if [ "${1:-}" = "--sanitize" ]; then
  cmake --preset asan -S "$root" >/dev/null
  cmake --build "$root/build-asan" --parallel "$(nproc)"
  ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$root/build-asan" --output-on-failure --parallel "$(nproc)"
else
  build=${VEMO_BUILD_DIR:-$root/build}
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" --parallel "$(nproc)"
  ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)"
fi
