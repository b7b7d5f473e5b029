#!/usr/bin/env bash
# Installs what the build and the tests need and fetches the zstd source.
# Idempotent: a second run finds everything in place and does nothing.
#   scripts/setup.sh [DEPS_DIR]   (default: build/deps)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
deps=${1:-$top/build/deps}

packages=(
  build-essential cmake ninja-build g++ g++-multilib binutils pkg-config
  clang-14 lld-14 libclang-rt-14-dev
  libzstd-dev zstd zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pefile
  dpkg-dev
  qemu-system-x86 ovmf ovmf-ia32 seabios
  grub-pc-bin grub-efi-amd64-bin grub-efi-ia32-bin grub-common xorriso mtools dosfstools
  swtpm
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

updated=0
apt_update_once() {
  if [ $updated -eq 0 ]; then
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    updated=1
  fi
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt_update_once
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# zstd source: Debian's libzstd source package, unpacked into $deps/zstd.
zstd_dir=$deps/zstd
if [ ! -f "$zstd_dir/lib/decompress/zstd_decompress.c" ]; then
  if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    echo "setup: adding a deb-src entry for the configured Debian mirror"
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
        "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
    else
      grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
        "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/debian-src.list >/dev/null
    fi
    updated=0
  fi
  if ! apt-cache showsrc libzstd >/dev/null 2>&1 || [ -z "$(apt-cache showsrc libzstd 2>/dev/null)" ]; then
    updated=0
  fi
  apt_update_once
  rm -rf "$deps/zstd-src" && mkdir -p "$deps/zstd-src"
  # The mirror may lack the newest source version (security updates): try each version
  # the source lists know, newest first.
  fetched=0
  for v in $(apt-cache showsrc libzstd | awk '/^Version:/ {print $2}' | sort -uVr); do
    if (cd "$deps/zstd-src" && apt-get source -qq --download-only "libzstd=$v" >/dev/null 2>&1); then
      fetched=1; break
    fi
    rm -f "$deps/zstd-src"/*
  done
  [ $fetched -eq 1 ] || { echo "setup: could not fetch the libzstd source package" >&2; exit 1; }
  (cd "$deps/zstd-src" && dpkg-source -x --no-check ./*.dsc src >/dev/null)
  rm -rf "$zstd_dir"
  mv "$deps/zstd-src/src" "$zstd_dir"
  rm -rf "$deps/zstd-src"
  echo "setup: zstd source in $zstd_dir"
fi
