# Scenarios on 32-bit UEFI firmware (OVMF IA32, mixed mode): the image runs
# its 64-bit code while every firmware call drops back to 32-bit code, and
# everything it allocates before leaving the firmware lies below 4 GiB.
#
#   ia32_compat         the IA32 launcher (tests/ia32_launcher) as the
#                       removable disk's boot file starts the image through
#                       its .compat entry; the image's own PE entry builds
#                       the page (loader id 0x21) from the launcher's options
#   ia32_compat_no_long_mode  the same on a processor without long mode:
#                       the entry returns EFI_UNSUPPORTED to the launcher
#   ia32_kernel         OVMF's own -kernel/-initrd/-append loading, which
#                       reaches the 32-bit handover entry
#   grub_ia32_handover  GRUB i386-efi's handover loader command (linuxefi,
#                       initrdefi): the 32-bit handover entry with paging on
#
# OVMF IA32 needs SMM and a secure flash; its variable store is used as a
# snapshot, so every run starts from the pristine one. With 6 GiB, q35 puts
# 4 GiB of them above 4 GiB, so a kernel or page placed from all of memory
# would land there more often than not: every scenario checks that the map
# holds that memory and that what the image placed lies below it.
set(OVMF32_CODE /usr/share/OVMF/OVMF32_CODE_4M.secboot.fd)
set(OVMF32_VARS /usr/share/OVMF/OVMF32_VARS_4M.fd)
if(NOT EXISTS "${OVMF32_CODE}" OR NOT EXISTS "${OVMF32_VARS}")
  return()
endif()
set(_ovmf32_args -machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on -m 6G
  -drive if=pflash,format=raw,unit=0,readonly=on,file=${OVMF32_CODE}
  -drive if=pflash,format=raw,unit=1,snapshot=on,file=${OVMF32_VARS})
# An address below 4 GiB as the probe prints it; the memory above 4 GiB.
set(_below_4g "0x[0-9a-f]{1,8}")
set(_high_memory "e820=0x100000000,0x[0-9a-f]+,1")

if(IA32_LAUNCHER_EFI)
  # The removable disk: the launcher as \EFI\BOOT\BOOTIA32.EFI, the image as
  # the file it starts.
  set(_esp "${CMAKE_CURRENT_BINARY_DIR}/ia32_compat_esp")
  string(REPLACE "\\" "/" _launched "${IA32_LAUNCHER_IMAGE}")
  add_custom_command(OUTPUT "${_esp}/EFI/BOOT/BOOTIA32.EFI" "${_esp}${_launched}"
    COMMAND ${CMAKE_COMMAND} -E copy "${IA32_LAUNCHER_EFI}" "${_esp}/EFI/BOOT/BOOTIA32.EFI"
    COMMAND ${CMAKE_COMMAND} -E copy "${BOOT_IMAGE_FILE}" "${_esp}${_launched}"
    DEPENDS "${IA32_LAUNCHER_EFI}" "${BOOT_IMAGE_FILE}"
    COMMENT "Filling the IA32 launcher's disk"
    VERBATIM)
  add_custom_target(ia32_compat_esp ALL DEPENDS "${_esp}/EFI/BOOT/BOOTIA32.EFI" "${_esp}${_launched}")
  add_dependencies(ia32_compat_esp ia32_launcher)

  add_boot_scenario(NAME ia32_compat TIMEOUT 120
    QEMU_ARGS ${_ovmf32_args} -drive file=fat:rw:${_esp},format=raw
    EXPECT efi=EL32 loader_id=0x21 "cmdline=${IA32_LAUNCHER_OPTIONS}"
    EXPECT_MATCH ${_high_memory} "entry_phys=${_below_4g}" "output=${_below_4g}" "page=${_below_4g}"
                 "cmdline_at=${_below_4g}"
    RUNNER_ARGS --expect-line "ia32 launcher: " --expect-line "entering its .compat entry")

  # A processor without long mode: the .compat entry gives EFI_UNSUPPORTED
  # back to its caller instead of starting.
  add_boot_scenario(NAME ia32_compat_no_long_mode TIMEOUT 90
    QEMU_ARGS ${_ovmf32_args} -cpu qemu32 -drive file=fat:rw:${_esp},format=raw
    RUNNER_ARGS --probe absent --end-when-met
      --expect-text "ia32 launcher: the image returned, status 0x80000003")
endif()

add_boot_scenario(NAME ia32_kernel TIMEOUT 120
  QEMU_ARGS ${_ovmf32_args} -kernel "${BOOT_IMAGE_FILE}" -initrd "${_ramdisk}"
            -append "console=ttyS0 road=ia32_kernel"
  EXPECT efi=EL32 "cmdline=console=ttyS0 road=ia32_kernel"
  EXPECT_MATCH ${_high_memory} "output=${_below_4g}" "initrd=0x[0-9a-f]*000,0x1000")

if(GRUB_MKRESCUE AND EXISTS /usr/lib/grub/i386-efi)
  add_grub_iso(NAME grub_ia32_handover PLATFORM i386-efi KERNEL_LINE "console=ttyS0 road=grub_ia32_handover"
               LOADER linuxefi INITRD initrdefi)
  add_boot_scenario(NAME grub_ia32_handover TIMEOUT 120
    QEMU_ARGS ${_ovmf32_args} -cdrom "${CMAKE_CURRENT_BINARY_DIR}/grub_ia32_handover.iso"
    EXPECT efi=EL32 loader_id=0x21
    EXPECT_MATCH "cmdline=.*console=ttyS0 road=grub_ia32_handover" ${_high_memory} "output=${_below_4g}"
                 "initrd=0x[0-9a-f]*000,0x1000")
endif()
