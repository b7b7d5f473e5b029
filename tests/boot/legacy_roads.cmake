# Scenarios of the legacy roads: the image started at its 32-bit and 64-bit
# entries by the test loader and by GRUB on a BIOS machine, carrying the probe.

# The test loader: the image as a module, entered at image_entry64 or
# image_entry32, in 4- or 5-level paging.
function(add_loader_scenario name loader_options kernel_line)
  cmake_parse_arguments(L "" "" "CPU;EXPECT;EXPECT_MATCH" ${ARGN})
  set(cpu_args)
  if(L_CPU)
    set(cpu_args -cpu ${L_CPU})
  endif()
  add_boot_scenario(NAME ${name} TIMEOUT 60
    QEMU_ARGS -machine q35 ${cpu_args} -m 256M -kernel "${TEST_LOADER_ELF}"
              -append "mode=image ${loader_options} -- console=ttyS0 ${kernel_line}"
              -initrd "${BOOT_IMAGE_FILE},${_ramdisk}"
    EXPECT "cmdline=console=ttyS0 ${kernel_line}" displacement=0x0 ${L_EXPECT}
    EXPECT_MATCH "initrd=0x[0-9a-f]*000,0x1000" ${L_EXPECT_MATCH})
endfunction()

add_loader_scenario(loader_entry64 "entry=64" "road=entry64" EXPECT la57=0 entry_phys=0x1000000)
add_loader_scenario(loader_entry32 "entry=32" "road=entry32" EXPECT la57=0 entry_phys=0x1000000)
add_loader_scenario(loader_entry64_high_base "entry=64 base=0x2345000" "road=entry64 base=high"
  EXPECT la57=0 entry_phys=0x2400000)
add_loader_scenario(loader_entry64_fill "entry=64 fill=0xcc" "road=entry64 fill" EXPECT la57=0)
# Paging-level switches: 4 -> 5 when the processor has LA57, 5 -> 4 under no5lvl.
add_loader_scenario(loader_entry64_to_la57 "entry=64 levels=4" "road=entry64 to5" CPU max EXPECT la57=1)
add_loader_scenario(loader_entry64_la57_no5lvl "entry=64 levels=5" "road=entry64 no5lvl" CPU max EXPECT la57=0)
add_loader_scenario(loader_entry64_stays_la57 "entry=64 levels=5" "road=entry64 stay5" CPU max EXPECT la57=1)
add_loader_scenario(loader_entry32_to_la57 "entry=32" "road=entry32 to5" CPU max EXPECT la57=1)

# GRUB on a BIOS machine: its 32-bit boot-protocol loader reaches image_entry32.
find_program(GRUB_MKRESCUE grub-mkrescue)
if(GRUB_MKRESCUE AND EXISTS /usr/lib/grub/i386-pc)
  set(_iso_dir "${CMAKE_CURRENT_BINARY_DIR}/grub_bios_iso")
  set(_iso "${CMAKE_CURRENT_BINARY_DIR}/grub_bios.iso")
  file(MAKE_DIRECTORY "${_iso_dir}/boot/grub")
  file(WRITE "${_iso_dir}/boot/grub/grub.cfg"
"serial --unit=0 --speed=115200
terminal_input serial
terminal_output serial
set timeout=0
menuentry probe {
  linux /boot.efi console=ttyS0 road=grub_bios
  initrd /rd.img
  boot
}
")
  add_custom_command(OUTPUT "${_iso}"
    COMMAND ${CMAKE_COMMAND} -E copy "${BOOT_IMAGE_FILE}" "${_iso_dir}/boot.efi"
    COMMAND ${CMAKE_COMMAND} -E copy "${_ramdisk}" "${_iso_dir}/rd.img"
    COMMAND "${GRUB_MKRESCUE}" -d /usr/lib/grub/i386-pc -o "${_iso}" "${_iso_dir}"
    DEPENDS "${BOOT_IMAGE_FILE}" "${_ramdisk}"
    COMMENT "Building the GRUB BIOS rescue image"
    VERBATIM)
  add_custom_target(grub_bios_iso ALL DEPENDS "${_iso}")
  add_boot_scenario(NAME grub_bios TIMEOUT 90
    QEMU_ARGS -machine q35 -m 256M -cdrom "${_iso}"
    EXPECT displacement=0x0 la57=0 loader_id=0x72
    EXPECT_MATCH "cmdline=.*console=ttyS0 road=grub_bios" "initrd=0x[0-9a-f]*000,0x1000")
endif()
