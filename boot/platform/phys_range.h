// phys_range: a range [start, start + size) of physical memory, shared by the
// SRAT scan and the load-address placement.
#pragma once

#include <cstddef>
#include <cstdint>

struct phys_range {
  std::uint64_t start;
  std::uint64_t size;
};
static_assert(sizeof(phys_range) == 16);
static_assert(offsetof(phys_range, size) == 8);
