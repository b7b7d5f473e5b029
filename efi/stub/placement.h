// The UEFI stub's choice of the kernel's place: the command-line options that
// turn off physical randomisation, the size of the kernel's allocation, the
// virtual base drawn from the seed's high half, the old-AMI-firmware rule, the
// seed's low half cleared when physical randomisation is off, and the random
// 2 MiB-aligned slot allocated from free conventional firmware memory. Sizes
// come in as arguments (the image passes its generated kernel constants).
#pragma once

#include <cstddef>
#include <cstdint>

#include "efi/stub/efi_types.h"

// EFI_MEMORY_DESCRIPTOR Attribute bit of hot-pluggable memory.
inline constexpr std::uint64_t EFI_MEMORY_HOT_PLUGGABLE = 0x100000;

// Alignment of the kernel's physical place and of its virtual base.
inline constexpr std::uint64_t stub_kernel_align = 0x200000;
// The lowest physical address handed to the slot allocation, and the virtual
// base without randomisation.
inline constexpr std::uint64_t stub_kernel_lowest = 0x1000000;
inline constexpr std::uint64_t stub_default_virtual_base = 0x1000000;
// The virtual base stays below this end, with the kernel's memory area.
inline constexpr std::uint64_t stub_virtual_end = 0x40000000;
// The firmware revision at or below which AMI firmware gets no physical
// randomisation (UEFI 2.0).
inline constexpr std::uint32_t stub_ami_last_revision = 0x20000;

// max(unpacked, min_area) rounded up to 2 MiB: the bytes allocated for the
// kernel.
constexpr std::uint64_t stub_needed_size(std::uint64_t unpacked, std::uint64_t min_area) {
  const std::uint64_t larger = unpacked > min_area ? unpacked : min_area;
  return (larger + stub_kernel_align - 1) & ~(stub_kernel_align - 1);
}
// The span the virtual base is drawn from.
constexpr std::uint64_t stub_virtual_range(std::uint64_t min_area) {
  return stub_virtual_end - stub_default_virtual_base - min_area;
}
// 0x1000000 + ((range * (seed >> 32)) >> 32), rounded down to 2 MiB.
constexpr std::uint64_t stub_virtual_base(std::uint64_t seed, std::uint64_t min_area) {
  const std::uint64_t offset = (stub_virtual_range(min_area) * (seed >> 32)) >> 32;
  return (stub_default_virtual_base + offset) & ~(stub_kernel_align - 1);
}

// One record of the blocker table: a NUL-terminated text padded with NULs.
struct kaslr_blocker_record {
  char text[14];
};
static_assert(sizeof(kaslr_blocker_record) == 14);
inline constexpr std::size_t kaslr_blocker_count = 3;
// "mem=", "memmap=", "hugepages=", in this order.
extern const kaslr_blocker_record kaslr_blocker_table[kaslr_blocker_count];

// The blocker table text that the scan found, or null. Zero at load.
extern const char* kaslr_blocker_option;

// The first blocker text, in table order, that occurs in the line at the
// line's start or right after white space; every occurrence of a text is
// examined, so one inside another word does not hide a later one at a word
// start. Null for a null line or when none counts. Pure.
const char* find_kaslr_blocker(const char* line);
// Runs find_kaslr_blocker over the command line at the address (none when 0)
// and stores the result in kaslr_blocker_option when one counts.
void scan_kaslr_blockers(std::uint64_t cmdline_address);

// Whether the firmware of firmware_system_table (layout as firmware_is_64bit
// says) is AMI's ("American Megatrends", the 40 bytes with their NUL) with a
// header revision of at most 0x20000.
bool firmware_is_old_ami();

// The seed with physical randomisation decided: its low 32 bits cleared (and
// a message printed) on old AMI firmware, with the level-7 message, else when
// kaslr_blocker_option is set, with the level-6 message naming the text;
// otherwise the seed unchanged.
std::uint64_t restrict_physical_seed(std::uint64_t seed);

// size bytes from the firmware's EFI_RNG_PROTOCOL (default algorithm) into
// buffer: LocateProtocol's failure, else GetRNG's status.
efi_status firmware_random_bytes(std::uint64_t size, void* buffer);

// Allocates ceil(size / 4 KiB) pages of the memory type at a 2^k-aligned
// (align, at least 4 KiB) place within [lowest, highest] of free conventional
// memory (not hot-pluggable, not soft-reserved while that is honoured),
// picking slot (total * random) >> 32 of all slots in map order (of the
// mirrored memory alone when it has slots). *address on success; the status
// of the map snapshot, EFI_OUT_OF_RESOURCES with no slot, or AllocatePages'
// refusal (no other slot tried). The private map copy is freed.
efi_status random_slot_allocate(std::uint64_t size, std::uint64_t align, std::uint64_t* address,
                                std::uint32_t random, std::uint32_t memory_type, std::uint64_t lowest,
                                std::uint64_t highest);
