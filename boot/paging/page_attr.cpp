// Flag changes of single pages and the boot page-fault handler (see page_attr.h).
#include "boot/paging/page_attr.h"

#include "boot/arch/cpu.h"
#include "boot/coco/sev.h"
#include "boot/image/link_layout.h"
#include "boot/lib/console.h"
#include "boot/paging/exception_frame.h"
#include "boot/paging/ident_map.h"
#include "boot/paging/paging_levels.h"

namespace {

constexpr int no_memory = -12;
constexpr std::uint64_t cache_line_size = 64;

// Page-fault error code: the page was present, the access came from user
// mode, a reserved bit was set in an entry.
constexpr std::uint64_t fault_protection = 1u << 0;
constexpr std::uint64_t fault_user = 1u << 2;
constexpr std::uint64_t fault_reserved_bit = 1u << 3;

std::uint64_t address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The page-directory entry of address in the boot tables. They hold no
// 1 GiB leaves, so every PDPT entry on the way points to a page directory.
std::uint64_t& pd_entry_of(std::uint64_t address) {
  std::uint64_t* pml4 = boot_top_table;
  std::uint64_t pml4_index = (address >> 39) & 0x1ff;
  if (paging_5level) {
    pml4 = page_entry<table_level::pml5>{boot_top_table[(address >> 48) & 0x1ff]}.table();
    pml4_index = (address >> 39) & (pml4_entries_per_table - 1);
  }
  std::uint64_t* pdpt = page_entry<table_level::pml4>{pml4[pml4_index]}.table();
  std::uint64_t* pd = page_entry<table_level::pdpt>{pdpt[(address >> 30) & 0x1ff]}.table();
  return pd[(address >> 21) & 0x1ff];
}

void reload_boot_tables() { arch::write_cr3(address_of(boot_top_table)); }

}  // namespace

int change_page_flags(std::uint64_t address, std::uint64_t set, std::uint64_t clear) {
  // Touch the page first: if it is not mapped yet, the fault handler maps its
  // 2 MiB now, so the walk below finds a mapping.
  (void)*reinterpret_cast<volatile const std::uint64_t*>(static_cast<std::uintptr_t>(address));

  std::uint64_t& pd_slot = pd_entry_of(address);
  if (page_entry<table_level::pd>{pd_slot}.maps_large_page()) {
    auto* pt = static_cast<std::uint64_t*>(boot_map_params.page_source(boot_map_params.source_context));
    if (!pt) return no_memory;
    const std::uint64_t base = address & ~(page_size_2m - 1);
    const std::uint64_t small_flags = boot_map_params.large_page_flags & ~entry_page_size;
    for (unsigned i = 0; i < entries_per_table; ++i) pt[i] = (base + i * page_size_4k) | small_flags;
    pd_slot = address_of(pt) | boot_map_params.table_flags;
    reload_boot_tables();
  }

  std::uint64_t* pt = page_entry<table_level::pd>{pd_slot}.table();
  std::uint64_t& pt_slot = pt[(address >> 12) & 0x1ff];
  const std::uint64_t page = address & ~(page_size_4k - 1);

  if ((set | clear) & c_bit_mask) {
    arch::memory_fence();
    for (std::uint64_t line = page; line < page + page_size_4k; line += cache_line_size)
      arch::flush_cache_line(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(line)));
    if (clear) snp_page_assign_shared(page);
  }

  pt_slot = (pt_slot | set) & ~clear;

  if (set & c_bit_mask) snp_page_assign_private(page);

  reload_boot_tables();
  return 0;
}

int mark_page_unencrypted(std::uint64_t address) { return change_page_flags(address, 0, c_bit_mask); }
int mark_page_encrypted(std::uint64_t address) { return change_page_flags(address, c_bit_mask, 0); }
int mark_page_not_present(std::uint64_t address) { return change_page_flags(address, 0, entry_present); }

extern "C" void handle_boot_page_fault(saved_register_frame* frame, std::uint64_t error_code) {
  const std::uint64_t address = arch::read_cr2();
  const bool ghcb = on_ghcb_page(address);
  const std::uint64_t base = address & ~(page_size_2m - 1);

  if (error_code & (fault_protection | fault_user | fault_reserved_bit))
    report_page_fault("Unexpected page-fault:", error_code, address, frame->rip);
  // Once unmapped by the SEV code, the GHCB page must stay unmapped.
  if (ghcb) report_page_fault("Page-fault on GHCB page:", error_code, address, frame->rip);

  if (kernel_ident_mapping_init(&boot_map_params, boot_top_table, base, base + page_size_2m) != 0)
    halt_with_message(ident_map_failure_text);
}

void report_page_fault(const char* text, std::uint64_t error_code, std::uint64_t address, std::uint64_t rip) {
  console_put_string(text);
  console_put_string("\nError Code: ");
  console_put_hex(error_code);
  console_put_string("\nCR2: 0x");
  console_put_hex(address);
  console_put_string("\nRIP relative to _head: 0x");
  console_put_hex(rip - link_layout().head);
  console_put_string("\n");
  halt_with_message("Stopping.\n");
}
