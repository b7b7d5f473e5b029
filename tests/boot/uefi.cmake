# Scenarios under OVMF x64 that reach the UEFI stub (loader id 0x21, an "EL64"
# record, the boot memory map in the configuration tables): its PE entry,
# started by the boot manager as \EFI\BOOT\BOOTX64.EFI, from the EFI shell
# with load options and by OVMF's own -kernel loading; its 64-bit handover
# entry, through GRUB's EFI handover loader. The PE entry builds a fresh page
# (header=fresh), GRUB copies the file's header into its own (header=copied).
# A run costs 6-8 s under TCG; the shell adds its 5 s countdown.
if(NOT EXISTS "${OVMF_CODE}")
  return()
endif()

#   add_esp_dir(NAME name IMAGE file PATH path-in-drive [STARTUP shell-line] [DEPENDS ...])
#
# builds the directory <name>_esp (target <name>_esp) for a FAT directory
# drive: IMAGE copied to PATH in it and, with STARTUP, a startup.nsh for the
# EFI shell holding that line. Sets <name>_ESP_DRIVE to the QEMU drive option.
function(add_esp_dir)
  cmake_parse_arguments(E "" "NAME;IMAGE;PATH;STARTUP" "DEPENDS" ${ARGN})
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${E_NAME}_esp")
  file(MAKE_DIRECTORY "${dir}")
  if(E_STARTUP)
    file(WRITE "${dir}/startup.nsh" "${E_STARTUP}\r\n")
  endif()
  add_custom_command(OUTPUT "${dir}/${E_PATH}"
    COMMAND ${CMAKE_COMMAND} -E copy "${E_IMAGE}" "${dir}/${E_PATH}"
    DEPENDS "${E_IMAGE}" ${E_DEPENDS}
    COMMENT "Placing ${E_PATH} in the FAT directory ${E_NAME}_esp"
    VERBATIM)
  add_custom_target(${E_NAME}_esp ALL DEPENDS "${dir}/${E_PATH}")
  set(${E_NAME}_ESP_DRIVE -drive file=fat:rw:${dir},format=raw PARENT_SCOPE)
endfunction()

# What every boot through the stub shows: the stub's loader id, its hand-off
# record and its memory map matching the E820 table, the RSDP in the EFI
# configuration tables, the kernel inside usable memory at a 2 MiB slot at or
# above 16 MiB, randomised (load flag 0x2).
set(_stub_road loader_id=0x21 efi=EL64 kernel_in_e820=ok efi_map_table=ok)
set(_slot "0x[1-9a-f][0-9a-f]*[02468ace]00000")
set(_randomised "output=${_slot}" "entry_phys=${_slot}" "load_flags=0x[0-9a-f]*[2367abef]")
set(_uefi_rsdp "rsdp_found=0x[1-9a-f][0-9a-f]*")

function(add_uefi_scenario name)
  cmake_parse_arguments(U "" "TIMEOUT" "QEMU_ARGS;EXPECT;EXPECT_MATCH;RUNNER_ARGS" ${ARGN})
  if(NOT U_TIMEOUT)
    set(U_TIMEOUT 60)
  endif()
  add_boot_scenario(NAME ${name} TIMEOUT ${U_TIMEOUT}
    QEMU_ARGS ${BOOT_OVMF_ARGS} -m 512M ${U_QEMU_ARGS}
    EXPECT ${_stub_road} ${U_EXPECT}
    EXPECT_MATCH ${_uefi_rsdp} ${_randomised} ${U_EXPECT_MATCH}
    RUNNER_ARGS ${U_RUNNER_ARGS})
endfunction()

# The boot manager's default: no load options, so an empty command line.
add_esp_dir(NAME uefi_bootx64 IMAGE "${BOOT_IMAGE_FILE}" PATH EFI/BOOT/BOOTX64.EFI)
add_uefi_scenario(uefi_bootx64 QEMU_ARGS ${uefi_bootx64_ESP_DRIVE}
  EXPECT header=fresh la57=0 cmdline=)

# The shell passes the whole command, argv[0] included. The boot manager
# reaches the shell because the drive holds no \EFI\BOOT\BOOTX64.EFI.
add_esp_dir(NAME uefi_shell IMAGE "${BOOT_IMAGE_FILE}" PATH boot.efi
  STARTUP "fs0:\\boot.efi console=ttyS0 road=uefi_shell")
add_uefi_scenario(uefi_shell TIMEOUT 90 QEMU_ARGS ${uefi_shell_ESP_DRIVE}
  EXPECT header=fresh la57=0 "cmdline=fs0:\\boot.efi console=ttyS0 road=uefi_shell")

