// The RAM-disk step as firmware that offers no RAM disk answers it: no media
// device path, no "initrd=" files. Replaced when the RAM-disk routes arrive.
#include "efi/stub/initrd.h"

efi_status fetch_initial_ramdisk(std::uint64_t, std::uint64_t, std::uint64_t, initrd_record**) {
  return EFI_SUCCESS;
}
