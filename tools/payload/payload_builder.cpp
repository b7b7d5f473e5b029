// The payload tool's logic: checks that the kernel's load segments can be
// placed by the image's unpacker, classifies every relocation of an allocated
// section into lists A, B and C, lays out the decompressed image, compresses
// it and derives the build-time facts.
#include "tools/payload/payload_builder.h"

#include <zstd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <memory>
#include <utility>

namespace payload {
namespace {

using bytes = std::vector<std::uint8_t>;

// Turns a kernel ELF into a compressed payload plus the numbers the boot image needs. check_layout
// validates the load segments first; the later steps use its result and rely on its checks for
// their subtractions. The collector then reduces relocations to three address lists, which are
// serialised and appended to the unchanged ELF bytes. check_moves needs the serialised size, so it
// runs after that. Compression comes last, followed by a size trailer. Anything that cannot be
// carried ends in a refusal.
constexpr std::uint64_t segment_alignment = 0x200000;
constexpr std::uint64_t page_size = 0x1000;
// Bytes from the kernel's virtual base to the top of the address space: fields
// beyond it have no link-time virtual address, and their entry could read as 0.
constexpr std::uint64_t virtual_window = 0 - kernel_virtual_base;

// x86-64 relocation types the lists are made from.
constexpr std::uint32_t r_x86_64_none = 0;
constexpr std::uint32_t r_x86_64_64 = 1;
constexpr std::uint32_t r_x86_64_pc32 = 2;
constexpr std::uint32_t r_x86_64_plt32 = 4;
constexpr std::uint32_t r_x86_64_32 = 10;
constexpr std::uint32_t r_x86_64_32s = 11;
constexpr std::uint32_t r_x86_64_pc64 = 24;

// Names of the x86-64 relocation types, for messages.
constexpr const char* relocation_type_names[] = {
    "R_X86_64_NONE",       "R_X86_64_64",          "R_X86_64_PC32",          "R_X86_64_GOT32",
    "R_X86_64_PLT32",      "R_X86_64_COPY",        "R_X86_64_GLOB_DAT",      "R_X86_64_JUMP_SLOT",
    "R_X86_64_RELATIVE",   "R_X86_64_GOTPCREL",    "R_X86_64_32",            "R_X86_64_32S",
    "R_X86_64_16",         "R_X86_64_PC16",        "R_X86_64_8",             "R_X86_64_PC8",
    "R_X86_64_DTPMOD64",   "R_X86_64_DTPOFF64",    "R_X86_64_TPOFF64",       "R_X86_64_TLSGD",
    "R_X86_64_TLSLD",      "R_X86_64_DTPOFF32",    "R_X86_64_GOTTPOFF",      "R_X86_64_TPOFF32",
    "R_X86_64_PC64",       "R_X86_64_GOTOFF64",    "R_X86_64_GOTPC32",       "R_X86_64_GOT64",
    "R_X86_64_GOTPCREL64", "R_X86_64_GOTPC64",     "R_X86_64_GOTPLT64",      "R_X86_64_PLTOFF64",
    "R_X86_64_SIZE32",     "R_X86_64_SIZE64",      "R_X86_64_GOTPC32_TLSDESC", "R_X86_64_TLSDESC_CALL",
    "R_X86_64_TLSDESC",    "R_X86_64_IRELATIVE",   "R_X86_64_RELATIVE64",    "R_X86_64_PC32_BND",
    "R_X86_64_PLT32_BND",  "R_X86_64_GOTPCRELX",   "R_X86_64_REX_GOTPCRELX",
};
// The relocation number is the index into the table, so a name left out would shift the labels of
// those after it.
static_assert(std::size(relocation_type_names) == 43);

std::string hex(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, v);
  return text;
}

// A type beyond the table is shown as a bare number; type 10 gives "10 (R_X86_64_32)".
std::string type_label(std::uint32_t type) {
  std::string label = std::to_string(type);
  if (type < std::size(relocation_type_names)) label += std::string(" (") + relocation_type_names[type] + ")";
  return label;
}

constexpr std::uint64_t round_up(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

bool is_load(const elf::program_header& p) { return p.p_type == elf::pt_load; }

// Offset from the output address at which a segment is placed.
std::uint64_t output_offset(const elf::program_header& p) { return p.p_paddr - kernel_link_address; }

// Ranges are half-open: 0x1000 bytes at 0 and a range starting at 0x1000 touch but do not overlap.
// An empty range overlaps nothing.
bool ranges_overlap(std::uint64_t a, std::uint64_t a_size, std::uint64_t b, std::uint64_t b_size) {
  return a_size != 0 && b_size != 0 && a < b + b_size && b < a + a_size;
}

// The checked load layout of a kernel.
struct kernel_layout {
  std::vector<unsigned> loads;  // indices of the PT_LOAD headers, in table order
  std::uint64_t link_end = 0;   // virtual end of the kernel's link range
  // The highest output offset, exclusive, that receives file bytes; field_entry refuses fields
  // that reach past it.
  std::uint64_t reloc_target_limit = 0;
};

kernel_layout check_layout(const elf::file& f) {
  const auto& h = f.header();
  if (h.e_type != elf::et_exec || h.e_machine != elf::em_x86_64)
    throw refusal("not an ELF64 x86-64 executable (e_type " + std::to_string(h.e_type) + ", e_machine " +
                  std::to_string(h.e_machine) + ")");

  kernel_layout layout;
  const auto& phdrs = f.segments();
  std::uint64_t file_bytes = 0;
  for (unsigned i = 0; i < phdrs.size(); ++i) {
    const auto& p = phdrs[i];
    if (!is_load(p)) continue;
    const std::string name = "PT_LOAD segment " + std::to_string(i);
    // An alignment of 0 also passes, since 0 is a multiple of everything.
    if (p.p_align % segment_alignment != 0)
      throw refusal(name + ": alignment " + hex(p.p_align) + " is not a multiple of 2 MiB");
    if (p.p_memsz < p.p_filesz)
      throw refusal(name + ": p_memsz " + hex(p.p_memsz) + " is smaller than p_filesz " + hex(p.p_filesz));
    // Compares against the remaining size instead of adding offset and size, because that sum
    // could wrap for a damaged header.
    if (p.p_offset > f.bytes().size() || p.p_filesz > f.bytes().size() - p.p_offset)
      throw refusal(name + ": its file bytes lie outside the file");
    // output_offset subtracts kernel_link_address without a sign, so a lower address would turn
    // into a huge offset.
    if (p.p_paddr < kernel_link_address)
      throw refusal(name + ": physical address " + hex(p.p_paddr) + " lies below " + hex(kernel_link_address));
    // The first segment pins output offset 0 to both base addresses. field_entry depends on this
    // when it turns an output offset into a virtual address.
    if (layout.loads.empty() && (p.p_paddr != kernel_link_address || p.p_vaddr != kernel_virtual_base))
      throw refusal(name + ", the first PT_LOAD: physical address " + hex(p.p_paddr) + " and virtual address " +
                    hex(p.p_vaddr) + " are not " + hex(kernel_link_address) + " and " + hex(kernel_virtual_base));
    layout.loads.push_back(i);
    file_bytes += p.p_filesz;
    // Segments linked at lower virtual addresses still get loaded, but they do not extend the
    // range that moves with the kernel.
    if (p.p_vaddr >= kernel_virtual_base) layout.link_end = std::max(layout.link_end, p.p_vaddr + p.p_memsz);
    layout.reloc_target_limit = std::max(layout.reloc_target_limit, output_offset(p) + p.p_filesz);
  }
  if (layout.loads.empty()) throw refusal("no PT_LOAD segment");
  if (file_bytes == 0) throw refusal("empty image: no PT_LOAD segment has file bytes");

  // The image writes a segment's file bytes only, so the entry must lie in them.
  const bool entry_in_code = std::any_of(layout.loads.begin(), layout.loads.end(), [&](unsigned i) {
    const auto& p = phdrs[i];
    // e_entry is compared with physical addresses here. The lower bound is tested first so that
    // the subtraction cannot wrap.
    return (p.p_flags & elf::pf_x) && h.e_entry >= p.p_paddr && h.e_entry - p.p_paddr < p.p_filesz;
  });
  if (!entry_in_code)
    throw refusal("entry point " + hex(h.e_entry) +
                  " is not a physical address inside an executable PT_LOAD segment");
  return layout;
}

// List a holds 32-bit fields that grow with the displacement, b 32-bit fields that shrink by it,
// and c 64-bit fields that grow. A 64-bit field that would shrink is missing, which add refuses;
// none means that the value stays right wherever the kernel goes.
enum class list_kind { none, a, b, c, missing };

// Walks the relocation sections that apply to loaded data and sorts each affected field into a
// list. It keeps references to the kernel and its layout, so both must outlive it. collect moves
// the lists out at the end and is therefore meant to be called once per object.
class relocation_collector {
 public:
  relocation_collector(const elf::file& f, const kernel_layout& layout)
      : f_(f), layout_(layout), sections_(f.sections()), symbols_(f.symbols()) {}

  relocation_lists collect() {
    // Without its relocation sections a kernel cannot be moved: its absolute
    // fields would keep their link-time values at any other address.
    if (std::none_of(sections_.begin(), sections_.end(),
                     [](const elf::section_header& s) { return s.sh_type == elf::sht_rela; }))
      throw refusal("the kernel has no relocation sections: link it with --emit-relocs");
    for (const auto& s : sections_) {
      if (s.sh_type != elf::sht_rela) continue;
      const std::string rela_name = f_.section_name(s);
      // sh_info names the section being relocated and is used as an index just below, so it is
      // checked first.
      if (s.sh_info >= sections_.size())
        throw refusal(rela_name + ": applies to section index " + std::to_string(s.sh_info) +
                      ", which does not exist");
      const auto& target = sections_[s.sh_info];
      if (!(target.sh_flags & elf::shf_alloc)) continue;  // debugging information and the like
      if (target.sh_type == elf::sht_nobits)
        throw refusal(rela_name + ": applies to " + f_.section_name(target) + ", which has no file bytes");
      for (const auto& r : f_.table<elf::rela>(s)) add(rela_name, target, r);
    }
    // Sorting makes the result independent of the order of the relocation sections;
    // image_reloc_lists depends on it for the order it writes.
    for (auto* list : {&lists_.a, &lists_.b, &lists_.c}) std::sort(list->begin(), list->end());
    return std::move(lists_);
  }

 private:
  // An allocated section inside the kernel's link range moves with the kernel.
  bool section_moves(const elf::section_header& s) const {
    // Testing the address first keeps the subtraction from wrapping. An empty section lying
    // exactly at link_end still counts as moving.
    return (s.sh_flags & elf::shf_alloc) && s.sh_addr >= kernel_virtual_base && s.sh_addr <= layout_.link_end &&
           s.sh_size <= layout_.link_end - s.sh_addr;
  }

  std::string symbol_label(const elf::symbol& sym) const {
    std::string name = f_.symbol_name(sym);
    // Section symbols usually have no name of their own, so the message borrows the section's.
    if (name.empty() && sym.st_shndx < sections_.size()) name = f_.section_name(sections_[sym.st_shndx]);
    return name.empty() ? "(unnamed)" : name;
  }

  bool symbol_moves(std::uint32_t index, const std::string& where) const {
    if (index == 0) return false;  // no symbol: the value is the addend alone
    if (index >= symbols_.size())
      throw refusal(where + ": symbol index " + std::to_string(index) + " is outside the symbol table");
    const auto& sym = symbols_[index];
    if (sym.st_shndx == elf::shn_undef) throw refusal(where + ": undefined symbol " + symbol_label(sym));
    // An absolute symbol keeps its value wherever the kernel is placed.
    if (sym.st_shndx == elf::shn_abs) return false;
    // Reserved indices other than the two handled above end up here too, as they exceed the number
    // of sections.
    if (sym.st_shndx >= sections_.size())
      throw refusal(where + ": symbol " + symbol_label(sym) + " has section index " + hex(sym.st_shndx) +
                    ", which names no section");
    return section_moves(sections_[sym.st_shndx]);
  }

  void add(const std::string& rela_name, const elf::section_header& target, const elf::rela& r) {
    const std::uint32_t type = elf::rela_type(r);
    // Such an entry changes no field, so its symbol and offset are not even looked at.
    if (type == r_x86_64_none) return;
    const std::string where = type_label(type) + " at " + hex(r.r_offset) + " in " + rela_name;

    list_kind kind = list_kind::none;
    std::uint64_t width = 4;
    const bool field_moves = section_moves(target);
    switch (type) {
      case r_x86_64_64:
        width = 8;
        // The field stores the symbol's address itself, so it has to follow the symbol; whether
        // the field moves does not matter.
        kind = symbol_moves(elf::rela_symbol(r), where) ? list_kind::c : list_kind::none;
        break;
      case r_x86_64_32:
      case r_x86_64_32s:
        kind = symbol_moves(elf::rela_symbol(r), where) ? list_kind::a : list_kind::none;
        break;
      case r_x86_64_pc32:
      case r_x86_64_plt32:
      case r_x86_64_pc64: {
        // A PC-relative value changes only when exactly one of field and symbol moves.
        const bool wide = type == r_x86_64_pc64;
        width = wide ? 8 : 4;
        // The stored value is symbol + addend - field address. If both move by d, the difference
        // stays. If only the field moves, the value must drop by d, which is list b; if only the
        // symbol moves, it must rise by d, which is list a, or c for 64 bits.
        if (symbol_moves(elf::rela_symbol(r), where) != field_moves)
          kind = field_moves ? (wide ? list_kind::missing : list_kind::b) : (wide ? list_kind::c : list_kind::a);
        break;
      }
      default:
        throw refusal("relocation type " + type_label(type) + " in " + rela_name + " is not supported");
    }
    if (kind == list_kind::missing)
      throw refusal(where + ": a 64-bit field from which the displacement is subtracted has no relocation list");
    // Fields that need no change return before field_entry, so its placement checks do not apply
    // to them.
    if (kind == list_kind::none) return;

    const std::uint32_t entry = field_entry(target, r.r_offset, width, where);
    (kind == list_kind::a ? lists_.a : kind == list_kind::b ? lists_.b : lists_.c).push_back(entry);
  }

  // The low 32 bits of the field's link-time virtual address, found through
  // the PT_LOAD that holds the field's file bytes.
  std::uint32_t field_entry(const elf::section_header& target, std::uint64_t r_offset, std::uint64_t width,
                            const std::string& where) const {
    // r_offset is an address in the section's own terms. Going through the file offset also works
    // for sections linked outside the kernel's virtual range, whose addresses say nothing about
    // where they are placed.
    const std::uint64_t file_offset = target.sh_offset + (r_offset - target.sh_addr);
    for (unsigned i : layout_.loads) {
      const auto& p = f_.segments()[i];
      if (file_offset < p.p_offset || file_offset - p.p_offset >= p.p_filesz) continue;
      // A segment with p_offset 0x200000 placed at output offset 0 puts a field at file offset
      // 0x200010 at output offset 0x10. The entry is then the low 32 bits of kernel_virtual_base +
      // 0x10.
      const std::uint64_t out = output_offset(p) + (file_offset - p.p_offset);
      // Adding the width checks the field's last byte as well, so one that starts below the limit
      // but crosses it is refused.
      if (out + width > layout_.reloc_target_limit)
        throw refusal(where + ": the " + std::to_string(width) + "-byte field at output offset " + hex(out) +
                      " reaches beyond reloc_target_limit " + hex(layout_.reloc_target_limit));
      if (out + width > virtual_window)
        throw refusal(where + ": the field at output offset " + hex(out) + " lies beyond the kernel's virtual range");
      return static_cast<std::uint32_t>(kernel_virtual_base + out);
    }
    throw refusal(where + ": the field lies in no PT_LOAD segment's file bytes");
  }

  const elf::file& f_;
  const kernel_layout& layout_;
  const std::vector<elf::section_header>& sections_;
  std::vector<elf::symbol> symbols_;
  relocation_lists lists_;
};

// The unpacker moves segments in table order with memmove, from their file
// offset to their output offset; then it reads the lists behind the ELF bytes.
void check_moves(const elf::file& f, const kernel_layout& layout, std::uint64_t lists_size) {
  const auto& phdrs = f.segments();
  // Matches build_payload, which appends the lists directly after the ELF bytes.
  const std::uint64_t lists_start = f.bytes().size();
  for (std::size_t n = 0; n < layout.loads.size(); ++n) {
    const auto& p = phdrs[layout.loads[n]];
    const std::string name = "PT_LOAD segment " + std::to_string(layout.loads[n]);
    // Only segments that move later matter: the earlier ones have already been read, and memmove
    // copes with a segment overlapping itself. A segment of 0x300000 bytes going to output offset
    // 0 would destroy a later one whose file bytes start at 0x280000, but not one starting at
    // 0x300000.
    for (std::size_t later = n + 1; later < layout.loads.size(); ++later) {
      const auto& q = phdrs[layout.loads[later]];
      if (ranges_overlap(output_offset(p), p.p_filesz, q.p_offset, q.p_filesz))
        throw refusal(name + ": moving it to output offset " + hex(output_offset(p)) +
                      " overwrites the file bytes of PT_LOAD segment " + std::to_string(layout.loads[later]) +
                      ", which moves later");
    }
    if (ranges_overlap(output_offset(p), p.p_filesz, lists_start, lists_size))
      throw refusal(name + ": moving it to output offset " + hex(output_offset(p)) +
                    " overwrites the relocation lists that follow the ELF bytes at " + hex(lists_start));
  }
}

kernel_facts derive_facts(const elf::file& f, const kernel_layout& layout) {
  kernel_facts facts;
  for (unsigned i : layout.loads) {
    const auto& p = f.segments()[i];
    // Uses the memory size, not the file size, so zero-initialised data is counted. An end of
    // 0x1234567 rounds up to 0x1235000.
    const std::uint64_t end = output_offset(p) + p.p_memsz;
    facts.kernel_min_area = std::max(facts.kernel_min_area, round_up(end, page_size));
    if (p.p_flags & elf::pf_x) facts.kernel_code_span = std::max(facts.kernel_code_span, round_up(end, page_size));
  }
  facts.reloc_target_limit = layout.reloc_target_limit;
  // Cannot wrap: check_layout has placed the entry inside a segment, and no segment lies below
  // kernel_link_address.
  facts.kernel_entry_offset = f.header().e_entry - kernel_link_address;
  facts.kernel_phnum = f.header().e_phnum;
  return facts;
}

// One checksummed zstd frame that records its content size.
bytes compress_frame(const bytes& image, int level) {
  // The smart pointer frees the context on the exception paths below too.
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!cctx) throw refusal("cannot create a zstd compression context");
  for (auto [param, value] : {std::pair{ZSTD_c_compressionLevel, level}, std::pair{ZSTD_c_checksumFlag, 1},
                              std::pair{ZSTD_c_contentSizeFlag, 1}}) {
    const std::size_t r = ZSTD_CCtx_setParameter(cctx.get(), param, value);
    if (ZSTD_isError(r)) throw refusal(std::string("zstd: ") + ZSTD_getErrorName(r));
  }
  // ZSTD_compressBound gives the worst-case size, so incompressible input still fits; the buffer
  // is cut to the real size afterwards.
  bytes frame(ZSTD_compressBound(image.size()));
  const std::size_t size = ZSTD_compress2(cctx.get(), frame.data(), frame.size(), image.data(), image.size());
  if (ZSTD_isError(size)) throw refusal(std::string("zstd: ") + ZSTD_getErrorName(size));
  frame.resize(size);
  return frame;
}

// Shifting writes the low byte first on any host: 0x12345678 becomes 78 56 34 12.
void append_u32(bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

relocation_lists collect_relocation_lists(const elf::file& kernel) {
  // The temporary layout lives until the end of the full expression, so the collector's reference
  // to it stays valid throughout collect.
  return relocation_collector(kernel, check_layout(kernel)).collect();
}

// Lays the lists out for a reader that starts at the last word and walks down: it meets A in
// ascending order, a 0, then B, a 0, then C and a final 0. With C = {0x10, 0x20}, B empty and A =
// {0x30}, the words are 0, 0x20, 0x10, 0, 0, 0x30. An empty list still contributes its 0, so the
// area is never shorter than 12 bytes.
bytes image_reloc_lists(const relocation_lists& lists) {
  bytes area;
  for (const auto* list : {&lists.c, &lists.b, &lists.a}) {
    append_u32(area, 0);
    for (auto it = list->rbegin(); it != list->rend(); ++it) append_u32(area, *it);
  }
  return area;
}

// Takes the kernel by value so that main's buffer can be moved into the ELF reader. The facts are
// filled in two steps: derive_facts supplies those that follow from the segments, and the two
// sizes are added once image and payload exist.
built_payload build_payload(bytes kernel_bytes, int level) {
  built_payload built;
  bytes image;
  try {
    const elf::file kernel(std::move(kernel_bytes));
    const kernel_layout layout = check_layout(kernel);
    built.lists = relocation_collector(kernel, layout).collect();
    const bytes area = image_reloc_lists(built.lists);
    check_moves(kernel, layout, area.size());
    built.facts = derive_facts(kernel, layout);

    image = kernel.bytes();
    image.insert(image.end(), area.begin(), area.end());
  } catch (const elf::format_error& e) {
    // Callers thus see a malformed ELF as the same exception type as a kernel that fails the
    // checks.
    throw refusal(e.what());
  }
  // Tested before compressing, because the trailer's cast below would silently drop the upper
  // bits.
  if (image.size() > UINT32_MAX)
    throw refusal("the decompressed image of " + hex(image.size()) + " bytes does not fit the 32-bit size trailer");
  built.facts.unpacked_size = image.size();

  built.payload = compress_frame(image, level);
  append_u32(built.payload, static_cast<std::uint32_t>(image.size()));
  // Counts the trailer as well: a frame of 0x3ffffc bytes gives 0x400000. The image assembler
  // compares this with the size of the linked payload.
  built.facts.packed_size = built.payload.size();
  return built;
}

// Produces a header usable from both assembly and C++. The macros come first and are visible to
// both; the typed constants sit behind the __ASSEMBLER__ guard and are defined through the macros,
// so each number appears once.
std::string header_text(const kernel_facts& facts, std::string_view kernel_name) {
  struct line {
    const char* macro;
    const char* name;
    std::uint64_t value;
    const char* note;
  };
  const line lines[] = {
      {"PACKED_SIZE", "packed_size", facts.packed_size, "zstd frame + 4-byte size trailer"},
      {"UNPACKED_SIZE", "unpacked_size", facts.unpacked_size, "ELF bytes + relocation lists"},
      {"KERNEL_MIN_AREA", "kernel_min_area", facts.kernel_min_area, "memory end of the segments, 4 KiB rounded"},
      {"KERNEL_CODE_SPAN", "kernel_code_span", facts.kernel_code_span,
       "memory end of the executable segments, 4 KiB rounded"},
      {"RELOC_TARGET_LIMIT", "reloc_target_limit", facts.reloc_target_limit, "file-backed end of the segments"},
      {"KERNEL_ENTRY_OFFSET", "kernel_entry_offset", facts.kernel_entry_offset, "e_entry - 0x1000000"},
  };
  std::string text = "// Generated by payload_tool from " + std::string(kernel_name) +
                     ": build-time facts of the carried kernel.\n#pragma once\n";
  for (const auto& l : lines)
    text += "#define " + std::string(l.macro) + " " + hex(l.value) + "  // " + l.note + "\n";
  text += "#define KERNEL_PHNUM " + std::to_string(facts.kernel_phnum) + "  // program headers the image copies\n";
  text += "#ifndef __ASSEMBLER__\n";
  for (const auto& l : lines)
    text += "inline constexpr unsigned long long " + std::string(l.name) + " = " + l.macro + ";\n";
  text += "inline constexpr unsigned long long kernel_phnum = KERNEL_PHNUM;\n#endif\n";
  return text;
}

// Writes one name=0x... line per fact, the form read_facts in the image assembler parses. That
// tool asks for packed_size, unpacked_size and kernel_min_area by name, so renaming one of those
// here makes it refuse the file.
std::string facts_text(const built_payload& built) {
  const auto& f = built.facts;
  const std::pair<const char*, std::uint64_t> facts[] = {
      {"packed_size", f.packed_size},
      {"unpacked_size", f.unpacked_size},
      {"kernel_min_area", f.kernel_min_area},
      {"kernel_code_span", f.kernel_code_span},
      {"reloc_target_limit", f.reloc_target_limit},
      {"kernel_entry_offset", f.kernel_entry_offset},
      {"kernel_phnum", f.kernel_phnum},
      {"list_a_entries", built.lists.a.size()},
      {"list_b_entries", built.lists.b.size()},
      {"list_c_entries", built.lists.c.size()},
  };
  std::string text;
  for (const auto& [name, value] : facts) text += std::string(name) + "=" + hex(value) + "\n";
  return text;
}

}  // namespace payload
