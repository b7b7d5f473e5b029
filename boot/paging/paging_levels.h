// The paging mode the kernel gets, decided once by the paging-level switch and
// read by the page-table code. Initialised data: they travel with the image's
// self-copy.
#pragma once

#include <cstdint>

extern "C" {
extern std::uint32_t paging_5level;           // 1 exactly when CR4.LA57 is on
extern std::uint32_t top_level_shift;         // 48 with 5 levels, 39 with 4
extern std::uint32_t pml4_entries_per_table;  // 512 with 5 levels, 1 with 4 (the PML4 is the top table)
}
