# Scenarios of the legacy roads: the image started at its 32-bit and 64-bit
# entries by the test loader, carrying the probe (GRUB: grub.cmake);
# boots that must stop in a halt loop; and the boot-cost benchmark.

# The test loader: the image as a module, entered at image_entry64 or
# image_entry32, in 4- or 5-level paging. Every such boot reaches the probe
# without an IDT, and the probe finds the loader's record. "nokaslr" on the
# kernel line keeps the kernel at the entry code's output address
# (displacement 0); without it the probe checks the randomised placement.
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
    EXPECT "cmdline=console=ttyS0 ${kernel_line}" idtr_limit=0x0 loader_record=ok ${L_EXPECT}
    EXPECT_MATCH "initrd=0x[0-9a-f]*000,0x1000" ${L_EXPECT_MATCH})
endfunction()

set(_placed displacement=0x0)
add_loader_scenario(loader_entry64 "entry=64" "road=entry64 nokaslr" EXPECT ${_placed} la57=0 entry_phys=0x1000000)
add_loader_scenario(loader_entry32 "entry=32" "road=entry32 nokaslr" EXPECT ${_placed} la57=0 entry_phys=0x1000000)
add_loader_scenario(loader_entry64_high_base "entry=64 base=0x2345000" "road=entry64 base=high nokaslr"
  EXPECT ${_placed} la57=0 entry_phys=0x2400000)
# Randomised placement in memory full of a pattern.
add_loader_scenario(loader_entry64_fill "entry=64 fill=0xcc" "road=entry64 fill" EXPECT la57=0)

# What the loader watches in every boot below: free memory filled with a
# pattern, canary words right above the working area, and the low memory
# that the paging switch may borrow filled with another pattern.
set(_watched "fill=0xa5 canary=512 trampoline_pattern=0x5a")
set(_intact canaries=ok low_memory=ok)

# Run bases: below 16 MiB (the output is raised to 16 MiB), 4 KiB past a
# 2 MiB boundary above 16 MiB (rounded up to the next one), and on a 2 MiB
# boundary (its own output).  label | base | output
foreach(case "low_base|0x100000|0x1000000" "base_past_2m|0x1201000|0x1400000" "base_on_2m|0x1400000|0x1400000")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 label)
  list(GET case 1 base)
  list(GET case 2 output)
  foreach(entry 32 64)
    add_loader_scenario(loader_entry${entry}_${label} "entry=${entry} base=${base} ${_watched}"
      "road=entry${entry} ${label} nokaslr"
      EXPECT ${_placed} la57=0 entry_phys=${output} output=${output} expected_output=${output} ${_intact})
  endforeach()
endforeach()

# Paging levels on a processor with LA57: 4 -> 5 unless "no5lvl"; a 5-level
# start goes back to 4 under "no5lvl". A switch borrows the low memory and
# must give it back.  name | loader options | kernel words | la57
foreach(case
    "loader_entry64_to_la57|entry=64 levels=4|to5|1"
    "loader_entry32_to_la57|entry=32|to5|1"
    "loader_entry64_no5lvl|entry=64 levels=4|no5lvl|0"
    "loader_entry32_no5lvl|entry=32|no5lvl|0"
    "loader_entry64_la57_no5lvl|entry=64 levels=5|no5lvl|0"
    "loader_entry64_stays_la57|entry=64 levels=5|stay5|1")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 name)
  list(GET case 1 options)
  list(GET case 2 words)
  list(GET case 3 la57)
  add_loader_scenario(${name} "${options} ${_watched}" "road=${name} ${words} nokaslr" CPU qemu64,+la57
    EXPECT ${_placed} la57=${la57} entry_phys=0x1000000 ${_intact})
endforeach()

# A UEFI-style hand-over by the test loader: "EL64"/"EL32" record, an EFI system
# table whose configuration tables name the RSDP, an EFI memory map for the slot scan.
set(_rsdp_found "rsdp_found=0x[1-9a-f][0-9a-f]*")
add_loader_scenario(loader_efi64 "entry=64 efi=64 ${_watched}" "road=efi64"
  EXPECT efi=EL64 la57=0 ${_intact} EXPECT_MATCH ${_rsdp_found})
