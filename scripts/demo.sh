#!/usr/bin/env bash
# Builds the library, writes a small model bundle and runs the example host program on it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VEMO_BUILD_DIR:-$root/build}

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target vemo_host vemo_demo_bundle
bundle=$("$build/tools/demo_bundle/vemo_demo_bundle" "$build/demo")
"$build/examples/vemo_host" "$bundle" "${1:-Hello there}"
