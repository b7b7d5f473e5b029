// Declarations shared by the probe kernel's parts: its link layout symbols,
// the relocated fields it inspects, the serial report, its page tables and its
// RSDP search.
// The probe's code is position-independent except virtual_check.cpp, which is
// built as kernel code and runs only through the relocated virtual mapping.
#pragma once

#include <cstdint>

#include "tests/probe/probe_layout.h"

#pragma GCC visibility push(hidden)

inline constexpr std::uint64_t probe_magic = PROBE_MAGIC;

// Failure bits of probe_virtual_check.
inline constexpr std::uint32_t virtual_check_rip = 1;    // not running inside the virtual range
inline constexpr std::uint32_t virtual_check_magic = 2;  // relocated pointer reads the wrong value
inline constexpr std::uint32_t virtual_check_table = 4;  // absolute-indexed table reads wrong

extern "C" {
// Link layout (probe.ld): the first byte of the kernel and the end of its bss.
extern char probe_image_start[];
extern char probe_image_end[];

// Relocated fields (entry.S): one per relocation list.
std::uint64_t probe_reloc_field_a();          // returns a sign-extended 32-bit absolute address
extern const std::int32_t probe_reloc_field_b;  // PC-relative to probe_fixed_anchor
extern const std::uint64_t probe_reloc_field_c; // 64-bit absolute address
extern const std::uint64_t probe_reloc_target;  // what fields a and c point to; holds probe_magic

// Kernel code reached through its relocated 64-bit address (virtual_check.cpp).
std::uint32_t probe_virtual_check(std::uint64_t virtual_base, std::uint64_t size);
using virtual_check_fn = std::uint32_t (*)(std::uint64_t virtual_base, std::uint64_t size);
extern const virtual_check_fn probe_virtual_entry;

[[noreturn]] void probe_main(std::uint64_t page_address, std::uint64_t entry_phys, std::uint64_t entry_flags,
                             std::uint64_t entry_tsc);
}

// Serial report on COM1 (report.cpp).
namespace report {
void init();
void put(const char* text);
void put_char(char c);
void put_hex(std::uint64_t value);
void put_signed_hex(std::int64_t value);
void put_decimal(std::uint64_t value);
void key_hex(const char* key, std::uint64_t value);  // key=0x..., newline
[[noreturn]] void exit_qemu(std::uint32_t code);
}  // namespace report

// The probe's own page tables (page_tables.cpp): the first 4 GiB identity
// mapped, the probe's physical range identity mapped, and its virtual range
// mapped onto its physical base, all with 2 MiB pages. Returns the value for
// CR3, or 0 when the table pool ran out.
std::uint64_t build_probe_page_tables(bool five_level, std::uint64_t phys_base, std::uint64_t size,
                                      std::uint64_t virtual_base);

// The probe's own search for the ACPI RSDP (rsdp_search.cpp), on its own
// page tables: the EFI configuration tables that the hand-off record and the
// chain from chain_head name, then the BIOS areas. 0 when none is found.
struct efi_handoff_record;
std::uint64_t probe_find_rsdp(const efi_handoff_record& efi, std::uint64_t chain_head);

#pragma GCC visibility pop
