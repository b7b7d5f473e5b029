// The probe's own page tables, built in its bss from a small pool: 2 MiB
// pages, 4-level or 5-level to match the paging mode it was entered in. The
// extra range (the RAM disk, wherever it lies) is mapped last, so that a pool
// too small for it leaves the rest usable.
#include "tests/probe/probe.h"

namespace {

constexpr std::uint64_t page_2m = 0x200000;
constexpr std::uint64_t present_writable = 0x003;
constexpr std::uint64_t large_page = 0x080;
constexpr std::uint64_t address_mask = 0x000ffffffffff000;
constexpr unsigned pool_pages = 16;
// Identity maps reach no further than the lower half of a 4-level address space.
constexpr std::uint64_t identity_limit = std::uint64_t{1} << 47;

struct alignas(4096) table {
  std::uint64_t entry[512];
};

table pool[pool_pages];
unsigned pool_used;

table* new_table() {
  if (pool_used == pool_pages) return nullptr;
  return &pool[pool_used++];
}

// Maps the 2 MiB page at virt onto phys; false when the pool is empty.
bool map_2m(table* top, int levels, std::uint64_t virt, std::uint64_t phys) {
  table* t = top;
  for (int level = levels; level > 2; --level) {
    std::uint64_t& e = t->entry[(virt >> (12 + 9 * (level - 1))) & 511];
    if (!(e & 1)) {
      table* next = new_table();
      if (!next) return false;
      e = reinterpret_cast<std::uint64_t>(next) | present_writable;
    }
    t = reinterpret_cast<table*>(e & address_mask);
  }
  t->entry[(virt >> 21) & 511] = phys | present_writable | large_page;
  return true;
}

// Identity maps the 2 MiB pages that [start, start + bytes) touches.
bool map_identity(table* top, int levels, std::uint64_t start, std::uint64_t bytes) {
  if (bytes == 0) return true;
  if (start >= identity_limit || bytes > identity_limit - start) return false;
  for (std::uint64_t a = start & ~(page_2m - 1); a < start + bytes; a += page_2m)
    if (!map_2m(top, levels, a, a)) return false;
  return true;
}

}  // namespace

probe_tables build_probe_page_tables(bool five_level, std::uint64_t phys_base, std::uint64_t size,
                                     std::uint64_t virtual_base, std::uint64_t extra_start,
                                     std::uint64_t extra_bytes) {
  const int levels = five_level ? 5 : 4;
  table* top = new_table();
  if (!top) return {};
  const std::uint64_t span = (size + page_2m - 1) & ~(page_2m - 1);
  if (!map_identity(top, levels, 0, probe_mapped_end)) return {};
  for (std::uint64_t off = 0; off < span; off += page_2m) {
    if (!map_2m(top, levels, phys_base + off, phys_base + off)) return {};
    if (!map_2m(top, levels, virtual_base + off, phys_base + off)) return {};
  }
  return {reinterpret_cast<std::uint64_t>(top), map_identity(top, levels, extra_start, extra_bytes)};
}
