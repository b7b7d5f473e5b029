// What address randomisation on the legacy roads may not overwrite and how
// far up it may go: the fixed table of ranges to avoid (the image with its
// working area, the RAM disk, the command line, the boot parameter page and
// up to four "memmap=" reservations) and the memory options of the command
// line ("memmap", "mem", "hugepagesz", "hugepages").
#pragma once

#include <cstdint>

#include "boot/platform/phys_range.h"

// Slots of avoid_ranges.
inline constexpr unsigned avoid_image = 0;    // [payload, output + working_area_size)
inline constexpr unsigned avoid_initrd = 1;
inline constexpr unsigned avoid_cmdline = 2;
inline constexpr unsigned avoid_param_page = 3;
inline constexpr unsigned avoid_memmap_first = 4;
inline constexpr unsigned memmap_region_slots = 4;
inline constexpr unsigned avoid_range_slots = avoid_memmap_first + memmap_region_slots;

// The longest command line that is avoided and scanned, without its NUL.
inline constexpr std::uint64_t cmdline_scan_limit = 0x7ff;

inline constexpr std::uint64_t memory_limit_4level = std::uint64_t{1} << 46;
inline constexpr std::uint64_t memory_limit_5level = std::uint64_t{1} << 52;

// Zero-initialised data, written once per boot by randomise_load_addresses.
extern phys_range avoid_ranges[avoid_range_slots];
extern std::uint32_t memmap_region_count;   // "memmap=" ranges stored in slots 4-7
extern std::uint8_t memmap_overflow;        // 1: a reservation could not be kept or read
extern std::uint64_t usable_memory_limit;   // exclusive; options only lower it
extern std::uint8_t hugepage_1g_selected;   // the last "hugepagesz" named 1 GiB pages
extern std::uint64_t hugepages_1g_to_keep;  // whole 1 GiB pages to leave out of the slots

// Slots 0-3 from the page at boot_param_ref: the image from the payload
// (input) to the end of the working area above output, the RAM disk, the
// command line (empty when its address is 0) and the page itself.
void fill_avoid_ranges(std::uint64_t input, std::uint64_t output);

// Reads the memory options from a boot-heap copy of the first 2047 bytes of
// the line; halts with "Failed to allocate space for tmp_cmdline" when the
// heap has no room for it.
void scan_memory_options(std::uint64_t line);

// One "memmap=" value, a comma list cut up in place: "nn" lowers the limit,
// "nn#ss", "nn$ss" and "nn!ss" reserve [ss, ss + nn), "nn@ss" is ignored. A
// reservation beyond the four slots, "exactmap" and an element that does not
// read as a size set memmap_overflow.
void parse_memmap_list(char* value);

#if defined(BOOT_HOST)
// Host tests: every global of this file back to zero.
void reset_avoid_ranges_for_tests();
#endif
