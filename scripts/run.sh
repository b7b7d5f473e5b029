#!/usr/bin/env bash
# The main job: set up, build the image carrying the kernel (the bundled probe
# kernel unless KERNEL_ELF is given) and show its layout.
#   scripts/run.sh [KERNEL_ELF]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}

"$top/scripts/setup.sh" "$build/deps"
kernel_arg=()
[ $# -ge 1 ] && kernel_arg=(-DKERNEL_ELF="$(realpath "$1")")
cmake -S "$top" -B "$build" -G Ninja -DZSTD_SOURCE_DIR="$build/deps/zstd" "${kernel_arg[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target boot_image
"$build/tools/image/image_assembler" --describe "$build/boot.efi"