add_uefi_scenario(uefi_kernel_append
  QEMU_ARGS -kernel "${BOOT_IMAGE_FILE}" -append "console=ttyS0 road=uefi_kernel"
  EXPECT header=fresh la57=0 "cmdline=console=ttyS0 road=uefi_kernel")

# Paging levels: the stub switches to 5 levels on a processor with LA57,
# unless "no5lvl".  name | kernel words | la57
foreach(case "uefi_la57||1" "uefi_la57_no5lvl| no5lvl|0")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 name)
  list(GET case 1 words)
  list(GET case 2 la57)
  add_uefi_scenario(${name}
    QEMU_ARGS -cpu qemu64,+la57 -kernel "${BOOT_IMAGE_FILE}" -append "console=ttyS0 road=${name}${words}"
    EXPECT la57=${la57} "cmdline=console=ttyS0 road=${name}${words}")
endforeach()

# GRUB's EFI handover loader ("linuxefi", with "initrdefi" for the RAM disk)
# enters the 64-bit handover entry with a page of GRUB's own.
if(GRUB_MKRESCUE AND EXISTS /usr/lib/grub/x86_64-efi/linuxefi.mod)
  add_grub_iso(NAME grub_efi_handover PLATFORM x86_64-efi KERNEL_LINE "console=ttyS0 road=grub_efi_handover"
    LOADER linuxefi INITRD initrdefi)
  add_uefi_scenario(grub_efi_handover QEMU_ARGS -cdrom "${CMAKE_CURRENT_BINARY_DIR}/grub_efi_handover.iso"
    EXPECT header=copied la57=0
    EXPECT_MATCH "cmdline=.*console=ttyS0 road=grub_efi_handover" "initrd=0x[0-9a-f]*000,0x1000")
endif()

# A spoiled payload: the stub reports the failed decompression and returns
# to the firmware, whose boot manager goes on to its next option (the shell);
# the runner ends the run once that is on the serial log.
set(_spoiled "${CMAKE_CURRENT_BINARY_DIR}/corrupt_payload.efi")
add_custom_command(OUTPUT "${_spoiled}"
  COMMAND "${PYTHON3}" "${CMAKE_CURRENT_SOURCE_DIR}/spoil_payload.py" $<TARGET_FILE:image_assembler>
          "${BOOT_IMAGE_FILE}" "${_spoiled}"
  DEPENDS "${BOOT_IMAGE_FILE}" image_assembler "${CMAKE_CURRENT_SOURCE_DIR}/spoil_payload.py"
  COMMENT "Writing a copy of the image with a spoiled payload"
  VERBATIM)
add_esp_dir(NAME uefi_corrupt_payload IMAGE "${_spoiled}" PATH EFI/BOOT/BOOTX64.EFI)
add_boot_scenario(NAME uefi_corrupt_payload TIMEOUT 60
  QEMU_ARGS ${BOOT_OVMF_ARGS} -m 512M ${uefi_corrupt_payload_ESP_DRIVE}
  RUNNER_ARGS --probe absent --end-when-met
    --expect-text "EFI stub: WARNING: Decompression failed: ZSTD-compressed data is "
    --expect-text "corrupt\\nEFI stub: ERROR: Failed to decompress kernel\\nEFI stub: ERROR: efi_stub_entry() failed!\\nBdsDxe: failed to start Boot")

# Placement series through -kernel/-append, in 2 GiB (about a thousand
# slots): random physical and virtual places; "nokaslr": one place, the link
# addresses' virtual base; "memmap=": physical randomisation off, with the
# stub's notice, the virtual base still random.
function(add_uefi_series name kernel_words)
  add_boot_series(NAME ${name} BOOTS 4 FIRMWARE_LOADED
    QEMU_ARGS ${BOOT_OVMF_ARGS} -m 2G -kernel "${BOOT_IMAGE_FILE}" -append "console=ttyS0 ${kernel_words}"
    SERIES_ARGS --expect loader_id=0x21 --expect efi_map_table=ok ${ARGN})
endfunction()

add_uefi_series(uefi_randomised "series=uefi" --min-distinct 3)
add_uefi_series(uefi_nokaslr "series=uefi nokaslr" --same --expect displacement=0x0)
add_uefi_series(uefi_memmap "series=uefi memmap=1M\$0x90000000" --fixed-output
  --expect-text "EFI stub: memmap= detected on the kernel command line - disabling physical KASLR\\n")
