// A small in-memory writer of ELF64 x86-64 executables for tests: program
// headers, sections laid over a zero-filled body, one symbol table and RELA
// sections, so that each test builds exactly the kernel file it needs.
//
// File layout: ELF header, program headers, the body (up to body_size or the
// end of the last section placed in it), then .symtab, .strtab, the .rela.*
// sections, .shstrtab and the section header table.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace elf_fixture {

inline constexpr std::uint32_t pt_load = 1;
inline constexpr std::uint32_t pt_gnu_stack = 0x6474e551;
inline constexpr std::uint32_t pf_x = 1, pf_w = 2, pf_r = 4;
inline constexpr std::uint32_t sht_progbits = 1, sht_nobits = 8;
inline constexpr std::uint64_t shf_write = 1, shf_alloc = 2, shf_execinstr = 4;
inline constexpr std::uint16_t shn_undef = 0, shn_abs = 0xfff1;

struct segment {
  std::uint32_t type = pt_load;
  std::uint32_t flags = pf_r;
  std::uint64_t offset = 0, vaddr = 0, paddr = 0, filesz = 0, memsz = 0, align = 0x200000;
};

class builder {
 public:
  std::uint16_t type = 2;      // ET_EXEC
  std::uint16_t machine = 62;  // EM_X86_64
  std::uint64_t entry = 0;
  std::vector<segment> segments;
  std::uint64_t body_size = 0;  // the body is at least this long

  // A section over body bytes [offset, offset + size) (no bytes for
  // SHT_NOBITS). Returns its section index.
  unsigned section(std::string name, std::uint32_t sh_type, std::uint64_t flags, std::uint64_t addr,
                   std::uint64_t offset, std::uint64_t size) {
    sections_.push_back({std::move(name), sh_type, flags, addr, offset, size});
    return static_cast<unsigned>(sections_.size());
  }

  // A symbol in section shndx (or shn_abs, shn_undef). Returns its index.
  unsigned symbol(std::string name, std::uint16_t shndx, std::uint64_t value) {
    symbols_.push_back({std::move(name), shndx, value, 0x10});  // STB_GLOBAL, STT_NOTYPE
    return static_cast<unsigned>(symbols_.size());
  }
  unsigned section_symbol(unsigned section) {
    symbols_.push_back({"", static_cast<std::uint16_t>(section), sections_.at(section - 1).addr, 0x03});
    return static_cast<unsigned>(symbols_.size());
  }

  // A relocation of the field at virtual address r_offset of a section.
  void rela(unsigned section, std::uint64_t r_offset, std::uint32_t r_type, unsigned symbol,
            std::int64_t addend = 0) {
    relas_.push_back({section, r_offset, r_type, symbol, addend});
  }

