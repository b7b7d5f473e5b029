#!/usr/bin/env bash
# The main job: set up, build the image carrying the kernel (the bundled probe
# kernel unless a kernel ELF is given), show its layout, and boot it through
# GRUB on a BIOS machine in QEMU, showing what the kernel received.
#   scripts/run.sh [KERNEL_ELF]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}

"$top/scripts/setup.sh" "$build/deps"
kernel_arg=()
[ $# -ge 1 ] && kernel_arg=(-DKERNEL_ELF="$(realpath "$1")")
cmake -S "$top" -B "$build" -G Ninja -DZSTD_SOURCE_DIR="$build/deps/zstd" "${kernel_arg[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target boot_image grub_bios_iso
"$build/tools/image/image_assembler" --describe "$build/boot.efi"

echo
echo "Booting build/boot.efi through GRUB (BIOS) in QEMU; the kernel's serial output:"
mkdir -p "$build/run"
log="$build/run/serial.log"
status=0
timeout 120 qemu-system-x86_64 -machine q35 -m 256M -nographic -no-reboot -nic none -monitor none \
  -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
  -cdrom "$build/tests/boot/grub_bios.iso" -serial "file:$log" >/dev/null 2>&1 || status=$?
# GRUB's own screen output comes first; the kernel's report starts after it.
tr -d '\r' < "$log" | sed -n '/^entry_phys=/,$p'
case $status in
  1) echo "(QEMU ended by the kernel: report passed)"; exit 0 ;;
  3) echo "(QEMU ended by the kernel: report failed)"; exit 1 ;;
  124) echo "(no end within 120 s; the whole serial log is $log)"; exit 1 ;;
  *) echo "(QEMU ended with status $status; the whole serial log is $log)"; exit 1 ;;
esac
