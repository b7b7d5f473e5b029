// A read-only view of an ELF64 little-endian file for the host tools: headers,
// sections, program headers, symbols and relocations, every access
// bounds-checked against the file.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "boot/image/elf64_format.h"

namespace elf {

// r_info packs two numbers: the type in the low 32 bits and the symbol index in the high 32. A
// value of 0x0000000500000002 means type 2 against symbol 5.
inline std::uint32_t rela_type(const rela& r) { return static_cast<std::uint32_t>(r.r_info); }
inline std::uint32_t rela_symbol(const rela& r) { return static_cast<std::uint32_t>(r.r_info >> 32); }

class format_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Owns the bytes and copies the headers out once. Nothing changes them after construction, so the
// references returned by the accessors stay valid as long as the object itself.
class file {
 public:
  // Checks that the bytes hold an ELF64 little-endian header and tables that lie
  // inside the file; throws format_error otherwise.
  explicit file(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {
    // The size test comes first because it covers the magic and the identification bytes read
    // below. The literal is split since \x7fE would be taken as one longer hex escape.
    if (bytes_.size() < sizeof(file_header) || std::memcmp(bytes_.data(), "\x7f" "ELF", 4) != 0)
      throw format_error("not an ELF file");
    if (bytes_[4] != 2 || bytes_[5] != 1) throw format_error("not a little-endian ELF64 file");
    std::memcpy(&header_, bytes_.data(), sizeof header_);
    // The entry size matters only if the table has entries, so a file without program headers may
    // leave it zero.
    if (header_.e_phnum && header_.e_phentsize != sizeof(program_header))
      throw format_error("unexpected program header size");
    if (header_.e_shnum && header_.e_shentsize != sizeof(section_header))
      throw format_error("unexpected section header size");
    for (unsigned i = 0; i < header_.e_phnum; ++i)
      phdrs_.push_back(read<program_header>(header_.e_phoff + i * sizeof(program_header)));
    for (unsigned i = 0; i < header_.e_shnum; ++i)
      shdrs_.push_back(read<section_header>(header_.e_shoff + i * sizeof(section_header)));
  }

  const file_header& header() const { return header_; }
  const std::vector<program_header>& segments() const { return phdrs_; }
  const std::vector<section_header>& sections() const { return shdrs_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  std::string section_name(const section_header& s) const {
    if (header_.e_shstrndx >= shdrs_.size()) return {};
    return string_at(shdrs_[header_.e_shstrndx], s.sh_name);
  }

  // The first match wins, and the result is a copy of the header.
  std::optional<section_header> section_named(std::string_view name) const {
    for (const auto& s : shdrs_)
      if (section_name(s) == name) return s;
    return std::nullopt;
  }

  // The contents of a section that occupies file bytes.
  std::vector<std::uint8_t> section_bytes(const section_header& s) const {
    // Such a section has a size but no file bytes, so its range must not be checked or copied.
    if (s.sh_type == sht_nobits) return {};
    check_range(s.sh_offset, s.sh_size);
    return {bytes_.begin() + s.sh_offset, bytes_.begin() + s.sh_offset + s.sh_size};
  }

  // Entries of a table section (symbols or relocations).
  template <typename T>
  std::vector<T> table(const section_header& s) const {
    std::vector<T> out;
    // An empty table may carry any entry size. An incomplete entry at the end is dropped: 50 bytes
    // of 24-byte entries give two.
    if (s.sh_entsize != sizeof(T) && s.sh_size != 0) throw format_error("unexpected table entry size");
    for (std::uint64_t at = 0; at + sizeof(T) <= s.sh_size; at += sizeof(T))
      out.push_back(read<T>(s.sh_offset + at));
    return out;
  }

  std::vector<symbol> symbols() const {
    for (const auto& s : shdrs_)
      if (s.sh_type == sht_symtab) return table<symbol>(s);
    return {};
  }

  // The name is an offset into the string table linked to the symbol table, so sym has to come
  // from symbols() of the same file.
  std::string symbol_name(const symbol& sym) const {
    for (const auto& s : shdrs_)
      if (s.sh_type == sht_symtab && s.sh_link < shdrs_.size()) return string_at(shdrs_[s.sh_link], sym.st_name);
    return {};
  }

  std::optional<std::uint64_t> symbol_value(std::string_view name) const {
    // Decodes the symbol table again on each call. Unnamed symbols are skipped, and the first
    // match wins.
    for (const auto& sym : symbols())
      if (sym.st_name != 0 && symbol_name(sym) == name) return sym.st_value;
    return std::nullopt;
  }

  template <typename T>
  T read(std::uint64_t offset) const {
    check_range(offset, sizeof(T));
    T v;
    std::memcpy(&v, bytes_.data() + offset, sizeof v);
    return v;
  }

 private:
  void check_range(std::uint64_t offset, std::uint64_t size) const {
    // Subtracting avoids overflow: offset 0x10 plus size 0xfffffffffffffff8 would wrap to 8 and
    // seem to fit.
    if (offset > bytes_.size() || size > bytes_.size() - offset)
      throw format_error("a table or section lies outside the file");
  }
  std::string string_at(const section_header& strtab, std::uint32_t at) const {
    if (at >= strtab.sh_size) return {};
    check_range(strtab.sh_offset, strtab.sh_size);
    const char* p = reinterpret_cast<const char*>(bytes_.data() + strtab.sh_offset + at);
    // The length is capped at the table's end, so a last string without a terminator does not run
    // on into other data.
    return std::string(p, strnlen(p, strtab.sh_size - at));
  }

  std::vector<std::uint8_t> bytes_;
  file_header header_{};
  std::vector<program_header> phdrs_;
  std::vector<section_header> shdrs_;
};

}  // namespace elf
