// The payload tool's logic: from a kernel ELF (linked with --emit-relocs) to
// the three relocation lists, the decompressed image (ELF bytes followed by the
// lists), the payload (one checksummed zstd frame and a u32 size trailer) and
// the build-time facts of the kernel, as generated header and facts text.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/elf64.h"

namespace payload {

// Physical link base of the kernel: its lowest output address.
inline constexpr std::uint64_t kernel_link_address = 0x1000000;
// Virtual address at which the kernel's first byte is linked.
inline constexpr std::uint64_t kernel_virtual_base = 0xffffffff81000000;
inline constexpr int default_level = 19;

// The kernel cannot be carried; what() names the problem.
class refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Entries are the low 32 bits of each field's link-time virtual address,
// sorted ascending.
struct relocation_lists {
  std::vector<std::uint32_t> a;  // 32-bit fields: + displacement
  std::vector<std::uint32_t> b;  // 32-bit fields: - displacement
  std::vector<std::uint32_t> c;  // 64-bit fields: + displacement
};

struct kernel_facts {
  std::uint64_t packed_size = 0;          // zstd frame + 4-byte trailer
  std::uint64_t unpacked_size = 0;        // ELF bytes + relocation lists area
  std::uint64_t kernel_min_area = 0;      // memory the kernel needs from the output address
  std::uint64_t kernel_code_span = 0;     // extent of the executable segments
  std::uint64_t reloc_target_limit = 0;   // end of the file-backed bytes, from the output
  std::uint64_t kernel_entry_offset = 0;  // e_entry - kernel_link_address
  std::uint64_t kernel_phnum = 0;
};

struct built_payload {
  std::vector<std::uint8_t> payload;  // frame + trailer
  relocation_lists lists;
  kernel_facts facts;
};

// Checks the kernel's layout and derives the lists from its relocation
// sections. Throws refusal (or elf::format_error for a malformed file).
relocation_lists collect_relocation_lists(const elf::file& kernel);

// The relocation lists area that follows the ELF bytes: read as u32 entries
// from its end downwards it gives list A, 0, list B, 0, list C, 0.
std::vector<std::uint8_t> image_reloc_lists(const relocation_lists& lists);

// Everything the tool writes, for the kernel file's bytes. Throws refusal.
built_payload build_payload(std::vector<std::uint8_t> kernel_bytes, int level = default_level);

// The generated header for C++ and assembly; kernel_name goes into its first line.
std::string header_text(const kernel_facts& facts, std::string_view kernel_name);
// One name=0xHEX line per fact, then the list lengths.
std::string facts_text(const built_payload& built);

}  // namespace payload
