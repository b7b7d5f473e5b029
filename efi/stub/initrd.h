// The initial RAM disk of the UEFI road: loaded from the LoadFile2 media
// device path or from the files that "initrd=" names, published as a
// configuration table and handed to the kernel in the boot parameter page.
#pragma once

#include <cstdint>

#include "efi/stub/efi_types.h"

// The configuration table of a loaded RAM disk.
struct initrd_record {
  std::uint64_t address;
  std::uint64_t length;
};
static_assert(sizeof(initrd_record) == 16);

// Loads the RAM disk, installs its record and stores the record's address in
// *record. EFI_SUCCESS also when there is none; *record is then not written.
efi_status fetch_initial_ramdisk(std::uint64_t loaded_image, std::uint64_t soft_limit, std::uint64_t hard_limit,
                                 initrd_record** record);
