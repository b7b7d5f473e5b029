// The ACPI RSDP for the kernel (rsdp_location of the boot parameter page).
#pragma once

#include <cstdint>

// The loader's rsdp_location when set, else the RSDP found in the EBDA's first
// KiB or in [0xe0000, 0x100000); 0 when there is none.
std::uint64_t acpi_rsdp_find();

// The first RSDP in [base, base + size) at a 16-byte step: signature, the
// 20-byte checksum and, from revision 2 on, the 36-byte one. 0 when none.
std::uint64_t rsdp_scan(std::uintptr_t base, std::uint64_t size);
