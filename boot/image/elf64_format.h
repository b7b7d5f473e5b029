// ELF64 records of an x86-64 executable, as the payload tool writes and the
// image reads them: file and program headers, sections, symbols and
// relocations. Freestanding (the image includes it too).
#pragma once

#include <cstdint>

namespace elf {

inline constexpr std::uint16_t et_exec = 2;
inline constexpr std::uint16_t em_x86_64 = 62;
inline constexpr std::uint32_t pt_load = 1;
inline constexpr std::uint32_t pf_x = 1;
inline constexpr std::uint32_t sht_symtab = 2;
inline constexpr std::uint32_t sht_rela = 4;
// Such a section takes up no bytes in the file, so its sh_size is not a range to read at
// sh_offset.
inline constexpr std::uint32_t sht_nobits = 8;
inline constexpr std::uint32_t sht_rel = 9;
inline constexpr std::uint64_t shf_alloc = 2;
inline constexpr std::uint16_t shn_undef = 0;
// From this value up, st_shndx is a marker and not an index into the section headers. shn_abs and
// shn_common both lie there, so test the range before any lookup.
inline constexpr std::uint16_t shn_loreserve = 0xff00;
inline constexpr std::uint16_t shn_abs = 0xfff1;
inline constexpr std::uint16_t shn_common = 0xfff2;

struct file_header {
  unsigned char e_ident[16];
  std::uint16_t e_type, e_machine;
  std::uint32_t e_version;
  std::uint64_t e_entry, e_phoff, e_shoff;
  std::uint32_t e_flags;
  std::uint16_t e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
struct program_header {
  std::uint32_t p_type, p_flags;
  std::uint64_t p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_align;
};
struct section_header {
  std::uint32_t sh_name, sh_type;
  std::uint64_t sh_flags, sh_addr, sh_offset, sh_size;
  std::uint32_t sh_link, sh_info;
  std::uint64_t sh_addralign, sh_entsize;
};
struct symbol {
  std::uint32_t st_name;
  unsigned char st_info, st_other;
  std::uint16_t st_shndx;
  std::uint64_t st_value, st_size;
};
// r_info packs two values: the symbol index in the upper 32 bits and the relocation type in the
// lower 32.
struct rela {
  std::uint64_t r_offset, r_info;
  std::int64_t r_addend;
};
// The sizes hold only without padding, so the records can overlay file bytes; symbol is 4 + 1 + 1
// + 2 + 8 + 8 = 24.
static_assert(sizeof(file_header) == 64 && sizeof(program_header) == 56);
static_assert(sizeof(section_header) == 64 && sizeof(symbol) == 24 && sizeof(rela) == 24);

}  // namespace elf
