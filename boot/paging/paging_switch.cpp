// The paging-level switch of the 64-bit entry: the paging globals, the choice
// of 4 or 5 levels, the trampoline search in conventional memory, and the
// switch itself through a copy of paging_switch_code in the trampoline.
#include "boot/paging/paging_switch.h"

#include "boot/arch/cpu.h"
#include "boot/coco/sev.h"
#include "boot/image/sections.h"
#include "boot/lib/cmdline.h"
#include "boot/lib/string.h"

#if defined(BOOT_HOST)
#include <stdexcept>
#endif

extern "C" {
BOOT_PERSISTENT std::uint32_t paging_5level = 0;
BOOT_PERSISTENT std::uint32_t top_level_shift = 39;
BOOT_PERSISTENT std::uint32_t pml4_entries_per_table = 1;

BOOT_PERSISTENT std::uint64_t trampoline_address = 0;
std::uint8_t trampoline_backup[trampoline_size];
boot_param_page switch_scratch_page;
}

#if defined(BOOT_HOST)
// The host build has no switch code. A stand-in block with the same layout
// (filler bytes where the code lies, the far jump's operand at 0x60 holding
// the return point 0x1d, the u16 patch offset at 0x66, zeros to 0xa0) lets
// tests check the copy and its patch.
asm(R"(
	.section .rodata.paging_switch_stand_in, "a"
	.globl paging_switch_code
	.globl switch_code_patch_offset
paging_switch_code:
	.fill 0x5f, 1, 0xcc
	.byte 0xea
	.long 0x1d
	.short 0x10
switch_code_patch_offset:
	.short 0x60
	.fill 0x38, 1, 0
	.previous
)");

namespace {
unsigned char* low_buffer;
std::size_t low_buffer_size;
}  // namespace

void set_switch_low_memory_for_tests(unsigned char* buffer, std::size_t size) {
  low_buffer = buffer;
  low_buffer_size = size;
}

unsigned char* switch_low_memory(std::uint64_t physical, std::size_t size) {
  if (low_buffer == nullptr || physical > low_buffer_size || size > low_buffer_size - physical)
    throw std::out_of_range("switch_low_memory: access outside the test's low memory");
  return low_buffer + physical;
}
#else
unsigned char* switch_low_memory(std::uint64_t physical, std::size_t) {
  // Hide the value from the compiler: a small constant address is memory
  // here, not a pointer it may reason about.
  asm("" : "+r"(physical));
  return reinterpret_cast<unsigned char*>(physical);
}
#endif

namespace {

// BIOS data area.
constexpr std::uint64_t bda_ebda_segment = 0x40e;
constexpr std::uint64_t bda_base_memory_kib = 0x413;
constexpr std::uint64_t lowest_base_memory = 0x20000;

constexpr std::uint64_t page_size = 0x1000;
constexpr std::uint64_t page_mask = ~(page_size - 1);

std::uint16_t read_low_u16(std::uint64_t physical) {
  const unsigned char* p = switch_low_memory(physical, 2);
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t loader_tag_word(const boot_param_page& page) {
  std::uint32_t tag;
  __builtin_memcpy(&tag, page.efi_handoff.loader_tag, sizeof(tag));
  return tag;
}

bool five_levels_wanted() {
  if (boot_find_option_word("no5lvl") > 0) return false;
  if (arch::cpuid(0, 0).eax < 7) return false;
  return (arch::cpuid(7, 0).ecx & cpuid7_ecx_la57) != 0;
}

const void* table_at(std::uint64_t entry_or_cr3) {
  return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(entry_or_cr3 & table_address_mask & ~c_bit_mask));
}

}  // namespace

void place_switch_code(unsigned char* code, std::uint32_t code_physical, std::size_t length) {
  BOOT_STRING_NAME(memcpy)(code, paging_switch_code, length);
  // The patch offset is read from the block itself: a copy of the code proper
  // alone does not hold it.
  std::uint16_t operand_at;
  __builtin_memcpy(&operand_at, paging_switch_code + paging_switch_patch_offset_at, sizeof(operand_at));
  std::uint32_t operand;
  __builtin_memcpy(&operand, code + operand_at, sizeof(operand));
  operand += code_physical;
  __builtin_memcpy(code + operand_at, &operand, sizeof(operand));
}

