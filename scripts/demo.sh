#!/usr/bin/env bash
# Builds the library and runs the example host program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VEMO_BUILD_DIR:-$root/build}

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target vemo_host
"$build/examples/vemo_host" "${1:-gemma/gemma-4-e2b-it}"
