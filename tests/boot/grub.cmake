# Scenarios through GRUB's 32-bit boot-protocol loader, which reaches
# image_entry32: on a BIOS machine (i386-pc), and under OVMF (x86_64-efi), where
# GRUB leaves the firmware's boot services and hands over an "EL64" record and
# the EFI memory map in the page. (GRUB's EFI handover loader: uefi.cmake.)
#
#   add_grub_iso(NAME name PLATFORM i386-pc|x86_64-efi KERNEL_LINE text
#                [LOADER command INITRD command])
#
# builds <name>.iso (target <name>_iso): GRUB on the serial console, booting
# build/boot.efi with the kernel line and the test RAM disk, through GRUB's
# "linux" and "initrd" commands unless others are named.
find_program(GRUB_MKRESCUE grub-mkrescue)

function(add_grub_iso)
  cmake_parse_arguments(G "" "NAME;PLATFORM;KERNEL_LINE;LOADER;INITRD" "" ${ARGN})
  if(NOT G_LOADER)
    set(G_LOADER linux)
  endif()
  if(NOT G_INITRD)
    set(G_INITRD initrd)
  endif()
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${G_NAME}_iso")
  set(iso "${CMAKE_CURRENT_BINARY_DIR}/${G_NAME}.iso")
  file(MAKE_DIRECTORY "${dir}/boot/grub")
  file(WRITE "${dir}/boot/grub/grub.cfg"
"serial --unit=0 --speed=115200
terminal_input serial
terminal_output serial
set timeout=0
menuentry probe {
  ${G_LOADER} /boot.efi ${G_KERNEL_LINE}
  ${G_INITRD} /rd.img
  boot
}
")
  add_custom_command(OUTPUT "${iso}"
    COMMAND ${CMAKE_COMMAND} -E copy "${BOOT_IMAGE_FILE}" "${dir}/boot.efi"
    COMMAND ${CMAKE_COMMAND} -E copy "${_ramdisk}" "${dir}/rd.img"
    COMMAND "${GRUB_MKRESCUE}" -d /usr/lib/grub/${G_PLATFORM} -o "${iso}" "${dir}"
    DEPENDS "${BOOT_IMAGE_FILE}" "${_ramdisk}"
    COMMENT "Building the GRUB ${G_PLATFORM} rescue image ${G_NAME}.iso"
    VERBATIM)
  add_custom_target(${G_NAME}_iso ALL DEPENDS "${iso}")
endfunction()

if(GRUB_MKRESCUE AND EXISTS /usr/lib/grub/i386-pc)
  add_grub_iso(NAME grub_bios PLATFORM i386-pc KERNEL_LINE "console=ttyS0 road=grub_bios")
  add_boot_scenario(NAME grub_bios TIMEOUT 90
    QEMU_ARGS -machine q35 -m 256M -cdrom "${CMAKE_CURRENT_BINARY_DIR}/grub_bios.iso"
    EXPECT la57=0 loader_id=0x72 idtr_limit=0x0 loader_record=none
    EXPECT_MATCH "cmdline=.*console=ttyS0 road=grub_bios" "initrd=0x[0-9a-f]*000,0x1000")
endif()

if(GRUB_MKRESCUE AND EXISTS /usr/lib/grub/x86_64-efi AND EXISTS "${OVMF_CODE}")
  add_grub_iso(NAME grub_efi PLATFORM x86_64-efi KERNEL_LINE "console=ttyS0 road=grub_efi")
  add_boot_scenario(NAME grub_efi TIMEOUT 120
    QEMU_ARGS ${BOOT_OVMF_ARGS} -m 512M -cdrom "${CMAKE_CURRENT_BINARY_DIR}/grub_efi.iso"
    EXPECT la57=0 loader_id=0x72 efi=EL64 idtr_limit=0x0
    EXPECT_KEYS efi_systab efi_memmap rsdp_found
    EXPECT_MATCH "cmdline=.*console=ttyS0 road=grub_efi" "initrd=0x[0-9a-f]*000,0x1000")
endif()
