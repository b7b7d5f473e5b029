// The payload tool: the relocation lists of each kind against hand-computed
// entries, the lists area and the size trailer, the payload against libzstd,
// the derived facts and the generated texts, the refusals, and the command
// line's all-or-nothing output.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "payload_tool_path.h"
#include "tests/unit/elf_fixture.h"
#include "tools/payload/payload_builder.h"

namespace {

namespace fx = elf_fixture;
namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;
using entries = std::vector<std::uint32_t>;

// An expected list entry is the low 32 bits of vbase plus the field's offset in the moved image.
// For .text and .data this equals the low half of the field's own virtual address.
constexpr std::uint64_t vbase = 0xffffffff81000000;
// Output offsets are physical addresses minus this base, so .percpu at pbase+0x400000 lands at
// offset 0x400000 although its virtual address is 0.
constexpr std::uint64_t pbase = 0x1000000;
// Relocation type numbers of the x86-64 ELF ABI, written out here so that the expectations do not
// lean on constants from the tool under test.
constexpr std::uint32_t r_none = 0, r_64 = 1, r_pc32 = 2, r_plt32 = 4, r_gotpcrel = 9, r_32 = 10, r_32s = 11,
                        r_pc64 = 24;

// The kernel the tests start from:
//   segment 0  .text    R X  file 0x1000, 0x800 bytes   virtual vbase           physical pbase
//   segment 1  .data    RW   file 0x1800, 0x400 bytes   virtual vbase+0x200000  physical pbase+0x200000
//              .bss          0x400 more in memory
//   segment 2  .percpu  RW   file 0x1c00, 0x100 bytes   virtual 0 (zero-based)  physical pbase+0x400000
//   segment 3  PT_GNU_STACK
// plus .debug_info, not allocated. The entry is at physical pbase + 0x10.
struct kernel {
  // Still open for changes: tests add relocations or alter segments here, and the ELF bytes exist
  // only once build() is called.
  fx::builder b;
  // Section indices as returned by the builder.
  unsigned text = 0, data = 0, bss = 0, percpu = 0, debug = 0;
  // Symbol indices. no_sym stays 0, the index ELF reserves for "no symbol", so a row can use it
  // like the others.
  unsigned no_sym = 0, text_sym = 0, data_sym = 0, bss_sym = 0, percpu_sym = 0, abs_sym = 0, data_section_sym = 0;
};

// Fills in the accepted baseline. Tests depart from it in a few places, so its sizes and addresses
// feed many expected numbers below; changing one here means recomputing those.
kernel standard_kernel(bool with_relocation_sections = true) {
  kernel k;
  auto& b = k.b;
  // The entry is a physical address; a virtual one is among the refusals tested below.
  b.entry = pbase + 0x10;
  // Values run: type, flags, file offset, virtual address, physical address, file size, memory
  // size, alignment. The load segments leave the alignment at the builder's default, which has to
  // pass the tool's 2 MiB check.
  b.segments = {
      {fx::pt_load, fx::pf_r | fx::pf_x, 0x1000, vbase, pbase, 0x800, 0x800},
      {fx::pt_load, fx::pf_r | fx::pf_w, 0x1800, vbase + 0x200000, pbase + 0x200000, 0x400, 0x800},
      {fx::pt_load, fx::pf_r | fx::pf_w, 0x1c00, 0, pbase + 0x400000, 0x100, 0x100},
      {fx::pt_gnu_stack, fx::pf_r | fx::pf_w, 0, 0, 0, 0, 0, 0x10},
  };
  const auto rw = fx::shf_alloc | fx::shf_write;
  k.text = b.section(".text", fx::sht_progbits, fx::shf_alloc | fx::shf_execinstr, vbase, 0x1000, 0x800);
  k.data = b.section(".data", fx::sht_progbits, rw, vbase + 0x200000, 0x1800, 0x400);
  // A nobits section takes no room in the file, so it can share offset 0x1c00 with .percpu.
  k.bss = b.section(".bss", fx::sht_nobits, rw, vbase + 0x200400, 0x1c00, 0x400);
  k.percpu = b.section(".percpu", fx::sht_progbits, rw, 0, 0x1c00, 0x100);
  // Without the alloc flag and outside the load segments, so relocations against it must be
  // ignored rather than refused.
  k.debug = b.section(".debug_info", fx::sht_progbits, 0, 0, 0x1d00, 0x100);
  k.text_sym = b.symbol("text_sym", static_cast<std::uint16_t>(k.text), vbase + 0x100);
  k.data_sym = b.symbol("data_sym", static_cast<std::uint16_t>(k.data), vbase + 0x200040);
  k.bss_sym = b.symbol("bss_sym", static_cast<std::uint16_t>(k.bss), vbase + 0x200500);
  k.percpu_sym = b.symbol("percpu_sym", static_cast<std::uint16_t>(k.percpu), 0x40);
  // An absolute symbol belongs to no section, so its value stays put when the kernel moves.
  k.abs_sym = b.symbol("abs_sym", fx::shn_abs, 0x1234);
  k.data_section_sym = b.section_symbol(k.data);
  // A kernel linked with --emit-relocs always has some: here one that needs no entry.
  if (with_relocation_sections) b.rela(k.text, vbase + 0x700, r_pc32, k.text_sym, -4);
  return k;
}

// Stops after collecting the lists, so the tests of list contents involve neither the area layout
// nor compression.
payload::relocation_lists lists_of(const kernel& k) {
  return payload::collect_relocation_lists(elf::file(k.b.build()));
}

// Reads a little-endian word. The top byte is widened to unsigned first, because shifting a
// promoted int by 24 could reach the sign bit. The caller must leave four bytes from at onwards.
std::uint32_t u32_at(const bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The expected list follows from which end of the reference moves. An absolute field pointing at
// code or data needs the displacement added: A for 32 bits, C for 64. A PC-relative field needs
// nothing if both ends move together. If its place moves but its target does not, the displacement
// is subtracted (B); per-processor code references are the reverse case, fixed target address and
// moving place. From per-processor data to code the target moves against a fixed place, so it is
// added again.
TEST(PayloadLists, EachRelocationKindLandsInItsListOrNowhere) {
  struct row {
    const char* what;
    // A pointer to member, because the index is known only after the loop has built that row's
    // kernel.
    unsigned kernel::*section;
    std::uint64_t r_offset;
    std::uint32_t type;
    unsigned kernel::*symbol;
    char list;  // 'A', 'B', 'C' or '-' for no entry
    // For .percpu the entry comes from the physical side: field 0x8 has output offset 0x400008,
    // and the low half of vbase+0x400008 is 0x81400008.
    std::uint32_t entry;
  };
  const row rows[] = {
      {"64-bit pointer to code", &kernel::data, vbase + 0x200008, r_64, &kernel::text_sym, 'C', 0x81200008},
      {"64-bit pointer through a section symbol", &kernel::data, vbase + 0x200010, r_64, &kernel::data_section_sym,
       'C', 0x81200010},
      {"64-bit pointer to .bss", &kernel::data, vbase + 0x200018, r_64, &kernel::bss_sym, 'C', 0x81200018},
      {"64-bit pointer to a per-processor variable", &kernel::data, vbase + 0x200020, r_64, &kernel::percpu_sym, '-',
       0},
      {"64-bit absolute symbol", &kernel::data, vbase + 0x200028, r_64, &kernel::abs_sym, '-', 0},
      {"64-bit value without symbol", &kernel::data, vbase + 0x200030, r_64, &kernel::no_sym, '-', 0},
      {"32S address of data", &kernel::text, vbase + 0x20, r_32s, &kernel::data_sym, 'A', 0x81000020},
      {"32 address of code", &kernel::text, vbase + 0x24, r_32, &kernel::text_sym, 'A', 0x81000024},
      {"32S per-processor offset", &kernel::text, vbase + 0x28, r_32s, &kernel::percpu_sym, '-', 0},
      {"PC32 from code to a per-processor variable", &kernel::text, vbase + 0x30, r_pc32, &kernel::percpu_sym, 'B',
       0x81000030},
      {"PLT32 from code to an absolute symbol", &kernel::text, vbase + 0x34, r_plt32, &kernel::abs_sym, 'B',
       0x81000034},
      {"PC32 from code to data", &kernel::text, vbase + 0x38, r_pc32, &kernel::data_sym, '-', 0},
      {"PC32 from per-processor data to code", &kernel::percpu, 0x8, r_pc32, &kernel::text_sym, 'A', 0x81400008},
      {"PC32 inside per-processor data", &kernel::percpu, 0xc, r_pc32, &kernel::percpu_sym, '-', 0},
      {"PC64 from data to code", &kernel::data, vbase + 0x200038, r_pc64, &kernel::text_sym, '-', 0},
      {"PC64 from per-processor data to code", &kernel::percpu, 0x10, r_pc64, &kernel::text_sym, 'C', 0x81400010},
      {"NONE", &kernel::text, vbase + 0x40, r_none, &kernel::text_sym, '-', 0},
      {"debugging information is not loaded", &kernel::debug, 0x8, r_64, &kernel::text_sym, '-', 0},
      {"nor checked", &kernel::debug, 0x10, r_gotpcrel, &kernel::text_sym, '-', 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // A fresh kernel per row keeps entries from piling up. The relocation it already carries is
    // PC32 from code to code and adds nothing to the lists.
    kernel k = standard_kernel();
    k.b.rela(k.*r.section, r.r_offset, r.type, k.*r.symbol, -4);
    const auto lists = lists_of(k);
    // Braces make a vector holding this one value; parentheses would make a vector of that many
    // zeros.
    const entries one{r.entry};
    // The three lists are compared for each row, so an entry that lands in the wrong list or in
    // two lists fails as well.
    EXPECT_EQ(lists.a, r.list == 'A' ? one : entries{});
    EXPECT_EQ(lists.b, r.list == 'B' ? one : entries{});
    EXPECT_EQ(lists.c, r.list == 'C' ? one : entries{});
  }
}

TEST(PayloadLists, EntriesAreSortedWithinEachList) {
  kernel k = standard_kernel();
  // Out of order on purpose, so that keeping the input order would fail the expectations.
  for (std::uint64_t at : {0x300, 0x100, 0x200}) {
    k.b.rela(k.text, vbase + at, r_32s, k.data_sym);
    k.b.rela(k.text, vbase + at + 8, r_pc32, k.percpu_sym);
    // Dividing by 0x10 turns 0x300 into field offset 0x30 of .data, hence entry 0x81200030.
    k.b.rela(k.data, vbase + 0x200000 + at / 0x10, r_64, k.text_sym);
  }
  const auto lists = lists_of(k);
  EXPECT_EQ(lists.a, (entries{0x81000100, 0x81000200, 0x81000300}));
  EXPECT_EQ(lists.b, (entries{0x81000108, 0x81000208, 0x81000308}));
  EXPECT_EQ(lists.c, (entries{0x81200010, 0x81200020, 0x81200030}));
}

TEST(PayloadLists, AreaReadBackwardsGivesListAThenBThenC) {
  // The empty B list checks that a list without entries still gets its terminator.
  const payload::relocation_lists lists{{0x81000020, 0x81000024}, {}, {0x81200008, 0x81200010}};
  const bytes area = payload::image_reloc_lists(lists);
  // In ascending address order, so it must be read from the right: 0x81000020, 0x81000024, 0 ends
  // A; the next 0 ends the empty B; 0x81200008, 0x81200010, 0 is C. Backwards, the entries of a
  // list come out ascending.
  const entries forward = {0, 0x81200010, 0x81200008, 0, 0, 0x81000024, 0x81000020};
  ASSERT_EQ(area.size(), forward.size() * 4);
  for (std::size_t i = 0; i < forward.size(); ++i) EXPECT_EQ(u32_at(area, i * 4), forward[i]) << "word " << i;

  // With no entries the three terminators remain, 12 zero bytes.
  EXPECT_EQ(payload::image_reloc_lists({}), bytes(12, 0));
}

// Reads the lists the way the image does: u32 entries from the end of the
// decompressed image downwards, three lists each ended by 0. Returns them and
// where the area starts.
std::pair<payload::relocation_lists, std::size_t> read_lists_backwards(const bytes& image) {
  payload::relocation_lists lists;
  std::size_t at = image.size();
  // This order must match the order in which the area is read from its end, as nothing in the area
  // labels a list.
  for (auto* list : {&lists.a, &lists.b, &lists.c}) {
    while (true) {
      // Stepping down before reading works because at starts one past the last byte. The image
      // must hold three zero words, since they alone stop the walk.
      at -= 4;
      const std::uint32_t e = u32_at(image, at);
      if (e == 0) break;
      list->push_back(e);
    }
  }
  // After the third terminator, at is the lowest byte of the area.
  return {lists, at};
}

TEST(PayloadFrame, DecompressesToTheKernelFollowedByItsListsAndEndsWithTheSize) {
  kernel k = standard_kernel();
  k.b.rela(k.text, vbase + 0x20, r_32s, k.data_sym);
  k.b.rela(k.text, vbase + 0x30, r_pc32, k.percpu_sym);
  k.b.rela(k.data, vbase + 0x200008, r_64, k.text_sym);
  k.b.rela(k.data, vbase + 0x200010, r_64, k.bss_sym);
  const bytes elf = k.b.build();
  const auto built = payload::build_payload(elf);
  const bytes& p = built.payload;

  // Measures the frame from its own structure, so the four bytes after it can be checked as a
  // separate trailer.
  const std::size_t frame = ZSTD_findFrameCompressedSize(p.data(), p.size());
  ASSERT_FALSE(ZSTD_isError(frame)) << ZSTD_getErrorName(frame);
  EXPECT_EQ(frame + 4, p.size());
  EXPECT_EQ(built.facts.packed_size, p.size());

  ZSTD_frameHeader zfh{};
  // Zero means the header was fully decoded; a positive result would ask for more input.
  ASSERT_EQ(ZSTD_getFrameHeader(&zfh, p.data(), frame), 0u);
  EXPECT_EQ(zfh.checksumFlag, 1u);
  EXPECT_EQ(zfh.frameContentSize, built.facts.unpacked_size);

  // The 16 spare bytes leave room beyond the stated size, so n is compared as a result and not
  // capped by the buffer.
  bytes image(built.facts.unpacked_size + 16);
  const std::size_t n = ZSTD_decompress(image.data(), image.size(), p.data(), frame);
  ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  image.resize(n);
  // Three terminators plus four entries (one in A, one in B, two in C) make 28 bytes after the ELF
  // file.
  EXPECT_EQ(n, elf.size() + 4 * (3 + 4));
  // The trailer repeats the decompressed size as a little-endian word directly after the frame.
  EXPECT_EQ(u32_at(p, frame), n);
  EXPECT_TRUE(std::equal(elf.begin(), elf.end(), image.begin()));

  const auto [lists, area_start] = read_lists_backwards(image);
  // The area begins right at the end of the ELF bytes, with no padding between.
  EXPECT_EQ(area_start, elf.size());
  EXPECT_EQ(lists.a, entries{0x81000020});
  EXPECT_EQ(lists.b, entries{0x81000030});
  EXPECT_EQ(lists.c, (entries{0x81200008, 0x81200010}));
}

TEST(PayloadFacts, DerivedFromTheLoadSegmentsAndTheEntry) {
  struct row {
    const char* what;
    std::function<void(kernel&)> change;
    payload::kernel_facts expected;  // packed_size and unpacked_size are not compared
  };
  // The standard numbers: the last segment ends in memory at 0x400000+0x100, rounded up to 4 KiB
  // as 0x401000. Code ends at 0x800, rounded to 0x1000. The relocation limit is the unrounded end
  // of file bytes, 0x400100. The program header count of 4 includes PT_GNU_STACK.
  const row rows[] = {
      {"standard kernel", [](kernel&) {}, {0, 0, 0x401000, 0x1000, 0x400100, 0x10, 4}},
      {"code in two segments, uneven sizes",
       [](kernel& k) {
         // Making .data executable extends the code span to it, and also makes the entry set below
         // acceptable.
         k.b.segments[1].flags |= fx::pf_x;
         // Code now ends at 0x201234, giving a span of 0x202000. Using the file size of 0x400
         // would give 0x201000 instead.
         k.b.segments[1].memsz = 0x1234;
         k.b.segments[2].filesz = 0x80;
         // One byte past a page boundary: 0x402001 rounds up to 0x403000, while the limit follows
         // the file size to 0x400080.
         k.b.segments[2].memsz = 0x2001;
         k.b.entry = pbase + 0x200010;
       },
       {0, 0, 0x403000, 0x202000, 0x400080, 0x200010, 4}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    kernel k = standard_kernel();
    r.change(k);
    k.b.rela(k.data, vbase + 0x200008, r_64, k.text_sym);
    const bytes elf = k.b.build();
    const auto f = payload::build_payload(elf).facts;
    // Three terminators and the single C entry added above.
    EXPECT_EQ(f.unpacked_size, elf.size() + 4 * (3 + 1));
    EXPECT_EQ(f.kernel_min_area, r.expected.kernel_min_area);
    EXPECT_EQ(f.kernel_code_span, r.expected.kernel_code_span);
    EXPECT_EQ(f.reloc_target_limit, r.expected.reloc_target_limit);
    EXPECT_EQ(f.kernel_entry_offset, r.expected.kernel_entry_offset);
    EXPECT_EQ(f.kernel_phnum, r.expected.kernel_phnum);
  }
}

// Maps the text before sep to the value after it, up to the next space or the line's end: "#define
// KERNEL_PHNUM 4" gives KERNEL_PHNUM and 4. A later line with the same key replaces the earlier
// one.
std::map<std::string, std::string> lines_split(const std::string& text, const std::string& prefix, char sep) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Searching backwards from position 0 is a starts-with test; an empty prefix accepts any line.
    if (line.rfind(prefix, 0) != 0) continue;
    line = line.substr(prefix.size());
    const auto at = line.find(sep);
    const auto end = line.find(' ', at + 1);
    // A line without sep becomes a key as a whole, so a stray line shows up in the comparison of
    // the maps.
    out[line.substr(0, at)] = line.substr(at + 1, end == std::string::npos ? end : end - at - 1);
  }
  return out;
}

// The three added relocations give one A entry, two B entries and no C entry, which the counts in
// the facts file must repeat.
TEST(PayloadFacts, HeaderAndFactsFileCarryTheDerivedValues) {
  kernel k = standard_kernel();
  k.b.rela(k.text, vbase + 0x20, r_32s, k.data_sym);
  k.b.rela(k.text, vbase + 0x30, r_pc32, k.percpu_sym);
  k.b.rela(k.text, vbase + 0x34, r_pc32, k.abs_sym);
  const auto built = payload::build_payload(k.b.build());
  const auto& f = built.facts;
  auto hex = [](std::uint64_t v) {
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
  };

  const std::string header = payload::header_text(f, "kernel.elf");
  EXPECT_EQ(header.substr(0, header.find('\n')),
            "// Generated by payload_tool from kernel.elf: build-time facts of the carried kernel.");
  // The two sizes depend on the compressor's output and the file's length, so they come from the
  // facts; the rest are fixed numbers. The segment count is decimal here but hexadecimal in the
  // facts file.
  const std::map<std::string, std::string> macros = {
      {"PACKED_SIZE", hex(f.packed_size)},
      {"UNPACKED_SIZE", hex(f.unpacked_size)},
      {"KERNEL_MIN_AREA", "0x401000"},
      {"KERNEL_CODE_SPAN", "0x1000"},
      {"RELOC_TARGET_LIMIT", "0x400100"},
      {"KERNEL_ENTRY_OFFSET", "0x10"},
      {"KERNEL_PHNUM", "4"},
  };
  EXPECT_EQ(lines_split(header, "#define ", ' '), macros);
  // The typed constants must follow this guard, since an assembler cannot read them. If the guard
  // is absent, substr throws and the test fails.
  const std::string constants = header.substr(header.find("#ifndef __ASSEMBLER__\n"));
  for (const auto& [macro, value] : macros) {
    std::string name = macro;
    for (char& c : name) c = static_cast<char>(std::tolower(c));
    EXPECT_NE(constants.find("inline constexpr unsigned long long " + name + " = " + macro + ";\n"),
              std::string::npos)
        << name;
  }
  EXPECT_EQ(header.substr(header.size() - 7), "#endif\n");

  const std::map<std::string, std::string> facts = {
      {"packed_size", hex(f.packed_size)},   {"unpacked_size", hex(f.unpacked_size)},
      {"kernel_min_area", "0x401000"},       {"kernel_code_span", "0x1000"},
      {"reloc_target_limit", "0x400100"},    {"kernel_entry_offset", "0x10"},
      {"kernel_phnum", "0x4"},               {"list_a_entries", "0x1"},
      {"list_b_entries", "0x2"},             {"list_c_entries", "0x0"},
  };
  EXPECT_EQ(lines_split(payload::facts_text(built), "", '='), facts);
}

TEST(PayloadLayout, SegmentMovesMayOverwriteSourcesOfEarlierSegments) {
  kernel k = standard_kernel();
  // The per-processor segment lands on the file bytes of .data, which moved before it.
  k.b.segments[2].paddr = pbase + 0x1800;
  EXPECT_NO_THROW(payload::build_payload(k.b.build()));
}

TEST(PayloadRefusals, EachNamesTheProblem) {
  struct row {
    const char* what;
    std::function<void(kernel&)> change;
    // Left empty in rows that need no change to the bytes; the loop tests it before calling.
    std::function<void(bytes&)> patch;  // applied to the written file
    const char* message;                // a part of the refusal's text
  };
  // change is called without a test, so rows that only patch bytes still need a callable.
  auto none = [](kernel&) {};
  // Captures by value because the returned function runs after these parameters are gone.
  auto field = [](unsigned kernel::*section, std::uint64_t r_offset, std::uint32_t type, unsigned kernel::*symbol) {
    return [=](kernel& k) { k.b.rela(k.*section, r_offset, type, k.*symbol); };
  };
  // Patched bytes are ELF header fields: byte 1 is in the magic, byte 4 is the class (1 means
  // 32-bit), and 0x28+3 raises the section table offset by 0x10000000. In the overlap row, .data
  // moves to 0x1900 and its 0x400 bytes reach 0x1d00, over .percpu's source at 0x1c00, which is
  // still to be moved. The field at 0xfc needs 8 bytes and ends at 0x400104, past the limit
  // 0x400100.
  const row rows[] = {
      {"not an ELF file", none, [](bytes& b) { b[1] = 'X'; }, "not an ELF file"},
      {"ELF32", none, [](bytes& b) { b[4] = 1; }, "not a little-endian ELF64 file"},
      {"other machine", [](kernel& k) { k.b.machine = 3; }, {},
       "not an ELF64 x86-64 executable (e_type 2, e_machine 3)"},
      {"shared object", [](kernel& k) { k.b.type = 3; }, {}, "not an ELF64 x86-64 executable (e_type 3"},
      {"relocatable object", [](kernel& k) { k.b.type = 1; }, {}, "not an ELF64 x86-64 executable (e_type 1"},
      {"tables outside the file", none, [](bytes& b) { b[0x28 + 3] = 0x10; }, "lies outside the file"},
      {"no PT_LOAD", [](kernel& k) { k.b.segments.erase(k.b.segments.begin(), k.b.segments.begin() + 3); }, {},
       "no PT_LOAD segment"},
      {"4 KiB alignment", [](kernel& k) { k.b.segments[1].align = 0x1000; }, {},
       "PT_LOAD segment 1: alignment 0x1000 is not a multiple of 2 MiB"},
      {"memory smaller than file", [](kernel& k) { k.b.segments[1].memsz = 0x200; }, {},
       "PT_LOAD segment 1: p_memsz 0x200 is smaller than p_filesz 0x400"},
      {"segment bytes beyond the file", [](kernel& k) { k.b.segments[2].filesz = k.b.segments[2].memsz = 0x100000; },
       {}, "PT_LOAD segment 2: its file bytes lie outside the file"},
      {"segment below the link base", [](kernel& k) { k.b.segments[2].paddr = 0x800000; }, {},
       "PT_LOAD segment 2: physical address 0x800000 lies below 0x1000000"},
      {"first segment elsewhere in physical memory", [](kernel& k) { k.b.segments[0].paddr = pbase + 0x200000; }, {},
       "the first PT_LOAD: physical address 0x1200000"},
      {"first segment elsewhere in virtual memory", [](kernel& k) { k.b.segments[0].vaddr = vbase + 0x1000; }, {},
       "virtual address 0xffffffff81001000 are not"},
      {"no file bytes at all",
       [](kernel& k) {
         // The entry then lies outside the file bytes too, yet the text expected is the one about
         // the empty image.
         for (auto& s : k.b.segments) s.filesz = 0;
       },
       {}, "empty image"},
      {"entry in data", [](kernel& k) { k.b.entry = pbase + 0x200010; }, {},
       "entry point 0x1200010 is not a physical address inside an executable PT_LOAD segment"},
      {"entry as a virtual address", [](kernel& k) { k.b.entry = vbase + 0x10; }, {},
       "entry point 0xffffffff81000010"},
      {"entry beyond the code's file bytes", [](kernel& k) { k.b.segments[0].filesz = 0x10; }, {}, "entry point"},
      {"move over a later segment's file bytes", [](kernel& k) { k.b.segments[1].paddr = pbase + 0x1900; }, {},
       "PT_LOAD segment 1: moving it to output offset 0x1900 overwrites the file bytes of PT_LOAD segment 2"},
      {"move over the relocation lists",
       [](kernel& k) { k.b.segments[2].paddr = pbase + k.b.build().size() - 0x80; }, {},
       "overwrites the relocation lists that follow the ELF bytes"},
      {"undefined symbol",
       [](kernel& k) { k.b.rela(k.text, vbase + 0x20, r_pc32, k.b.symbol("missing_fn", fx::shn_undef, 0)); }, {},
       "R_X86_64_PC32) at 0xffffffff81000020 in .rela.text: undefined symbol missing_fn"},
      {"symbol index beyond the table", [](kernel& k) { k.b.rela(k.text, vbase + 0x20, r_64, 99); }, {},
       "symbol index 99 is outside the symbol table"},
      {"GOT-relative type", field(&kernel::text, vbase + 0x20, r_gotpcrel, &kernel::text_sym), {},
       "relocation type 9 (R_X86_64_GOTPCREL) in .rela.text is not supported"},
      {"type without a name", field(&kernel::text, vbase + 0x20, 250, &kernel::text_sym), {},
       "relocation type 250 in .rela.text is not supported"},
      {"PC64 that loses the displacement", field(&kernel::text, vbase + 0x20, r_pc64, &kernel::percpu_sym), {},
       "a 64-bit field from which the displacement is subtracted has no relocation list"},
      {"field in .bss", field(&kernel::bss, vbase + 0x200400, r_64, &kernel::text_sym), {},
       ".rela.bss: applies to .bss, which has no file bytes"},
      {"field across the end of the file-backed bytes", field(&kernel::percpu, 0xfc, r_64, &kernel::text_sym), {},
       "the 8-byte field at output offset 0x4000fc reaches beyond reloc_target_limit 0x400100"},
      {"field in no segment",
       [](kernel& k) {
         // .data ends in memory at vbase+0x200800, so this allocated section is covered by no load
         // segment.
         const unsigned orphan =
             k.b.section(".orphan", fx::sht_progbits, fx::shf_alloc, vbase + 0x300000, 0x1d00, 0x40);
         k.b.rela(orphan, vbase + 0x300008, r_64, k.text_sym);
       },
       {}, "in .rela.orphan: the field lies in no PT_LOAD segment's file bytes"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    kernel k = standard_kernel();
    r.change(k);
    // Order matters: change acts on the description, patch on the finished bytes.
    bytes elf = k.b.build();
    if (r.patch) r.patch(elf);
    try {
      payload::build_payload(elf);
      // Reached if no refusal was thrown. The failure is not fatal, so the remaining rows still
      // run.
      ADD_FAILURE() << "not refused";
    } catch (const payload::refusal& e) {
      EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
    }
  }
}

TEST(PayloadRefusals, AKernelWithoutRelocationSectionsCannotMove) {
  // Differs from the baseline just by the missing relocation section: a kernel whose relocations
  // need no entries is accepted, one without any such section is not.
  kernel k = standard_kernel(false);
  try {
    payload::build_payload(k.b.build());
    ADD_FAILURE() << "not refused";
  } catch (const payload::refusal& e) {
    EXPECT_NE(std::string(e.what()).find("no relocation sections: link it with --emit-relocs"), std::string::npos)
        << e.what();
  }
}

// The command line, run as the build runs it.
class PayloadToolCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests running in parallel out of each other's directory.
    dir_ = fs::temp_directory_path() /
           ("payload_tool_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left, so the output listing
    // starts empty.
    fs::remove_all(dir_);
    // The kernel and the captured standard error stay outside out, so that listing it shows just
    // what the tool wrote there.
    fs::create_directories(dir_ / "out");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write_kernel(const bytes& elf) {
    // The name matters: the generated header quotes it in its first line.
    const fs::path path = dir_ / "kernel.elf";
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // the tool opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(elf.data()), elf.size());
    return path;
  }
  fs::path out(const char* name) const { return dir_ / "out" / name; }

  // Runs the tool; returns its exit status and puts its standard error in err.
  int run(const fs::path& kernel, std::string& err) {
    // Single quotes keep paths with spaces whole in the shell; the paths themselves must not
    // contain one.
    const std::string cmd = std::string("'") + PAYLOAD_TOOL_PATH + "' '" + kernel.string() + "' --payload '" +
                            out("payload.bin").string() + "' --header '" + out("kernel_constants.h").string() +
                            "' --facts '" + out("payload_facts.txt").string() + "' 2>'" +
                            (dir_ / "stderr.txt").string() + "'";
    const int status = std::system(cmd.c_str());
    err = read(dir_ / "stderr.txt");
    // The value from system() is a wait status, not an exit code. Without a normal exit the result
    // is -1, which matches neither expected status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::vector<std::string> outputs() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "out")) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before comparison.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(PayloadToolCommand, RefusalExitsWithOneAndLeavesNoFile) {
  kernel k = standard_kernel();
  k.b.segments[1].align = 0x1000;
  const fs::path bad = write_kernel(k.b.build());
  std::string err;
  EXPECT_EQ(run(bad, err), 1);
  // Compared whole, so any extra output on standard error fails the test.
  EXPECT_EQ(err,
            "payload_tool: " + bad.string() + ": PT_LOAD segment 1: alignment 0x1000 is not a multiple of 2 MiB\n");
  EXPECT_EQ(outputs(), std::vector<std::string>{});

  const fs::path missing = dir_ / "missing.elf";
  EXPECT_EQ(run(missing, err), 1);
  // Checks the beginning of the message and leaves the rest open.
  EXPECT_EQ(err.rfind("payload_tool: " + missing.string() + ": cannot read the file", 0), 0u) << err;
  EXPECT_EQ(outputs(), std::vector<std::string>{});
}

TEST_F(PayloadToolCommand, WritesThePayloadHeaderAndFacts) {
  kernel k = standard_kernel();
  k.b.rela(k.data, vbase + 0x200008, r_64, k.text_sym);
  const bytes elf = k.b.build();
  std::string err;
  // Fatal on failure, because the checks below read the files this run should have written.
  ASSERT_EQ(run(write_kernel(elf), err), 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(outputs(), (std::vector<std::string>{"kernel_constants.h", "payload.bin", "payload_facts.txt"}));

  // Builds the same input in this process and compares byte for byte, which relies on compression
  // giving the same output for the same input.
  const auto built = payload::build_payload(elf);
  const std::string payload_file = read(out("payload.bin"));
  EXPECT_EQ(bytes(payload_file.begin(), payload_file.end()), built.payload);
  EXPECT_EQ(read(out("kernel_constants.h")), payload::header_text(built.facts, "kernel.elf"));
  EXPECT_EQ(read(out("payload_facts.txt")), payload::facts_text(built));
}

}  // namespace
