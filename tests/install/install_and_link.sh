#!/bin/sh
# What the README tells a new user to do: install the library to a prefix, build the example
# host with pkg-config alone (no path into the source or build tree), and run it on the demo
# bundle.
#   install_and_link.sh BUILD_DIR HOST_C DEMO_BUNDLE_TOOL PKG_CONFIG VERSION STRIP CC [CFLAGS...]
# VERSION is the project's version, STRIP the value of VEMO_INSTALL_STRIP.
set -eu
build=$1 host_c=$2 demo_bundle=$3 pkg_config=$4 version=$5 strip=$6 cc=$7
shift 7
soname=libvemo_ffi.so.${version%%.*}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"; echo "cmake --install failed"; exit 1; }
for f in include/vemo_ffi.h; do
  [ -f "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
pc=$(find "$prefix" -name vemo_ffi.pc)
[ -n "$pc" ] || { echo "vemo_ffi.pc not installed"; cat "$work/install.log"; exit 1; }

# Only the installed tree is visible to pkg-config.
PKG_CONFIG_PATH=$(dirname "$pc")
PKG_CONFIG_LIBDIR=$PKG_CONFIG_PATH
export PKG_CONFIG_PATH PKG_CONFIG_LIBDIR
flags=$("$pkg_config" --cflags --libs vemo_ffi)
libdir=$("$pkg_config" --variable=libdir vemo_ffi)
case "$libdir" in
  "$prefix"/*) ;;
  *) echo "vemo_ffi.pc names libdir $libdir, outside the prefix $prefix"; exit 1 ;;
esac
[ -f "$libdir/libvemo_ffi.so" ] || { echo "no libvemo_ffi.so in $libdir"; exit 1; }
# The link name and the soname are links to the one versioned file, which records its soname.
[ "$(readlink "$libdir/libvemo_ffi.so")" = "$soname" ] &&
  [ "$(readlink "$libdir/$soname")" = "libvemo_ffi.so.$version" ] &&
  [ -f "$libdir/libvemo_ffi.so.$version" ] && [ ! -L "$libdir/libvemo_ffi.so.$version" ] || {
  ls -l "$libdir"; echo "expected libvemo_ffi.so -> $soname -> libvemo_ffi.so.$version"; exit 1; }
readelf -d "$libdir/libvemo_ffi.so.$version" | grep -q "Library soname: \[$soname\]" || {
  readelf -d "$libdir/libvemo_ffi.so.$version"; echo "no soname $soname"; exit 1; }
# Installed without debug information unless VEMO_INSTALL_STRIP is off.
if [ "$strip" = ON ] && readelf -S "$libdir/libvemo_ffi.so.$version" | grep -q '\.debug_info'; then
  echo "the installed library keeps its debug information"; exit 1
fi
echo "pkg-config --cflags --libs vemo_ffi: $flags"

# shellcheck disable=SC2086 # the flags are words
"$cc" "$@" -Wall -Wextra -o "$work/host" "$host_c" $flags

"$demo_bundle" "$work/bundle" >/dev/null
LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
  "$work/host" "$work/bundle/qwen3-0.6b" "hello there" >"$work/out.txt" 2>&1 || {
  cat "$work/out.txt"; echo "the installed host failed"; exit 1; }
cat "$work/out.txt"

# The host ran against the installed copy of the library, not the build tree's.
LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} ldd "$work/host" \
  | grep -q "$soname => $libdir/$soname" || {
  ldd "$work/host"; echo "host did not resolve the installed libvemo_ffi.so"; exit 1; }
expect() {
  grep -Eq "$1" "$work/out.txt" || { echo "missing from the host's output: $1"; exit 1; }
}
expect '^completion: \{"cloud_handoff":false,"error":null,"function_calls":\[\],"response":"[^"]*","segments":\[\],"success":true,"total_tokens":[0-9]+\}$'
expect '^embedding: \{"data":\[\{"embedding":\[-?[0-9]'
expect '^transcription: \{"segments":\[\],"text":"t1 t1 t28"\}$'
echo "installed host ok"
