// Choice of the kernel's physical and virtual load addresses on the legacy roads.
#pragma once

#include <cstdint>

// May move *output (physical, 2 MiB aligned) and *virtual_base (from
// 0x1000000) to a random slot that holds needed_size bytes; keeps both under
// "nokaslr" or when no slot is found.
void randomise_load_addresses(const void* payload, std::uint64_t packed_size, std::uint64_t* output,
                              std::uint64_t needed_size, std::uint64_t* virtual_base);
