// The identity page tables of the relocated image: the generic mapper that
// adds a physical range to a 4- or 5-level tree in 2 MiB pages, the pool of
// table pages inside the image, the boot instance of the mapper, and the
// one-time set-up that gives the image tables of its own.
#pragma once

#include <cstdint>

#include "boot/image/boot_param_page.h"

// Page-table entry bits (x86-64 paging).
inline constexpr std::uint64_t entry_present = 0x001;
inline constexpr std::uint64_t entry_writable = 0x002;
inline constexpr std::uint64_t entry_accessed = 0x020;
inline constexpr std::uint64_t entry_dirty = 0x040;
inline constexpr std::uint64_t entry_page_size = 0x080;  // a leaf in a PD or PDPT entry
inline constexpr std::uint64_t entry_global = 0x100;
// Ignored by the processor in PML5 and PML4 entries; set in the ones made here.
inline constexpr std::uint64_t entry_upper_level_mark = std::uint64_t{1} << 58;

// An entry that points to a lower table, and a 2 MiB or 1 GiB leaf.
inline constexpr std::uint64_t table_entry_flags = entry_present | entry_writable | entry_accessed | entry_dirty;
inline constexpr std::uint64_t leaf_entry_flags = table_entry_flags | entry_page_size | entry_global;
static_assert(table_entry_flags == 0x63 && leaf_entry_flags == 0x1e3);

inline constexpr std::uint64_t page_size_4k = 0x1000;
inline constexpr std::uint64_t page_size_2m = 0x200000;
inline constexpr std::uint64_t page_size_1g = 0x40000000;
inline constexpr unsigned entries_per_table = 512;

enum class table_level { pt = 1, pd = 2, pdpt = 3, pml4 = 4, pml5 = 5 };

extern "C" {
// The bits of an entry that hold a physical address: 2^52 - 1, without the
// memory-encryption bit once the set-up has run.
extern std::uint64_t phys_addr_mask;
// ANDed into the table flags by the mapper.
extern std::uint64_t table_flag_mask;
}

// One entry of a table at a given level, over its raw value.
template <table_level L>
struct page_entry {
  std::uint64_t raw;

  bool present() const { return raw & entry_present; }
  // A 2 MiB or 1 GiB leaf; bit 7 means something else (PAT) in a page table,
  // and must be zero in PML4 and PML5 entries.
  bool maps_large_page() const {
    if constexpr (L == table_level::pd || L == table_level::pdpt)
      return raw & entry_page_size;
    else
      return false;
  }
  // The physical address in the entry; for a non-leaf entry above the page
  // table, the lower table (identity map: the address is the pointer).
  std::uint64_t address() const { return raw & phys_addr_mask & ~(page_size_4k - 1); }
  std::uint64_t* table() const
    requires(L != table_level::pt)
  {
    return reinterpret_cast<std::uint64_t*>(static_cast<std::uintptr_t>(address()));
  }
};

// Parameters of the mapper; the field order is fixed.
struct ident_map_params {
  // A zeroed 4 KiB table page, or null when none is left.
  void* (*page_source)(void* source_context);
  // Takes a page back; never set and never called here.
  void (*page_sink)(void* page, void* source_context);
  void* source_context;
  std::uint64_t large_page_flags;  // flags of every 2 MiB and 1 GiB leaf
  std::uint64_t address_offset;    // virtual = physical + offset; 0 for the identity map
  std::uint8_t allow_1g_pages;
  std::uint64_t table_flags;       // flags of every entry that points to a table; 0: the default
};

// Table pages handed out in address order and never returned.
struct table_page_pool {
  std::uint64_t base;  // address of the first page
  std::uint64_t size;  // bytes in the pool
  std::uint64_t used;  // bytes handed out
};

extern "C" {
// The boot instance, set once by setup_identity_maps and used until the
// kernel is entered (page faults, page attributes, SEV ranges).
extern ident_map_params boot_map_params;
extern table_page_pool boot_table_pool;
extern std::uint64_t* boot_top_table;  // PML5 with 5-level paging, else PML4
}

// The one fatal text of every failed identity mapping.
inline constexpr char ident_map_failure_text[] = "Error: kernel_ident_mapping_init() failed\n";

// Maps every 2 MiB page that overlaps [start, end) (physical addresses) into
// the tree under top, adding only: existing leaves, tables and split 2 MiB
// pages stay as they are. Stores the effective table flags into params.
// 0, -12 when the page source ran dry (what was written so far stays), or
// -22 when the range reaches beyond the physical-address width.
int kernel_ident_mapping_init(ident_map_params* params, std::uint64_t* top, std::uint64_t start,
                              std::uint64_t end);

// Page source over a table_page_pool: the next page, or null when it is used up.
void* take_table_page(void* pool);

// Maps [start, end) rounded out to 2 MiB into the boot tables; halts on failure.
void add_identity_range(std::uint64_t start, std::uint64_t end);

// Gives the image identity tables of its own and loads them: keeps and
// extends the entry code's 4 GiB tables when they are in use, else starts a
// fresh top table; maps the image, the page, the command line and every chain
// node, and lets the SEV code add its tables. Halts on failure. Runs once.
//
// With a fresh top table the tables become active only when CR3 is loaded at
// the end: until then the loader's tables must map the page, the command line
// and the chain nodes (the 64-bit entry's condition), since a fault on them
// would be mapped into the tables that are not in use yet.
void setup_identity_maps(boot_param_page* page);
