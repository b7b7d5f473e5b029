// The reference to the page in use and the cleaning of a stale page.
#include "boot/image/boot_param_page.h"

#include "boot/lib/string.h"

extern "C" {
boot_param_page* boot_param_ref;
}

const param_range preserved_param_ranges[preserved_param_range_count] = {
    {0x000, 0x40},  // screen_record
    {0x040, 0x14},
    {0x058, 8},
    {0x060, 0x10},  // bios_e980_info
    {0x080, 0x10},
    {0x090, 0x10},
    {0x0a0, 0x10},
    {0x0b0, 0x10},
    {0x1c0, 0x20},  // efi_handoff_record
    {0x1e0, 4},     // e801_memory_kib
    {0x1e4, 4},     // entry_scratch
    {0x1e8, 1},     // e820_count
    {0x1e9, 1},     // disk_info_count
    {0x1ea, 1},     // mbr_signature_count
    {0x290, 0x40},  // mbr_disk_signatures
    {0x1ec, 1},     // secure_boot_status
    {0x1f1, 0x7b},  // boot_header
    {0x2d0, 0xa00}, // e820_records
    {0xd00, 0x1ec}, // disk_info_records
    {0x13c, 4},     // cc_blob_location
};

bool clean_stale_param_page(boot_param_page* page, boot_param_page* scratch) {
  if (page->stale_copy_marker == 0) return false;
  auto* from = reinterpret_cast<unsigned char*>(page);
  auto* to = reinterpret_cast<unsigned char*>(scratch);
  BOOT_STRING_NAME(memset)(to, 0, sizeof(boot_param_page));
  for (const param_range& r : preserved_param_ranges)
    BOOT_STRING_NAME(memcpy)(to + r.offset, from + r.offset, r.length);
  BOOT_STRING_NAME(memcpy)(from, to, sizeof(boot_param_page));
  return true;
}
