# Series of boots that show where the kernel lands: random 2 MiB slots at or
# above 16 MiB, clear of the RAM disk and of the reservations on the command
# line, at varying virtual bases; the same place every time under "nokaslr".
#
#   add_boot_series(NAME name BOOTS n [FIRMWARE_LOADED] QEMU_ARGS ... [SERIES_ARGS ...])
#
# The kernel must stay clear of the image's working area at 16 MiB, where the
# test loader and GRUB run the image; FIRMWARE_LOADED: UEFI firmware loaded
# the image, wherever it liked, and no such range is kept.
set(BOOT_SERIES_RUNNER "${CMAKE_CURRENT_SOURCE_DIR}/run_series.py")

function(add_boot_series)
  cmake_parse_arguments(S "FIRMWARE_LOADED" "NAME;BOOTS" "QEMU_ARGS;SERIES_ARGS" ${ARGN})
  set(working_area --working-area "${BOOT_IMAGE_FILE}")
  if(S_FIRMWARE_LOADED)
    set(working_area)
  endif()
  add_test(NAME boot.${S_NAME}
    COMMAND "${PYTHON3}" "${BOOT_SERIES_RUNNER}" --name "${S_NAME}" --boots ${S_BOOTS} --timeout 60
            --workdir "${CMAKE_BINARY_DIR}/tests/boot/scenarios/${S_NAME}" --facts "${PAYLOAD_FACTS}"
            ${working_area} ${S_SERIES_ARGS}
            -- ${BOOT_QEMU} ${BOOT_QEMU_COMMON_ARGS} ${S_QEMU_ARGS})
  set_tests_properties(boot.${S_NAME} PROPERTIES TIMEOUT 300 LABELS boot)
endfunction()

# The test loader with a RAM disk, in 2 GiB: about a thousand slots.
function(add_loader_series name boots loader_options kernel_line)
  add_boot_series(NAME ${name} BOOTS ${boots}
    QEMU_ARGS -machine q35 -m 2G -kernel "${TEST_LOADER_ELF}"
              -append "mode=image ${loader_options} -- console=ttyS0 ${kernel_line}"
              -initrd "${BOOT_IMAGE_FILE},${_ramdisk}"
    SERIES_ARGS ${ARGN})
endfunction()

add_loader_series(randomised_entry64 8 "entry=64" "series=entry64" --min-distinct 7)
add_loader_series(randomised_entry32 8 "entry=32" "series=entry32" --min-distinct 7)
add_loader_series(nokaslr_default 4 "entry=64" "nokaslr" --same)
# Reservations: [256 MiB, 768 MiB) reserved, then memory limited to 1 GiB.
add_loader_series(memmap_reserved 6 "entry=64" "memmap=512M\$0x10000000" --min-distinct 4
  --avoid 0x10000000,0x20000000)
add_loader_series(mem_limit 6 "entry=64" "mem=1G" --min-distinct 4 --avoid 0x40000000,0x40000000)

if(TARGET grub_bios_iso)
  add_boot_series(NAME randomised_grub_bios BOOTS 8
    QEMU_ARGS -machine q35 -m 2G -cdrom "${CMAKE_CURRENT_BINARY_DIR}/grub_bios.iso"
    SERIES_ARGS --min-distinct 7)
endif()

# ACPI options: "acpi=off" stops the SRAT scan only, and "acpi_rsdp=" names
# the RSDP for that scan only; the kernel still gets the RSDP the image found,
# which the probe compares with its own search.
add_loader_scenario(acpi_off "entry=64" "acpi=off" EXPECT la57=0 EXPECT_MATCH "${_rsdp_found}")
add_loader_scenario(acpi_rsdp_option "entry=64" "acpi_rsdp=0x12345000" EXPECT la57=0 EXPECT_MATCH "${_rsdp_found}")

# Two NUMA nodes, the second one a hot-pluggable DIMM at 4 GiB that the loader
# adds to the E820 table as firmware does for cold-plugged memory. The SRAT
# marks it hot-pluggable: the kernel must never land in it (without the SRAT
# about one boot in five would).
add_boot_series(NAME hotplug_memory_avoided BOOTS 12
  QEMU_ARGS -machine q35 -m 2G,slots=2,maxmem=4G
            -object memory-backend-ram,id=m0,size=2G -object memory-backend-ram,id=m1,size=512M
            -numa node,nodeid=0,memdev=m0 -numa node,nodeid=1
            -device pc-dimm,id=d1,memdev=m1,node=1,addr=0x100000000
            -kernel "${TEST_LOADER_ELF}"
            -append "mode=image entry=64 ram=0x100000000,0x20000000 -- console=ttyS0 series=hotplug"
            -initrd "${BOOT_IMAGE_FILE},${_ramdisk}"
  SERIES_ARGS --min-distinct 10 --avoid 0x100000000,0x20000000)
