// The identity mapper, the boot table pool and the one-time set-up of the
// relocated image's page tables (see ident_map.h).
#include "boot/paging/ident_map.h"

#include "boot/arch/cpu.h"
#include "boot/coco/sev.h"
#include "boot/image/link_layout.h"
#include "boot/lib/cmdline.h"
#include "boot/lib/console.h"
#include "boot/lib/string.h"
#include "boot/paging/paging_levels.h"

// Non-zero initial values: initialised data, no pointers in them.
std::uint64_t phys_addr_mask = (std::uint64_t{1} << 52) - 1;
std::uint64_t table_flag_mask = ~std::uint64_t{0};

// Zero-initialised: cleared by the entry code before the set-up fills them.
ident_map_params boot_map_params;
table_page_pool boot_table_pool;
std::uint64_t* boot_top_table;

namespace {

constexpr int no_memory = -12;
constexpr int out_of_range = -22;  // beyond the physical-address width

// The 6 pages of the 4 GiB tables that the 32-bit entry builds at the start
// of boot_table_area: PML4, PDPT and four page directories.
constexpr std::uint64_t entry_table_bytes = 6 * page_size_4k;

constexpr std::uint64_t align_down(std::uint64_t value, std::uint64_t size) { return value & ~(size - 1); }
constexpr std::uint64_t min_u64(std::uint64_t a, std::uint64_t b) { return a < b ? a : b; }
// The next boundary of a power-of-two size above value.
constexpr std::uint64_t next_boundary(std::uint64_t value, std::uint64_t size) {
  return align_down(value, size) + size;
}

std::uint64_t address_of(const void* page) { return reinterpret_cast<std::uintptr_t>(page); }
std::uint64_t* table_at(std::uint64_t address) {
  return reinterpret_cast<std::uint64_t*>(static_cast<std::uintptr_t>(address));
}

void* new_table(ident_map_params* params) { return params->page_source(params->source_context); }

// Leaves of [start, end) in one page directory; never fails.
void map_pd_range(const ident_map_params* params, std::uint64_t* pd, std::uint64_t start, std::uint64_t end) {
  constexpr std::uint64_t kept = entry_present | entry_page_size | entry_global;
  for (std::uint64_t a = align_down(start, page_size_2m); a < end; a += page_size_2m) {
    std::uint64_t& entry = pd[(a >> 21) & 0x1ff];
    if (entry & kept) continue;
    entry = (a - params->address_offset) | params->large_page_flags;
  }
}

int map_pdpt_range(ident_map_params* params, std::uint64_t* pdpt, std::uint64_t start, std::uint64_t end) {
  for (std::uint64_t addr = start; addr < end;) {
    const std::uint64_t chunk_end = min_u64(next_boundary(addr, page_size_1g), end);
    std::uint64_t& slot = pdpt[(addr >> 30) & 0x1ff];
    const page_entry<table_level::pdpt> entry{slot};
    if (!entry.maps_large_page()) {
      const bool whole_1g = params->allow_1g_pages && addr % page_size_1g == 0 && chunk_end % page_size_1g == 0;
      if (entry.present()) {
        map_pd_range(params, entry.table(), addr, chunk_end);
      } else if (whole_1g) {
        slot = (addr - params->address_offset) | params->large_page_flags;
      } else {
        auto* pd = static_cast<std::uint64_t*>(new_table(params));
        if (!pd) return no_memory;
        map_pd_range(params, pd, addr, chunk_end);
        slot = address_of(pd) | params->table_flags;
      }
    }
    addr = chunk_end;
  }
  return 0;
}

// A PML4-level table of pml4_entries_per_table entries: with 4 levels, the
// one top-table entry that covers the range.
int map_pml4_range(ident_map_params* params, std::uint64_t* pml4, std::uint64_t start, std::uint64_t end) {
  for (std::uint64_t addr = start; addr < end;) {
    const std::uint64_t chunk_end = min_u64(next_boundary(addr, std::uint64_t{1} << 39), end);
    std::uint64_t& slot = pml4[(addr >> 39) & (pml4_entries_per_table - 1)];
    const page_entry<table_level::pml4> entry{slot};
    if (entry.present()) {
      if (const int r = map_pdpt_range(params, entry.table(), addr, chunk_end)) return r;
    } else {
      auto* pdpt = static_cast<std::uint64_t*>(new_table(params));
      if (!pdpt) return no_memory;
      if (const int r = map_pdpt_range(params, pdpt, addr, chunk_end)) return r;
      slot = address_of(pdpt) | params->table_flags | entry_upper_level_mark;
    }
    addr = chunk_end;
  }
  return 0;
}

// Maps [start, end) rounded out to 2 MiB into the boot tables, or halts.
void map_rounded_out(std::uint64_t start, std::uint64_t end) {
  const std::uint64_t from = align_down(start, page_size_2m);
  const std::uint64_t to = ((end - 1) | (page_size_2m - 1)) + 1;
  if (from >= to) return;
  if (kernel_ident_mapping_init(&boot_map_params, boot_top_table, from, to) != 0)
    halt_with_message(ident_map_failure_text);
}

}  // namespace

