// The paging mode the kernel is entered in on the UEFI road: 5-level paging
// when the processor has LA57 and "no5lvl" was not given, else 4-level. While
// boot services run, efi_setup_5level_paging takes 8 KiB below 4 GiB and
// places a copy of the switch code there; after the firmware is left,
// switch_level_before_entry switches when the mode differs.
#pragma once

#include <cstdint>

#include "boot/arch/cpu.h"
#include "efi/stub/efi_types.h"

// The area: the switch code, 0x90 up to the next page, then the page for a
// new top-level table. 0 when none was prepared. Zero-initialised.
extern std::uint64_t level_switch_page;

inline constexpr std::uint64_t level_switch_area_size = 0x2000;
inline constexpr std::uint64_t level_switch_table_offset = 0x1000;
inline constexpr std::uint8_t level_switch_fill = 0x90;

// Null, 32-bit code (0x08) and 64-bit code (0x10): the selectors of the
// switch code. Loaded with limit 0x17.
extern const std::uint64_t level_switch_gdt[3];

// EFI_SUCCESS with nothing prepared on 32-bit firmware or a processor without
// LA57; else the area is allocated and prepared (its status on failure).
efi_status efi_setup_5level_paging();

// Gives a prepared area back (a boot that fails before the kernel's entry).
void release_level_switch_page();

// Switches to the wanted mode when it differs and an area was prepared.
// Boot services are gone and interrupts are off.
void switch_level_before_entry();
