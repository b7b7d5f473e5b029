# RAM disks handed over by the UEFI stub's PE entry, checked by their bytes:
# the probe prints the page's initrd address and length and the CRC-32 of the
# bytes there (initrd_sum=), and every scenario compares length and checksum
# with the files it gave, the address with a page boundary.
#
#   uefi_initrd_shell   x64 shell: "initrd \a.img" publishes a.img on the
#                       RAM disk's LoadFile2 media path, then boot.efi
#   uefi_initrd_files   x64 shell: boot.efi with "initrd=\a.img initrd=\b.img"
#                       in its load options: the files from the boot volume,
#                       concatenated in that order without padding
#   uefi_initrd_kernel  OVMF's -kernel/-initrd/-append (LoadFile2 again)
#   uefi_initrd_tpm     the same with a software TPM: the RAM disk measured
#                       into PCR 9 (only where swtpm is installed)
#   ia32_initrd_shell   OVMF IA32 shell: "initrd \a.img", then the IA32
#                       launcher, which starts the image's .compat entry
#   ia32_initrd_files   OVMF IA32 shell: the launcher with the initrd= words,
#                       which it passes on to the image
#
# a.img is 4 KiB + 100 bytes, so a padding of the first file to a page would
# move b.img's bytes; each line of a file names the file and its number, so
# a shift, a cut or another order changes the checksum.
if(NOT EXISTS "${OVMF_CODE}")
  return()
endif()

set(_initrd_dir "${CMAKE_CURRENT_BINARY_DIR}/initrd_files")
file(MAKE_DIRECTORY "${_initrd_dir}")

# Writes NAME of BYTES bytes into _initrd_dir and sets <NAME>_file to its path.
function(_write_initrd name bytes)
  set(text "")
  set(line 0)
  string(LENGTH "${text}" length)
  while(length LESS bytes)
    string(APPEND text "${name} line ${line}\n")
    math(EXPR line "${line} + 1")
    string(LENGTH "${text}" length)
  endwhile()
  string(SUBSTRING "${text}" 0 ${bytes} text)
  file(WRITE "${_initrd_dir}/${name}" "${text}")
  set(${name}_file "${_initrd_dir}/${name}" PARENT_SCOPE)
endfunction()