  std::vector<std::uint8_t> build() const {
    std::vector<std::uint8_t> out(64 + 56 * segments.size());
    std::uint64_t body_end = std::max<std::uint64_t>(out.size(), body_size);
    for (const auto& s : sections_)
      if (s.type != sht_nobits) body_end = std::max(body_end, s.offset + s.size);
    out.resize(body_end);

    std::vector<raw_section> shdrs(1);  // index 0: the null section
    std::string shstrtab(1, '\0');
    auto add_name = [&](const std::string& name) {
      const auto at = static_cast<std::uint32_t>(shstrtab.size());
      shstrtab += name + '\0';
      return at;
    };
    for (const auto& s : sections_)
      shdrs.push_back({add_name(s.name), s.type, s.flags, s.addr, s.offset, s.size, 0, 0, 1, 0});

    // .symtab and .strtab
    std::string strtab(1, '\0');
    std::vector<std::uint8_t> symtab(24);
    for (const auto& sym : symbols_) {
      std::uint32_t name = 0;
      if (!sym.name.empty()) {
        name = static_cast<std::uint32_t>(strtab.size());
        strtab += sym.name + '\0';
      }
      put(symtab, name);
      symtab.push_back(sym.info);
      symtab.push_back(0);
      put(symtab, sym.shndx);
      put(symtab, sym.value);
      put(symtab, std::uint64_t{0});
    }
    const auto symtab_index = static_cast<std::uint32_t>(shdrs.size());
    shdrs.push_back({add_name(".symtab"), 2, 0, 0, append(out, symtab), symtab.size(), symtab_index + 1, 1, 8, 24});
    shdrs.push_back({add_name(".strtab"), 3, 0, 0, append(out, bytes_of(strtab)), strtab.size(), 0, 0, 1, 0});

    // One .rela section per relocated section, in the order of first use.
    std::vector<unsigned> targets;
    for (const auto& r : relas_)
      if (std::find(targets.begin(), targets.end(), r.section) == targets.end()) targets.push_back(r.section);
    for (unsigned target : targets) {
      std::vector<std::uint8_t> table;
      for (const auto& r : relas_) {
        if (r.section != target) continue;
        put(table, r.offset);
        put(table, (std::uint64_t{r.symbol} << 32) | r.type);
        put(table, r.addend);
      }
      shdrs.push_back({add_name(".rela" + sections_.at(target - 1).name), 4, 0x40, 0, append(out, table),
                       table.size(), symtab_index, target, 8, 24});
    }

    const auto shstrndx = static_cast<std::uint16_t>(shdrs.size());
    const std::uint32_t shstrtab_name = add_name(".shstrtab");
    shdrs.push_back({shstrtab_name, 3, 0, 0, append(out, bytes_of(shstrtab)), shstrtab.size(), 0, 0, 1, 0});

    std::vector<std::uint8_t> table;
    for (const auto& s : shdrs) {
      put(table, s.name);
      put(table, s.type);
      put(table, s.flags);
      put(table, s.addr);
      put(table, s.offset);
      put(table, s.size);
      put(table, s.link);
      put(table, s.info);
      put(table, s.addralign);
      put(table, s.entsize);
    }
    const std::uint64_t shoff = append(out, table);

    std::vector<std::uint8_t> header;
    const unsigned char ident[16] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    header.insert(header.end(), ident, ident + 16);
    put(header, type);
    put(header, machine);
    put(header, std::uint32_t{1});
    put(header, entry);
    put(header, std::uint64_t{segments.empty() ? 0u : 64u});
    put(header, shoff);
    put(header, std::uint32_t{0});
    put(header, std::uint16_t{64});
    put(header, std::uint16_t{56});
    put(header, static_cast<std::uint16_t>(segments.size()));
    put(header, std::uint16_t{64});
    put(header, static_cast<std::uint16_t>(shdrs.size()));
    put(header, shstrndx);
    for (const auto& p : segments) {
      put(header, p.type);
      put(header, p.flags);
      put(header, p.offset);
      put(header, p.vaddr);
      put(header, p.paddr);
      put(header, p.filesz);
      put(header, p.memsz);
      put(header, p.align);
    }
    std::memcpy(out.data(), header.data(), header.size());
    return out;
  }

 private:
  struct section_spec {
    std::string name;
    std::uint32_t type;
    std::uint64_t flags, addr, offset, size;
  };
  struct symbol_spec {
    std::string name;
    std::uint16_t shndx;
    std::uint64_t value;
    std::uint8_t info;
  };
  struct rela_spec {
    unsigned section;
    std::uint64_t offset;
    std::uint32_t type;
    unsigned symbol;
    std::int64_t addend;
  };
  struct raw_section {
    std::uint32_t name, type;
    std::uint64_t flags, addr, offset, size;
    std::uint32_t link, info;
    std::uint64_t addralign, entsize;
  };

  template <typename T>
  static void put(std::vector<std::uint8_t>& out, T v) {
    for (unsigned i = 0; i < sizeof(T); ++i)
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
  }
  static std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }
  // Appends at an 8-byte boundary; returns the offset.
  static std::uint64_t append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& data) {
    out.resize((out.size() + 7) / 8 * 8);
    const std::uint64_t at = out.size();
    out.insert(out.end(), data.begin(), data.end());
    return at;
  }

  std::vector<section_spec> sections_;
  std::vector<symbol_spec> symbols_;
  std::vector<rela_spec> relas_;
};

}  // namespace elf_fixture
