#!/usr/bin/env bash
# Installs everything the build, tests and benchmarks use, and the further Debian packages
# named as arguments (scripts/fuzz.sh's compiler); safe to run again.
#   scripts/setup.sh [PACKAGE...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

packages=(build-essential cmake ninja-build pkg-config dpkg-dev
          libtbb-dev libfmt-dev libutf8proc-dev libgtest-dev libgmock-dev libbenchmark-dev "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# Oniguruma comes as Debian's source package: enable source lists in the same form as the
# machine's binary lists (deb822 ".sources" or one-line ".list"). Any deb-src entry already
# there, ours included, in either form, means nothing is written and no update is needed.
ours=/etc/apt/sources.list.d/vemo-deb-src
need_update=0
if [ ! -f "$ours.sources" ] && [ ! -f "$ours.list" ] \
   && ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ \
   && ! grep -rqs '^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      | sudo_if_needed tee "$ours.sources" >/dev/null
  else
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
      | sudo_if_needed tee "$ours.list" >/dev/null
  fi
  need_update=1
fi

onig_dir=$(ls -d "$root"/.deps/libonig-*/ 2>/dev/null | head -n1 || true)
if [ ${#missing[@]} -gt 0 ] || [ $need_update -eq 1 ] || [ -z "$onig_dir" ]; then
  sudo_if_needed apt-get update -q
fi
if [ ${#missing[@]} -gt 0 ]; then
  sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi
if [ -z "$onig_dir" ]; then
  mkdir -p "$root/.deps"
  (cd "$root/.deps" && apt-get source -q libonig)
fi