# Sets <var>_length (hexadecimal, as the probe prints it) and <var>_sum (the
# zlib CRC-32, the probe's checksum) of the files' bytes one after another.
function(_initrd_facts var)
  set(bytes 0)
  foreach(f IN LISTS ARGN)
    file(SIZE "${f}" size)
    math(EXPR bytes "${bytes} + ${size}")
  endforeach()
  math(EXPR bytes "${bytes}" OUTPUT_FORMAT HEXADECIMAL)
  execute_process(
    COMMAND "${PYTHON3}" -c
            "import sys, zlib; print(hex(zlib.crc32(b''.join(open(f, 'rb').read() for f in sys.argv[1:]))))"
            ${ARGN}
    OUTPUT_VARIABLE sum OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(${var}_length ${bytes} PARENT_SCOPE)
  set(${var}_sum ${sum} PARENT_SCOPE)
endfunction()

_write_initrd(a.img 4196)
_write_initrd(b.img 8292)
_initrd_facts(_a "${a.img_file}")
_initrd_facts(_ab "${a.img_file}" "${b.img_file}")
set(_page_aligned "0x[1-9a-f][0-9a-f]*000")
set(_page_aligned_below_4g "0x[1-9a-f][0-9a-f]{0,4}000")

#   _add_initrd_esp(NAME name IMAGE file PATH path-in-drive STARTUP lines [DEPENDS ...])
#
# add_esp_dir's directory with the RAM-disk files in its root as well.
function(_add_initrd_esp)
  cmake_parse_arguments(R "" "NAME" "" ${ARGN})
  add_esp_dir(${ARGN})
  file(COPY "${a.img_file}" "${b.img_file}" DESTINATION "${CMAKE_CURRENT_BINARY_DIR}/${R_NAME}_esp")
  set(${R_NAME}_ESP_DRIVE ${${R_NAME}_ESP_DRIVE} PARENT_SCOPE)
endfunction()

# From the x64 shell: the LoadFile2 route and the file route.
_add_initrd_esp(NAME uefi_initrd_shell IMAGE "${BOOT_IMAGE_FILE}" PATH boot.efi
  STARTUP "initrd \\a.img\r\nfs0:\\boot.efi console=ttyS0 road=uefi_initrd_shell")
add_uefi_scenario(uefi_initrd_shell TIMEOUT 90 QEMU_ARGS ${uefi_initrd_shell_ESP_DRIVE}
  EXPECT header=fresh "cmdline=fs0:\\boot.efi console=ttyS0 road=uefi_initrd_shell" initrd_sum=${_a_sum}
  EXPECT_MATCH "initrd=${_page_aligned},${_a_length}")

set(_files_words "console=ttyS0 road=uefi_initrd_files initrd=\\a.img initrd=\\b.img")
_add_initrd_esp(NAME uefi_initrd_files IMAGE "${BOOT_IMAGE_FILE}" PATH boot.efi
  STARTUP "fs0:\\boot.efi ${_files_words}")
add_uefi_scenario(uefi_initrd_files TIMEOUT 90 QEMU_ARGS ${uefi_initrd_files_ESP_DRIVE}
  EXPECT header=fresh "cmdline=fs0:\\boot.efi ${_files_words}" initrd_sum=${_ab_sum}
  EXPECT_MATCH "initrd=${_page_aligned},${_ab_length}")

# OVMF's -kernel loading: the load options are the -append text and
# " initrd=initrd", the RAM disk is on the LoadFile2 media path.
add_uefi_scenario(uefi_initrd_kernel
  QEMU_ARGS -kernel "${BOOT_IMAGE_FILE}" -initrd "${a.img_file}" -append "console=ttyS0 road=uefi_initrd_kernel"
  EXPECT "cmdline=console=ttyS0 road=uefi_initrd_kernel initrd=initrd" initrd_sum=${_a_sum}
  EXPECT_MATCH "initrd=${_page_aligned},${_a_length}")

find_program(SWTPM swtpm)
if(SWTPM)
  add_uefi_scenario(uefi_initrd_tpm TIMEOUT 90
    QEMU_ARGS -kernel "${BOOT_IMAGE_FILE}" -initrd "${a.img_file}" -append "console=ttyS0 road=uefi_initrd_tpm"
    EXPECT "cmdline=console=ttyS0 road=uefi_initrd_tpm initrd=initrd" initrd_sum=${_a_sum}
    EXPECT_MATCH "initrd=${_page_aligned},${_a_length}"
    RUNNER_ARGS --swtpm "${SWTPM}" --expect-line "EFI stub: Measured initrd data into PCR 9")
endif()

# From the OVMF IA32 shell through the IA32 launcher (the boot manager
# reaches the shell: the drive holds no \EFI\BOOT\BOOTIA32.EFI). The RAM disk
# lies below 4 GiB although the machine has memory above.
if(NOT DEFINED _ovmf32_args OR NOT IA32_LAUNCHER_EFI)
  return()
endif()
foreach(case "ia32_initrd_shell|initrd \\a.img\r\n|console=ttyS0 road=ia32_initrd_shell|a"
             "ia32_initrd_files||console=ttyS0 road=ia32_initrd_files initrd=\\a.img initrd=\\b.img|ab")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 name)
  list(GET case 1 before)
  list(GET case 2 words)
  list(GET case 3 files)
  set(esp "${CMAKE_CURRENT_BINARY_DIR}/${name}_esp")
  string(REPLACE "\\" "/" launched "${IA32_LAUNCHER_IMAGE}")
  add_custom_command(OUTPUT "${esp}${launched}"
    COMMAND ${CMAKE_COMMAND} -E copy "${BOOT_IMAGE_FILE}" "${esp}${launched}"
    DEPENDS "${BOOT_IMAGE_FILE}"
    COMMENT "Placing the image beside the IA32 launcher in ${name}_esp"
    VERBATIM)
  _add_initrd_esp(NAME ${name} IMAGE "${IA32_LAUNCHER_EFI}" PATH launcher.efi DEPENDS "${esp}${launched}"
    STARTUP "${before}fs0:\\launcher.efi ${words}")
  add_dependencies(${name}_esp ia32_launcher)
  add_boot_scenario(NAME ${name} TIMEOUT 120
    QEMU_ARGS ${_ovmf32_args} ${${name}_ESP_DRIVE}
    EXPECT efi=EL32 loader_id=0x21 "cmdline=${words}" initrd_sum=${_${files}_sum}
    EXPECT_MATCH ${_high_memory} "initrd=${_page_aligned_below_4g},${_${files}_length}"
    RUNNER_ARGS --expect-line "entering its .compat entry")
endforeach()
