#!/usr/bin/env bash
# Sets up this machine, builds the library and the example host, writes a small model bundle
# and runs the host on it.
#
# Changes the system: scripts/setup.sh installs Debian packages with apt-get (through sudo when
# not root), adds a deb-src source list under /etc/apt/sources.list.d/ (vemo-deb-src.sources or
# .list) and fetches Oniguruma's source into .deps/. Setup and build output goes to a log file;
# only the results are printed.
#   scripts/demo.sh [PROMPT]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VEMO_BUILD_DIR:-$root/build}
log=$build/demo.log
mkdir -p "$build"

echo "Setting up the machine and building (apt-get, cmake, ninja); output in $log"
# Chained with &&: errexit does not act inside an if condition.
if ! {
  "$root/scripts/setup.sh" &&
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    cmake --build "$build" --target vemo_host vemo_demo_bundle
} >"$log" 2>&1; then
  echo "Setup or build failed; the end of $log:" >&2
  tail -n 30 "$log" >&2
  exit 1
fi

bundle=$("$build/tools/demo_bundle/vemo_demo_bundle" "$build/demo")
echo "Demo bundle (random weights, so the replies are random words): $bundle"

# The cache folder comes from VEMO_COMPUTE_HOME, else USERPROFILE; HOME does not count, so a
# Linux shell usually has neither. The folder is only named, never created.
cache_home=${VEMO_COMPUTE_HOME:-$build/demo/cache}
echo "Cache folders named under VEMO_COMPUTE_HOME=$cache_home"
echo
echo "examples/host.c on the demo bundle:"
VEMO_COMPUTE_HOME=$cache_home "$build/examples/vemo_host" "$bundle" "${1:-Hello there}" | sed 's/^/  /'
