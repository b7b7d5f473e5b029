// The record the test loader leaves for the probe kernel: what the probe is
// to find after the boot, at a fixed low address that both know. The loader
// takes [record_address, record_reserved_end) out of the E820 table's usable
// memory, so that nothing the loader starts may borrow it; the probe trusts
// the record only when the page's loader id is the test loader's (0xff) and
// the magic and size match.
//
// What the record carries, each part valid when its flag is set:
//   page            always: the boot parameter page the loader passed in RSI
//   output          mode=image: the output address the image computes from
//                   the run base (rounded up to image_alignment, at least
//                   16 MiB); the kernel's first byte runs there unless the
//                   image randomised the addresses
//   canaries        canary_count 64-bit words canary_word(i) from
//                   canary_address, right above the working area
//   low_memory      [low_start, low_end) filled with low_byte: where the image
//                   may borrow its paging-switch trampoline
//   tsc             the time stamp counter, read right before the jump
// The reserved range also holds, from 0x9f100, the EFI tables of an "efi="
// boot (efi_handoff.cpp).
// Shared by the 32-bit loader and the 64-bit probe: fixed-width fields only.
#pragma once

#include <cstdint>

namespace loader_record_layout {

// Just below the EBDA of QEMU's SeaBIOS (0x9fc00), right above the top of
// conventional memory that the image searches for its trampoline (0x9f000).
inline constexpr std::uint32_t record_address = 0x9f000;
inline constexpr std::uint32_t record_reserved_end = 0xa0000;
inline constexpr std::uint64_t record_magic = 0x4345524452444c54;  // "TLDRDREC"

inline constexpr std::uint32_t flag_output = 1u << 0;
inline constexpr std::uint32_t flag_canaries = 1u << 1;
inline constexpr std::uint32_t flag_low_memory = 1u << 2;
inline constexpr std::uint32_t flag_tsc = 1u << 3;

// The low-memory area the trampoline pattern covers: all conventional memory
// from 64 KiB up to the record (the BIOS data area, QEMU's multiboot
// information and the real-mode vectors lie below it).
inline constexpr std::uint32_t low_pattern_start = 0x10000;
inline constexpr std::uint32_t low_pattern_end = record_address;

inline constexpr std::uint32_t canary_count_max = 4096;

// Each canary word differs, so that a shifted copy is caught as well.
constexpr std::uint64_t canary_word(std::uint32_t i) { return 0xca7a2b1e00000000ull + i; }

}  // namespace loader_record_layout

struct loader_record {
  std::uint64_t magic;  // record_magic
  std::uint32_t size;   // sizeof(loader_record)
  std::uint32_t flags;  // flag_*
  std::uint64_t page;
  std::uint64_t output;
  std::uint64_t canary_address;
  std::uint32_t canary_count;
  std::uint32_t low_byte;
  std::uint64_t low_start;
  std::uint64_t low_end;
  std::uint64_t tsc;
};
static_assert(sizeof(loader_record) == 72);
