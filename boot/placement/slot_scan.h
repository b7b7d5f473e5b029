// The slot scan of address randomisation on the legacy roads: the firmware's
// memory map (the EFI map of a UEFI hand-over page, else the E820 table),
// clipped to the SRAT's fixed ranges, the minimum address and
// usable_memory_limit, cut around the ranges to avoid and the chain of boot
// data, with whole 1 GiB pages left free on request, into runs of 2 MiB slots
// that each hold the needed size; and the pick of one slot from those runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "boot/platform/phys_range.h"

inline constexpr std::uint64_t slot_size = 0x200000;  // size and alignment of a slot
inline constexpr std::uint32_t slot_run_slots = 100;

// Slot i of a run is base + i * slot_size, for i < slots; each one leaves
// room for the needed size below the end of the range it came from.
struct slot_run {
  std::uint64_t base;
  std::uint64_t slots;
};

// Zero-initialised data, filled once per boot.
extern slot_run slot_run_table[slot_run_slots];
extern std::uint32_t slot_run_count;
extern std::uint64_t slot_total;

// UEFI's EFI_MEMORY_DESCRIPTOR; a map's descriptors lie descriptor_size bytes
// apart, which may be more than this record.
struct efi_memory_descriptor {
  std::uint32_t Type;
  std::uint32_t Pad;
  std::uint64_t PhysicalStart;
  std::uint64_t VirtualStart;
  std::uint64_t NumberOfPages;  // 4 KiB pages
  std::uint64_t Attribute;
};
static_assert(sizeof(efi_memory_descriptor) == 40);
static_assert(offsetof(efi_memory_descriptor, PhysicalStart) == 8);
static_assert(offsetof(efi_memory_descriptor, NumberOfPages) == 24);
static_assert(offsetof(efi_memory_descriptor, Attribute) == 32);

inline constexpr std::uint32_t efi_conventional_memory = 7;   // EfiConventionalMemory
inline constexpr std::uint32_t efi_unaccepted_memory = 15;    // EfiUnacceptedMemoryType
inline constexpr std::uint64_t efi_memory_more_reliable = std::uint64_t{1} << 16;  // EFI_MEMORY_MORE_RELIABLE
inline constexpr std::uint64_t efi_memory_sp = std::uint64_t{1} << 18;             // EFI_MEMORY_SP
inline constexpr std::uint64_t efi_page_size = 0x1000;

// The lowest output address considered: min(output, 512 MiB), in slots.
std::uint64_t lowest_slot_address(std::uint64_t output);

// Scans the memory map of the page at boot_param_ref into the run table.
// The EFI map is used when the page carries one with descriptors of at least
// 40 bytes; otherwise the E820 table.
void scan_memory_map(std::uint64_t minimum, std::uint64_t needed);

// One usable range through the SRAT clipping; true once the run table is full.
bool scan_usable_region(phys_range range, std::uint64_t minimum, std::uint64_t needed);
// Clips [start, start + size) to minimum and usable_memory_limit and records
// the parts between the ranges to avoid.
void carve_region_slots(std::uint64_t start, std::uint64_t size, std::uint64_t minimum, std::uint64_t needed);
// Leaves hugepages_1g_to_keep whole 1 GiB pages out, then stores the rest.
void record_region_slots(phys_range range, std::uint64_t needed);
// Appends the run of range (2 MiB aligned, at least needed bytes) unless the table is full.
void store_slot_run(phys_range range, std::uint64_t needed);
// The range to avoid with the lowest start that overlaps [cur, end): the
// avoid_ranges slots, the chain nodes and the blocks of chain_indirect nodes.
// False when none does. The chain walk is bounded by param_chain_walk.
bool lowest_avoided_overlap(std::uint64_t cur, std::uint64_t end, phys_range* overlap);

// Slot number k (k < slot_total) of the run table in run order.
std::uint64_t slot_address(std::uint64_t k);

#if defined(BOOT_HOST)
// Host tests: the run table empty again.
void reset_slot_scan_for_tests();
#endif
