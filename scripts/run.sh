#!/usr/bin/env bash
# The main job: set up, build the image carrying the kernel (the bundled probe
# kernel unless a kernel ELF is given), show its layout, and boot it in QEMU
# under OVMF (x64 UEFI firmware) as \EFI\BOOT\BOOTX64.EFI on a FAT drive,
# showing the stub's messages and what the kernel received. --grub-bios boots
# it through GRUB's 32-bit boot-protocol loader on a BIOS machine instead.
#   scripts/run.sh [--grub-bios] [KERNEL_ELF]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
road=uefi
if [ "${1:-}" = --grub-bios ]; then
  road=grub_bios
  shift
fi

"$top/scripts/setup.sh" "$build/deps"
kernel_arg=()
[ $# -ge 1 ] && kernel_arg=(-DKERNEL_ELF="$(realpath "$1")")
cmake -S "$top" -B "$build" -G Ninja -DZSTD_SOURCE_DIR="$build/deps/zstd" "${kernel_arg[@]}" >/dev/null
targets=(boot_image)
[ $road = grub_bios ] && targets+=(grub_bios_iso)
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
"$build/tools/image/image_assembler" --describe "$build/boot.efi"

run="$build/run"
log="$run/serial.log"
mkdir -p "$run"
qemu=(qemu-system-x86_64 -machine q35 -nographic -no-reboot -nic none -monitor none
  -device isa-debug-exit,iobase=0xf4,iosize=0x04 -serial "file:$log")
echo
if [ $road = uefi ]; then
  echo "Booting build/boot.efi as \\EFI\\BOOT\\BOOTX64.EFI under OVMF in QEMU; the stub's and the kernel's serial output:"
  rm -rf "$run/esp"
  mkdir -p "$run/esp/EFI/BOOT"
  cp "$build/boot.efi" "$run/esp/EFI/BOOT/BOOTX64.EFI"
  # The variable store as a snapshot: every run starts from the pristine one.
  qemu+=(-m 512M
    -drive if=pflash,format=raw,unit=0,readonly=on,file=/usr/share/OVMF/OVMF_CODE_4M.fd
    -drive if=pflash,format=raw,unit=1,snapshot=on,file=/usr/share/OVMF/OVMF_VARS_4M.fd
    -drive "file=fat:rw:$run/esp,format=raw")
else
  echo "Booting build/boot.efi through GRUB (BIOS) in QEMU; the kernel's serial output:"
  qemu+=(-m 256M -cdrom "$build/tests/boot/grub_bios.iso")
fi
status=0
timeout 120 "${qemu[@]}" >/dev/null 2>&1 || status=$?
# The firmware's or GRUB's own screen output comes first: keep the stub's
# messages and the kernel's report, which starts at entry_phys=.
tr -d '\r' < "$log" | sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g' | sed -n '/^EFI stub: /p; /^entry_phys=/,$p'
case $status in
  1) echo "(QEMU ended by the kernel: report passed)"; exit 0 ;;
  3) echo "(QEMU ended by the kernel: report failed)"; exit 1 ;;
  124) echo "(no end within 120 s; the whole serial log is $log)"; exit 1 ;;
  *) echo "(QEMU ended with status $status; the whole serial log is $log)"; exit 1 ;;
esac