std::uint64_t trampoline_search_top(const boot_param_page& page) {
  const std::uint32_t tag = loader_tag_word(page);
  if (tag == efi_loader_tag_32 || tag == efi_loader_tag_64) return trampoline_default_top;

  std::uint64_t base = std::uint64_t{read_low_u16(bda_base_memory_kib)} * 1024;
  if (base < lowest_base_memory || base > trampoline_default_top) base = trampoline_default_top;
  const std::uint64_t ebda = std::uint64_t{read_low_u16(bda_ebda_segment)} * 16;
  const std::uint64_t top = (ebda > lowest_base_memory && ebda < base) ? ebda : base;
  return top & page_mask;
}

std::uint64_t find_trampoline_address(const boot_param_page& page, std::uint64_t top, trampoline_filter avoid) {
  for (std::uint32_t i = e820_valid_count(page); i-- > 0;) {
    const e820_record& record = page.e820_records[i];
    if (record.base >= top || record.type != static_cast<std::uint32_t>(e820_type::usable)) continue;
    const std::uint64_t end = record.length < top - record.base ? record.base + record.length : top;
    // A range that ends below 8 KiB wraps here; it still ends the search.
    const std::uint64_t candidate = (end & page_mask) - trampoline_size;
    if (candidate < record.base) continue;
    if (avoid != nullptr && candidate <= top && avoid(candidate, candidate + trampoline_size)) continue;
    return candidate <= top ? candidate : top - trampoline_size;
  }
  return top - trampoline_size;
}

namespace {

// Levels: 5 PML5, 4 PML4, 3 PDPT, 2 PD, 1 page table (only its own page counts).
bool tree_overlaps(const std::uint64_t* table, unsigned level, std::uint64_t start, std::uint64_t end) {
  const auto at = reinterpret_cast<std::uintptr_t>(table);
  if (at < end && start < at + page_size) return true;
  if (level == 1) return false;
  for (unsigned i = 0; i < 512; ++i) {
    const std::uint64_t entry = table[i];
    if (!(entry & 1)) continue;
    if (level <= 3 && (entry & 0x80)) continue;  // a 1 GiB or 2 MiB page
    if (tree_overlaps(static_cast<const std::uint64_t*>(table_at(entry)), level - 1, start, end)) return true;
  }
  return false;
}

}  // namespace

bool overlaps_tables_in_use(std::uint64_t start, std::uint64_t end) {
  const auto* top = static_cast<const std::uint64_t*>(table_at(arch::read_cr3()));
  if (top == nullptr) return false;
  return tree_overlaps(top, (arch::read_cr4() & cr4_la57) ? 5 : 4, start, end);
}

void switch_paging_levels(boot_param_page* page, void* top_page) {
  // Clean first: the command line's address and the E820 table are read from the page.
  clean_stale_param_page(page, &switch_scratch_page);
  boot_param_ref = page;

  const bool five_levels = five_levels_wanted();
  if (five_levels) {
    paging_5level = 1;
    top_level_shift = 48;
    pml4_entries_per_table = 512;
  }
  if (((arch::read_cr4() & cr4_la57) != 0) == five_levels) return;

  const std::uint64_t trampoline =
      find_trampoline_address(*page, trampoline_search_top(*page), overlaps_tables_in_use);
  trampoline_address = trampoline;
  unsigned char* area = switch_low_memory(trampoline, trampoline_size);
  BOOT_STRING_NAME(memcpy)(trampoline_backup, area, trampoline_size);
  BOOT_STRING_NAME(memset)(area, 0, trampoline_size);

  unsigned char* code = area + trampoline_code_offset;
  place_switch_code(code, static_cast<std::uint32_t>(trampoline + trampoline_code_offset));

  // Page 0: the new top-level table. Either way every address below 2^48
  // keeps its mapping.
  auto* new_top = reinterpret_cast<std::uint64_t*>(area);
  const std::uint64_t cr3 = arch::read_cr3();
  if (five_levels) {
    // The PML4 in use becomes the only child.
    new_top[0] = (cr3 & ~std::uint64_t{page_size - 1}) | new_top_entry_flags;
  } else {
    // The PML4 that entry 0 of the PML5 in use points to.
    const auto* old_top = static_cast<const std::uint64_t*>(table_at(cr3));
    BOOT_STRING_NAME(memcpy)(new_top, table_at(old_top[0]), page_size);
  }

  arch::call_paging_switch(code, static_cast<std::uint32_t>(trampoline));

  // Off the borrowed page before it is given back.
  BOOT_STRING_NAME(memcpy)(top_page, area, page_size);
  arch::write_cr3(reinterpret_cast<std::uint64_t>(top_page));
  BOOT_STRING_NAME(memcpy)(area, trampoline_backup, trampoline_size);
}