add_loader_scenario(loader_efi64_entry32 "entry=32 efi=64 ${_watched}" "road=efi64_entry32"
  EXPECT efi=EL64 la57=0 ${_intact} EXPECT_MATCH ${_rsdp_found})
add_loader_scenario(loader_efi64_nokaslr "entry=64 efi=64" "road=efi64 nokaslr"
  EXPECT efi=EL64 ${_placed} entry_phys=0x1000000 EXPECT_MATCH ${_rsdp_found})
add_loader_scenario(loader_efi_chain "entry=64 efi=64 efi_chain ${_watched}" "road=efi_chain"
  EXPECT efi=EL64 la57=0 ${_intact} EXPECT_MATCH ${_rsdp_found})
add_loader_scenario(loader_efi32 "entry=32 efi=32 ${_watched}" "road=efi32"
  EXPECT efi=EL32 la57=0 ${_intact} EXPECT_MATCH ${_rsdp_found})

# Boots that stop in a halt loop: QEMU keeps running, its monitor shows the
# CPU halted, and the serial log ends with the expected last line.
function(add_halt_scenario name loader_options kernel_line)
  cmake_parse_arguments(H "" "CPU;LAST_LINE" "TEXT" ${ARGN})
  set(cpu_args)
  if(H_CPU)
    set(cpu_args -cpu ${H_CPU})
  endif()
  set(text_args)
  foreach(t IN LISTS H_TEXT)
    list(APPEND text_args --expect-text "${t}")
  endforeach()
  add_boot_scenario(NAME ${name} TIMEOUT 30
    QEMU_ARGS -machine q35 ${cpu_args} -m 256M -kernel "${TEST_LOADER_ELF}"
              -append "mode=image ${loader_options} -- console=ttyS0 ${kernel_line}"
              -initrd "${BOOT_IMAGE_FILE}"
    RUNNER_ARGS --probe absent --expect-halt --expect-last-line "${H_LAST_LINE}" ${text_args})
endfunction()

# No long mode: image_entry32 halts before any output of its own.
add_halt_scenario(no_long_mode_halts "entry=32" "road=no_long_mode" CPU qemu32
  LAST_LINE "loader: entering 0x1000000 in 32-bit protected mode")
# image_alignment 4 KiB and a run base 4 KiB past 16 MiB: the output,
# 0x1001000, is not 2 MiB aligned, and the destination check halts.
foreach(entry 32 64)
  add_halt_scenario(entry${entry}_misaligned_output_halts "entry=${entry} base=0x1001000 align=0x1000"
    "road=misaligned earlyprintk=serial nokaslr"
    TEXT "\\n\\nDestination physical address inappropriately aligned\\n\\n -- System halted"
    LAST_LINE " -- System halted")
endforeach()

# Boot cost: an image carrying the large probe (24 MiB of kernel-like filler)
# booted under exact instruction counting; the runner prints the guest
# instructions from the image's entry to the kernel's entry and per
# decompressed byte (the payload's unpacked_size). The count is the same on
# every run, wherever the randomised placement puts the kernel.
set(_large_image_dir "${CMAKE_BINARY_DIR}/images/boot_image_large")
add_boot_image(NAME boot_image_large KERNEL "${PROBE_KERNEL_LARGE_ELF}"
  KERNEL_DEPENDS probe_kernel_large "${PROBE_KERNEL_LARGE_ELF}" OUTPUT "${_large_image_dir}/boot.efi")
add_boot_scenario(NAME bench_boot_cost TIMEOUT 60
  QEMU_ARGS -machine q35 -m 512M -icount shift=0 -kernel "${TEST_LOADER_ELF}"
            -append "mode=image entry=64 tsc -- console=ttyS0 bench_boot_cost"
            -initrd "${_large_image_dir}/boot.efi"
  EXPECT idtr_limit=0x0 loader_record=ok
  RUNNER_ARGS --boot-cost "${_large_image_dir}/payload_facts.txt")
