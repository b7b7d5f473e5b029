// ACPI before the kernel runs: the RSDP for the kernel (rsdp_location of the
// boot parameter page) and the memory ranges of the SRAT that are not
// hot-pluggable, which the load-address placement keeps to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "boot/platform/efi_tables.h"
#include "boot/platform/phys_range.h"

// Configuration-table GUIDs of the RSDP.
// {8868e871-e4f1-11d3-bc22-0080c73c8881}
inline constexpr efi_guid_halves EFI_ACPI_20_TABLE_GUID =
    efi_guid_from_parts(0x8868e871, 0xe4f1, 0x11d3, 0xbc22, 0x0080c73c8881);
// {eb9d2d30-2d88-11d3-9a16-0090273fc14d}
inline constexpr efi_guid_halves ACPI_TABLE_GUID =
    efi_guid_from_parts(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a16, 0x0090273fc14d);

// The RSDP's physical address, or 0 when there is none: the page's
// rsdp_location when a loader set it; on a UEFI hand-over page the ACPI 2.0,
// then the ACPI 1.0 configuration table; else the first valid RSDP at a
// 16-byte step in the EBDA's first KiB (segment word above 0x40) or in
// [0xe0000, 0x100000). Halts when the page announces UEFI firmware without a
// system table or without a configuration-table array. Reads the page through
// boot_param_ref.
std::uint64_t acpi_rsdp_find();

inline constexpr std::size_t srat_fixed_range_slots = 2048;

// Non-hot-pluggable memory ranges of the SRAT in table order; the first
// srat_fixed_range_count of them are valid. Zero-initialised data.
extern phys_range srat_fixed_ranges[srat_fixed_range_slots];
// Set by the placement from srat_fixed_ranges_collect.
extern std::uint32_t srat_fixed_range_count;

// Fills srat_fixed_ranges from the SRAT that the RSDP leads to ("acpi_rsdp="
// or the page's rsdp_location; XSDT from revision 2, or the RSDT under
// "acpi=rsdt") and returns how many it stored. 0 means no restriction: under
// "acpi=off", without RSDP or SRAT, for a malformed table, and when the SRAT
// holds 2048 fixed ranges or more.
int srat_fixed_ranges_collect();

// Conventional memory (the BIOS data area, the EBDA and the BIOS area below
// 1 MiB) at a physical address. The image reaches it through the identity map;
// host tests point it at a buffer of their own, and an access outside the
// buffer fails the test.
const unsigned char* acpi_low_memory(std::uint64_t physical, std::size_t size);
#if defined(BOOT_HOST)
void set_acpi_low_memory_for_tests(const unsigned char* buffer, std::size_t size);
#endif
