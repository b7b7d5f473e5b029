# GRUB x86_64-efi under OVMF: its 32-bit boot-protocol loader leaves the
# firmware's boot services and reaches image_entry32 with an "EL64" hand-off
# record and the EFI memory map in the page.
set(OVMF_CODE /usr/share/OVMF/OVMF_CODE_4M.fd)
set(OVMF_VARS /usr/share/OVMF/OVMF_VARS_4M.fd)
find_program(GRUB_MKRESCUE grub-mkrescue)
if(GRUB_MKRESCUE AND EXISTS /usr/lib/grub/x86_64-efi AND EXISTS "${OVMF_CODE}")
  set(_efi_iso_dir "${CMAKE_CURRENT_BINARY_DIR}/grub_efi_iso")
  set(_efi_iso "${CMAKE_CURRENT_BINARY_DIR}/grub_efi.iso")
  file(MAKE_DIRECTORY "${_efi_iso_dir}/boot/grub")
  file(WRITE "${_efi_iso_dir}/boot/grub/grub.cfg"
"serial --unit=0 --speed=115200
terminal_input serial
terminal_output serial
set timeout=0
menuentry probe {
  linux /boot.efi console=ttyS0 road=grub_efi
  initrd /rd.img
  boot
}
")
  add_custom_command(OUTPUT "${_efi_iso}"
    COMMAND ${CMAKE_COMMAND} -E copy "${BOOT_IMAGE_FILE}" "${_efi_iso_dir}/boot.efi"
    COMMAND ${CMAKE_COMMAND} -E copy "${_ramdisk}" "${_efi_iso_dir}/rd.img"
    COMMAND "${GRUB_MKRESCUE}" -d /usr/lib/grub/x86_64-efi -o "${_efi_iso}" "${_efi_iso_dir}"
    DEPENDS "${BOOT_IMAGE_FILE}" "${_ramdisk}"
    COMMENT "Building the GRUB EFI rescue image"
    VERBATIM)
  add_custom_target(grub_efi_iso ALL DEPENDS "${_efi_iso}")

  # Each run starts from a fresh copy of the variable store.
  set(_vars "${CMAKE_CURRENT_BINARY_DIR}/grub_efi_vars.fd")
  add_boot_scenario(NAME grub_efi TIMEOUT 120
    QEMU_ARGS -machine q35 -m 512M
              -drive if=pflash,format=raw,unit=0,readonly=on,file=${OVMF_CODE}
              -drive if=pflash,format=raw,unit=1,snapshot=on,file=${OVMF_VARS}
              -cdrom "${_efi_iso}"
    EXPECT displacement=0x0 la57=0 loader_id=0x72 efi=EL64
    EXPECT_KEYS efi_systab efi_memmap
    EXPECT_MATCH "cmdline=.*console=ttyS0 road=grub_efi" "initrd=0x[0-9a-f]*000,0x1000")
endif()
