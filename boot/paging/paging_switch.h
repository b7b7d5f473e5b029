// The paging-level switch: the choice between 4- and 5-level paging for the
// kernel, the trampoline borrowed from conventional memory, and the block of
// switch code (boot/paging/paging_switch_code.S) that both roads copy below
// 4 GiB and call there.
//
// The layout constants at the top are shared with the assembly.
#pragma once

// paging_switch_code: the whole block, the code proper that a copy needs, and
// where the block announces the far jump's operand to patch.
#define PAGING_SWITCH_BLOCK_SIZE 0xa0
#define PAGING_SWITCH_CODE_LENGTH 0x66
#define PAGING_SWITCH_PATCH_OFFSET_AT 0x66

#if !defined(__ASSEMBLER__)

#include <cstddef>
#include <cstdint>

#include "boot/image/boot_param_page.h"
#include "boot/paging/paging_levels.h"

inline constexpr std::uint64_t cr4_la57 = 1u << 12;
inline constexpr std::uint32_t cpuid7_ecx_la57 = 1u << 16;
// Address bits 12-51 of CR3 and of a table entry.
inline constexpr std::uint64_t table_address_mask = 0x000ffffffffff000;
// The entry of a new PML5 that names the PML4 in use: present, writable,
// user, accessed, dirty.
inline constexpr std::uint64_t new_top_entry_flags = 0x67;

inline constexpr std::size_t paging_switch_block_size = PAGING_SWITCH_BLOCK_SIZE;
inline constexpr std::size_t paging_switch_code_length = PAGING_SWITCH_CODE_LENGTH;
inline constexpr std::size_t paging_switch_patch_offset_at = PAGING_SWITCH_PATCH_OFFSET_AT;

// Trampoline: page 0 receives the new top-level table (its address must fit
// in 32 bits), page 1 the copy of the switch code.
inline constexpr std::uint64_t trampoline_size = 0x2000;
inline constexpr std::uint64_t trampoline_code_offset = 0x1000;
// Highest search top: 636 KiB, below the usual EBDA.
inline constexpr std::uint64_t trampoline_default_top = 0x9f000;

extern "C" {
// Read-only; runs only from a copy. Called as void (std::uint64_t top_table)
// from an identity-mapped copy below 4 GiB with interrupts off. Whoever copies
// it adds the copy's 32-bit address to the u32 at switch_code_patch_offset of
// the copy, so that the far jump back into 64-bit mode lands in the copy.
extern const std::uint8_t paging_switch_code[paging_switch_block_size];
extern const std::uint16_t switch_code_patch_offset;  // the u16 at offset 0x66 of the block

// Physical address of the trampoline used by the last switch; 0 until then.
// Initialised data.
extern std::uint64_t trampoline_address;
// What the trampoline overwrote, put back after the switch. Zero-initialised.
extern std::uint8_t trampoline_backup[trampoline_size];
// Where a stale boot parameter page is rebuilt. Zero-initialised.
extern boot_param_page switch_scratch_page;
}

// Decides the paging mode, sets the paging globals and, when the processor
// runs in the other mode, switches it; the new top-level table then lies in
// top_page and CR3 points at it. Sets boot_param_ref to page (cleaned first
// when stale). Called by image_entry64 before the self-copy.
extern "C" void switch_paging_levels(boot_param_page* page, void* top_page);

// Copies the first length bytes of the switch code (the whole block, or the
// code proper alone) to code, whose physical address is code_physical, and
// points the far jump's operand at the copy.
void place_switch_code(unsigned char* code, std::uint32_t code_physical,
                       std::size_t length = paging_switch_block_size);

// Below this address the trampoline is searched: 636 KiB for an EFI hand-over
// page, else the base memory and EBDA of the BIOS data area.
std::uint64_t trampoline_search_top(const boot_param_page& page);
// The 8 KiB trampoline: the top of the last usable E820 range below top that
// holds it, else top - 8 KiB. A candidate for which avoid(start, end) holds
// is passed over like one that does not fit.
using trampoline_filter = bool (*)(std::uint64_t start, std::uint64_t end);
std::uint64_t find_trampoline_address(const boot_param_page& page, std::uint64_t top,
                                      trampoline_filter avoid = nullptr);

// Whether [start, end) overlaps a page of the page-table tree that CR3 names.
bool overlaps_tables_in_use(std::uint64_t start, std::uint64_t end);

// Conventional memory (below 1 MiB: the BIOS data area and the trampoline) at
// a physical address. The image reaches it through the identity map; host
// tests point it at a buffer of their own, and an access outside the buffer
// fails the test.
unsigned char* switch_low_memory(std::uint64_t physical, std::size_t size);
#if defined(BOOT_HOST)
void set_switch_low_memory_for_tests(unsigned char* buffer, std::size_t size);
#endif

#endif  // !__ASSEMBLER__
