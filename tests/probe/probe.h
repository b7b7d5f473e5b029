// Declarations shared by the probe kernel's parts: its link layout symbols,
// the relocated fields it inspects, the serial report, its page tables, the
// RAM disk's checksum, its reads of physical memory, the EFI configuration-table look-up, its RSDP
// search and its memory checks.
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
// mapped, the probe's physical range identity mapped, its virtual range
// mapped onto its physical base, and an extra range identity mapped (the RAM
// disk, which may lie above 4 GiB), all with 2 MiB pages. cr3 is the value
// for CR3, or 0 when the table pool ran out before the extra range;
// extra_mapped tells whether that range is mapped too.
struct probe_tables {
  std::uint64_t cr3 = 0;
  bool extra_mapped = false;
};
probe_tables build_probe_page_tables(bool five_level, std::uint64_t phys_base, std::uint64_t size,
                                     std::uint64_t virtual_base, std::uint64_t extra_start,
                                     std::uint64_t extra_bytes);

// The RAM disk's checksum line (initrd_sum.cpp), read on the probe's own
// tables: "initrd_sum=0x..." with the CRC-32 (the zlib one) of its bytes,
// "none" when its length is 0, "unmapped" when the tables do not reach it.
void probe_report_initrd_sum(std::uint64_t address, std::uint64_t length, bool mapped);

// Reads of physical memory on the probe's own page tables, which map the
// first 4 GiB: whether [address, address + bytes) lies there (0 never does),
// and an object at a physical address.
inline constexpr std::uint64_t probe_mapped_end = std::uint64_t{1} << 32;
inline bool probe_mapped(std::uint64_t address, std::uint64_t bytes) {
  return address != 0 && address < probe_mapped_end && bytes <= probe_mapped_end - address;
}
template <typename T>
const T& probe_at(std::uint64_t address) {
  auto p = reinterpret_cast<const T*>(address);
  asm("" : "+r"(p));  // a physical address, not an object the compiler knows
  return *p;
}

// The table that the EFI configuration tables name for a GUID (efi_tables.cpp),
// through the hand-off record's system table or, on "EL64", the array of a
// type-4 node of the chain from chain_head. 0 when none does.
struct efi_handoff_record;
std::uint64_t probe_efi_config_table(const efi_handoff_record& efi, std::uint64_t chain_head,
                                     const std::uint8_t* guid);

// The probe's own search for the ACPI RSDP (rsdp_search.cpp), on its own
// page tables: the EFI configuration tables, then the BIOS areas. 0 when none
// is found.
std::uint64_t probe_find_rsdp(const efi_handoff_record& efi, std::uint64_t chain_head);

// The memory checks (memory_checks.cpp), on the probe's own page tables,
// against the E820 table: the page's records (a copy taken before the switch
// to those tables) and those of the chain's extension nodes. Each prints its
// report line and returns false on a failure.
struct e820_record;
struct e820_table_view {
  const e820_record* records;
  std::uint32_t count;
  std::uint64_t chain_head;
};
// The probe's physical range [start, start + size) lies inside one usable record.
bool probe_check_kernel_in_e820(const e820_table_view& e820, std::uint64_t start, std::uint64_t size);
// When the EFI configuration tables carry the boot memory map: its usable
// descriptors and the usable records cover the same memory.
bool probe_check_efi_map_table(const e820_table_view& e820, const efi_handoff_record& efi);

#pragma GCC visibility pop
