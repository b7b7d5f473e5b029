// The paging-level switch of the UEFI road (see paging_level.h). The switch
// itself is the legacy roads' switch code, copied below 4 GiB.
#include "efi/stub/paging_level.h"

#include "boot/lib/string.h"
#include "boot/paging/paging_switch.h"
#include "efi/stub/address.h"
#include "efi/stub/firmware.h"
#include "efi/stub/memory.h"
#include "efi/stub/options.h"

std::uint64_t level_switch_page;

constexpr std::uint64_t level_switch_gdt[3] = {
    0,
    0x00cf9b000000ffff,  // 32-bit code, base 0, limit 4 GiB
    0x00af9b000000ffff,  // 64-bit code
};

namespace {

constexpr std::uint64_t cr4_pcide = 1u << 17;
constexpr std::uint64_t page_bytes = 0x1000;
constexpr std::uint64_t below_4gib = 0xffffffff;

using efi_address::at;

}  // namespace

efi_status efi_setup_5level_paging() {
  if (!firmware_is_64bit) return EFI_SUCCESS;
  if (arch::cpuid(0, 0).eax < 7 || !(arch::cpuid(7, 0).ecx & cpuid7_ecx_la57)) return EFI_SUCCESS;

  std::uint64_t area = 0;
  const efi_status status = allocate_pages_below(level_switch_area_size, &area, below_4gib);
  if (status != EFI_SUCCESS) return status;

  auto* code = at<unsigned char>(area);
  place_switch_code(code, static_cast<std::uint32_t>(area), paging_switch_code_length);
  level_switch_page = area;
  BOOT_STRING_NAME(memset)(code + paging_switch_code_length, level_switch_fill,
                           page_bytes - paging_switch_code_length);
  make_range_executable(area, page_bytes);
  return EFI_SUCCESS;
}

void release_level_switch_page() {
  if (level_switch_page == 0) return;
  free_pages_sized(level_switch_area_size, level_switch_page);
  level_switch_page = 0;
}

void switch_level_before_entry() {
  const bool five_now = (arch::read_cr4() & cr4_la57) != 0;
  const bool five_wanted = stub_options.no5lvl == 0;
  if (five_now == five_wanted || level_switch_page == 0) return;

  auto* table_page = at<std::uint64_t>(level_switch_page + level_switch_table_offset);
  const std::uint64_t cr3 = arch::read_cr3();
  std::uint64_t new_top;
  if (five_wanted) {
    // The firmware's PML4 becomes the only child of a new PML5.
    BOOT_STRING_NAME(memset)(table_page, 0, page_bytes);
    table_page[0] = (cr3 & ~(page_bytes - 1)) | new_top_entry_flags;
    new_top = level_switch_page + level_switch_table_offset;
  } else {
    // The PML4 under PML5 entry 0, copied below 4 GiB when it lies above.
    new_top = at<const std::uint64_t>(cr3 & table_address_mask)[0] & table_address_mask;
    if (new_top > below_4gib) {
      BOOT_STRING_NAME(memcpy)(table_page, at<const void>(new_top), page_bytes);
      new_top = level_switch_page + level_switch_table_offset;
    }
  }

  // Paging cannot be turned off with process-context identifiers on.
  const std::uint64_t cr4 = arch::read_cr4();
  if (cr4 & cr4_pcide) arch::write_cr4(cr4 & ~cr4_pcide);

  const arch::descriptor_pointer gdt{sizeof(level_switch_gdt) - 1,
                                     reinterpret_cast<std::uintptr_t>(level_switch_gdt)};
  arch::load_gdt(gdt);
  arch::call_paging_switch(at<const void>(level_switch_page), static_cast<std::uint32_t>(new_top));
}
