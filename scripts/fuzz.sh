#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz (the fuzz preset: clang-19, ASan and UBSan) and
# runs each for SECONDS on top of its seed corpus. Fails when a harness finds a crash, a leak,
# a timeout or an out-of-memory input; the input and the log stay in the work folder.
#   scripts/fuzz.sh SECONDS [TARGET...]   targets: json bundle_config weights tokenizer ffi (default: all)
# Environment: VEMO_FUZZ_WORK   work folder (default: a new temporary one); the corpus is copied
#                               there, so the repository is never changed
#              VEMO_FUZZ_PARALLEL=1   run the targets side by side (one process each) instead
#                               of one after another
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
all_targets=(json bundle_config weights tokenizer ffi)

if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS [TARGET...]  (targets: ${all_targets[*]})" >&2
  exit 2
fi
seconds=$1
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  [ -d "$root/tests/fuzz/corpus/$t" ] || { echo "unknown fuzz target: $t" >&2; exit 2; }
done

# Debian's clang-19 is the first that compiles this code with libstdc++ 12 (<expected>).
"$root/scripts/setup.sh" clang-19 libfuzzer-19-dev

cd "$root"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --parallel "$(nproc)"
build=$root/build-fuzz
work=${VEMO_FUZZ_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/vemo-fuzz-XXXXXX")}
mkdir -p "$work"

# The harness puts these first on the library path itself; setting them here saves it a
# restart and keeps the machine's real CUDA runtime out of every process libFuzzer starts.
blocked=$(sed -n 's/^VEMO_FAKE_CUDA_BLOCKED_\(RUNTIME\|BLAS\)_DIR:INTERNAL=//p' "$build/CMakeCache.txt" | paste -sd:)

run_target() {
  local t=$1 dir=$work/$1
  mkdir -p "$dir/corpus"
  cp -r "$root/tests/fuzz/corpus/$t/." "$dir/corpus/"
  local dict=()
  [ -f "$root/tests/fuzz/$t.dict" ] && dict=("-dict=$root/tests/fuzz/$t.dict")
  # -timeout: every harness input is small, so a second-long input is a call without end.
  # -malloc_limit_mb: no input of a few KB needs a quarter GB in one allocation.
  LD_LIBRARY_PATH="$blocked${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
    "$build/tests/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -malloc_limit_mb=256 -print_final_stats=1 -artifact_prefix="$dir/" "${dict[@]}" "$dir/corpus" \
    >"$dir/log" 2>&1
}

report() {
  local t=$1 status=$2 dir=$work/$1
  local stats
  stats=$(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE)' "$dir/log" | tail -n1 || true)
  if [ "$status" -eq 0 ]; then
    echo "fuzz $t: ok  $stats"
  else
    echo "fuzz $t: FAILED (exit $status); log $dir/log"
    # The finding, the first frames in this project's code, and where the input was kept.
    grep -E '==[0-9]+== ?ERROR|^SUMMARY|^fault:|Test unit written' "$dir/log" || tail -n 30 "$dir/log"
    grep -E '^ +#[0-9]+ .* in vemo::' "$dir/log" | head -n 4 || true
  fi
}

failed=0
parallel=${VEMO_FUZZ_PARALLEL:-0}
declare -A pids
if [ "$parallel" = 1 ]; then
  for t in "${targets[@]}"; do run_target "$t" & pids[$t]=$!; done
fi
for t in "${targets[@]}"; do
  status=0
  if [ "$parallel" = 1 ]; then
    wait "${pids[$t]}" || status=$?
  else
    run_target "$t" || status=$?
  fi
  report "$t" "$status"
  [ "$status" -eq 0 ] || failed=1
done
echo "fuzz work folder: $work"
exit $failed