int kernel_ident_mapping_init(ident_map_params* params, std::uint64_t* top, std::uint64_t start,
                              std::uint64_t end) {
  // Physical addresses end below the encryption bit, or at 2^52.
  const std::uint64_t physical_limit = c_bit_mask != 0 ? c_bit_mask : std::uint64_t{1} << 52;
  if (end > physical_limit) return out_of_range;

  std::uint64_t addr = start + params->address_offset;
  const std::uint64_t stop = end + params->address_offset;

  if (params->table_flags == 0) params->table_flags = c_bit_mask | table_entry_flags;
  params->table_flags &= table_flag_mask;

  const std::uint64_t top_span = std::uint64_t{1} << top_level_shift;
  while (addr < stop) {
    const std::uint64_t chunk_end = min_u64(next_boundary(addr, top_span), stop);
    std::uint64_t& slot = top[(addr >> top_level_shift) & 0x1ff];
    if (!paging_5level) {
      if (const int r = map_pml4_range(params, &slot, addr, chunk_end)) return r;
    } else {
      const page_entry<table_level::pml5> entry{slot};
      if (entry.present()) {
        if (const int r = map_pml4_range(params, entry.table(), addr, chunk_end)) return r;
      } else {
        auto* pml4 = static_cast<std::uint64_t*>(new_table(params));
        if (!pml4) return no_memory;
        if (const int r = map_pml4_range(params, pml4, addr, chunk_end)) return r;
        slot = address_of(pml4) | params->table_flags | entry_upper_level_mark;
      }
    }
    addr = chunk_end;
  }
  return 0;
}

void* take_table_page(void* pool) {
  auto* p = static_cast<table_page_pool*>(pool);
  if (p->used >= p->size) return nullptr;
  const std::uint64_t page = p->base + p->used;
  p->used += page_size_4k;
  return table_at(page);
}

void add_identity_range(std::uint64_t start, std::uint64_t end) { map_rounded_out(start, end); }

void setup_identity_maps(boot_param_page* page) {
  // Filled at run time: the image holds no pointers in initialised data.
  boot_map_params = {};
  boot_map_params.page_source = take_table_page;
  boot_map_params.source_context = &boot_table_pool;
  boot_table_pool.used = 0;
  boot_map_params.large_page_flags = c_bit_mask | leaf_entry_flags;
  boot_map_params.table_flags = c_bit_mask | table_entry_flags;

  phys_addr_mask &= ~c_bit_mask;

  // The table in use: the CR3 table with 4 levels, its first child with 5.
  boot_top_table = table_at(arch::read_cr3() & phys_addr_mask & ~(page_size_4k - 1));
  std::uint64_t* in_use = boot_top_table;
  if (paging_5level) in_use = page_entry<table_level::pml5>{boot_top_table[0]}.table();

  const image_link_layout layout = link_layout();
  const bool keep_entry_tables = address_of(in_use) == layout.boot_table_area;
  if (keep_entry_tables) {
    // The entry code's 4 GiB tables stay in use and are extended.
    boot_table_pool.base = layout.boot_table_area + entry_table_bytes;
    boot_table_pool.size = boot_table_area_size - entry_table_bytes;
  } else {
    // A loader's own tables: start afresh; they go when CR3 is loaded below.
    boot_table_pool.base = layout.boot_table_area;
    boot_table_pool.size = boot_table_area_size;
  }
  BOOT_STRING_NAME(memset)(table_at(boot_table_pool.base), 0, boot_table_pool.size);
  if (!keep_entry_tables) boot_top_table = static_cast<std::uint64_t*>(take_table_page(&boot_table_pool));

  map_rounded_out(layout.head, layout.image_end);
  // Fresh tables go live as soon as they map the image, so that a fault on
  // the page, the command line or a chain node (which a loader's tables need
  // not map) is resolved in the tables in use.
  if (!keep_entry_tables) arch::write_cr3(address_of(boot_top_table));

  boot_param_ref = page;
  map_rounded_out(address_of(page), address_of(page) + sizeof(boot_param_page));

  const std::uint64_t cmdline = boot_cmdline_address();
  map_rounded_out(cmdline, cmdline + 0x800);

  const chain_walk_result chain = param_chain_walk(page->header.param_chain_head, [](const param_chain_node* node) {
    map_rounded_out(address_of(node), address_of(node) + sizeof(param_chain_node) + node->length);
    return true;
  });
  if (chain == chain_walk_result::bound_reached) halt_with_message(ident_map_failure_text);

  sev_map_and_verify_tables(boot_top_table);

  arch::write_cr3(address_of(boot_top_table));

  snp_enforce_feature_support();
}
