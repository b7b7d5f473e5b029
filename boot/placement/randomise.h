// Choice of the kernel's physical and virtual load addresses on the legacy roads.
#pragma once

#include <cstdint>

// Virtual bases are link base + k * 2 MiB with base + needed at most 1 GiB.
inline constexpr std::uint64_t virtual_window_start = 0x1000000;
inline constexpr std::uint64_t virtual_window_end = 0x40000000;

// Virtual bases that leave room for needed_size below 1 GiB; 0 when none does.
constexpr std::uint64_t virtual_slot_count(std::uint64_t needed_size) {
  const std::uint64_t room = virtual_window_end - virtual_window_start;
  return needed_size > room ? 0 : (room - needed_size) / 0x200000 + 1;
}

// Unless "nokaslr" is on the command line: marks the page's load flags as
// randomised, moves *output (physical, 2 MiB aligned) to a random 2 MiB slot
// of usable memory that holds needed_size bytes outside every range still in
// use or reserved, and *virtual_base (preset to 0x1000000) to a random base in
// the 1 GiB kernel window. When no physical slot is found it warns and keeps
// *output. payload is the payload's address in the running image (the
// image's remaining extent starts there); packed_size is not used.
void randomise_load_addresses(const void* payload, std::uint64_t packed_size, std::uint64_t* output,
                              std::uint64_t needed_size, std::uint64_t* virtual_base);
