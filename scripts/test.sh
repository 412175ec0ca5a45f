#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs the whole test suite, then names each
# skipped test with its reason. ctest's status is the script's status.
#   scripts/test.sh             release build (RelWithDebInfo) in $VEMO_BUILD_DIR, default build/
#   scripts/test.sh --sanitize  the same suite under AddressSanitizer and UBSan in build-asan/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# ctest marks a skipped test "(Skipped)" and keeps the test's own reason in its log only: the
# lines between GoogleTest's "file:line: Skipped" and "[  SKIPPED ]" in the test's output.
print_skips() {
  local log=$1/Testing/Temporary/LastTest.log skips
  [ -f "$log" ] || return 0
  skips=$(awk '
    /^[0-9]+\/[0-9]+ Test: / {
      name = $0
      sub(/^[0-9]+\/[0-9]+ Test: /, "", name)
      sub(/  # GetParam\(\) = .*/, "", name)
      skipped = 0; in_reason = 0; reason = ""
      next
    }
    /: Skipped$/ { skipped = 1; in_reason = 1; next }
    in_reason && /^\[  SKIPPED \]/ { in_reason = 0; next }
    in_reason { reason = reason (reason == "" ? "" : " ") $0; next }
    /^Skip regular expression found/ { skipped = 1; next }
    / end time: / && skipped {
      print "  " name ": " (reason == "" ? "(no reason given)" : reason)
      skipped = 0
    }
  ' "$log" | sort)
  [ -n "$skips" ] || return 0
  printf '\nSkipped tests and their reasons:\n%s\n' "$skips"
}

"$root/scripts/setup.sh"
if [ "${1:-}" = "--sanitize" ]; then
  build=$root/build-asan
  cmake --preset asan -S "$root" >/dev/null
  cmake --build "$build" --parallel "$(nproc)"
  export ASAN_OPTIONS=detect_leaks=1
else
  build=${VEMO_BUILD_DIR:-$root/build}
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" --parallel "$(nproc)"
fi
# A passed (or skipped) test's output is cut at 1 KB in the log unless allowed more.
status=0
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --test-output-size-passed 65536 || status=$?
print_skips "$build" || true
exit $status
