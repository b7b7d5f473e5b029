// Host tests of the paging-level switch: the choice of mode and what it
// touches, the trampoline search over the BIOS data area and the E820 table,
// the borrowed trampoline (zeroed, used, given back), the patched copy of the
// switch code, the new top-level table for both directions, the stale page,
// and the assembled switch block of the image read from its object file.
//
// Low memory (BIOS data area, trampoline) is a 1 MiB test buffer filled with
// a pattern; page tables and the boot parameter page are host memory.
#include "boot/paging/paging_switch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/fakes/fake_cpu.h"
#include "tools/common/elf64.h"

namespace {

// Taken before any test runs: the values the image carries in its file.
const std::uint32_t linked_paging_5level = paging_5level;
const std::uint32_t linked_top_level_shift = top_level_shift;
const std::uint32_t linked_pml4_entries_per_table = pml4_entries_per_table;
const std::uint64_t linked_trampoline_address = trampoline_address;

constexpr std::uint64_t cr4_pae = 1u << 5;
constexpr std::uint64_t cr4_la57 = 1u << 12;
constexpr std::size_t low_memory_size = 0x100000;

struct alignas(4096) table_page {
  std::uint64_t entries[512];
};

struct e820 {
  std::uint64_t base, length;
  std::uint32_t type;
};

std::uint64_t address_of(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

void restore_linked_globals() {
  paging_5level = linked_paging_5level;
  top_level_shift = linked_top_level_shift;
  pml4_entries_per_table = linked_pml4_entries_per_table;
  trampoline_address = linked_trampoline_address;
}

class PagingSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset_cpu();
    restore_linked_globals();
    boot_param_ref = nullptr;

    low_.resize(low_memory_size);
    for (std::size_t i = 0; i < low_.size(); ++i) low_[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12) + 1);
    set_switch_low_memory_for_tests(low_.data(), low_.size());
    // 639 KiB of base memory, EBDA at 639 KiB: the search top is 636 KiB.
    set_bda(639, 0x9fc0);

    page_ = std::make_unique<boot_param_page>();
    set_cmdline("");
    // Usable [4 KiB, 576 KiB): the trampoline goes to 568 KiB.
    set_e820({{0x1000, 0x8f000, 1}, {0x90000, 0x10000, 2}, {0x100000, 0x7f00000, 1}});

    // The loader's tables: a PML5 whose entry 0 leads to the PML4. The PML4's
    // entries are marked not present (and entry 1 of the PML5 too) so that a
    // walk of the tree in use stops at these two host pages.
    for (std::size_t i = 0; i < 512; ++i) pml4_.entries[i] = ((i + 1) << 21) | 0x62;
    pml5_ = {};
    pml5_.entries[0] = address_of(&pml4_) | 0x67;
    pml5_.entries[1] = 0xbad000 | 0x66;
    std::memset(&top_, 0xee, sizeof(top_));
    top_before_ = top_;

    processor(7, true);
    start_in(false);
    fake::cpu().on_paging_switch = [this](const void* code, std::uint32_t top_table) {
      ++switches_;
      seen_code_ = code;
      seen_top_table_ = top_table;
      seen_trampoline_.assign(low_.begin() + top_table, low_.begin() + top_table + trampoline_size);
      fake::cpu().cr4 ^= cr4_la57;
      fake::cpu().cr3 = top_table;
    };
  }

  void TearDown() override {
    set_switch_low_memory_for_tests(nullptr, 0);
    boot_param_ref = nullptr;
    restore_linked_globals();
  }

  void set_bda(unsigned base_kib, std::uint16_t ebda_segment) {
    low_[0x413] = static_cast<std::uint8_t>(base_kib);
    low_[0x414] = static_cast<std::uint8_t>(base_kib >> 8);
    low_[0x40e] = static_cast<std::uint8_t>(ebda_segment);
    low_[0x40f] = static_cast<std::uint8_t>(ebda_segment >> 8);
  }

  void set_cmdline(const std::string& text) {
    cmdline_ = text;
    const std::uint64_t at = address_of(cmdline_.c_str());
    set_page_cmdline_address(*page_, at);
  }

  void set_e820(const std::vector<e820>& map) {
    page_->e820_count = static_cast<std::uint8_t>(map.size());
    for (std::size_t i = 0; i < map.size(); ++i)
      page_->e820_records[i] = e820_record{map[i].base, map[i].length, map[i].type};
  }

  void set_tag(const char* tag) { std::memcpy(page_->efi_handoff.loader_tag, tag, 4); }

  void processor(std::uint32_t max_leaf, bool has_la57) {
    fake::cpu().on_cpuid = [this, max_leaf, has_la57](std::uint32_t leaf, std::uint32_t subleaf) {
      leaves_read_.push_back(leaf);
      if (leaf == 0) return arch::cpuid_regs{max_leaf, 0x756e6547, 0x6c65746e, 0x49656e69};
      if (leaf == 7 && subleaf == 0 && max_leaf >= 7) return arch::cpuid_regs{0, 0, has_la57 ? 1u << 16 : 0, 0};
      return arch::cpuid_regs{0, 0, 0, 0};
    };
  }

  void start_in(bool five_levels) {
    fake::cpu().cr4 = cr4_pae | (five_levels ? cr4_la57 : 0);
    fake::cpu().cr3 = five_levels ? address_of(&pml5_) : address_of(&pml4_);
  }

  void run() {
    low_before_ = low_;
    cr3_before_ = fake::cpu().cr3;
    switch_paging_levels(page_.get(), &top_);
  }

  bool leaf_read(std::uint32_t leaf) const {
    for (std::uint32_t l : leaves_read_)
      if (l == leaf) return true;
    return false;
  }

  const std::uint64_t* seen_top_table() const {
    return reinterpret_cast<const std::uint64_t*>(seen_trampoline_.data());
  }
  const std::uint8_t* seen_code_page() const { return seen_trampoline_.data() + trampoline_code_offset; }

  std::vector<std::uint8_t> low_, low_before_;
  std::unique_ptr<boot_param_page> page_;
  std::string cmdline_;
  table_page pml5_{}, pml4_{}, top_{}, top_before_{};
  std::uint64_t cr3_before_ = 0;
  std::vector<std::uint32_t> leaves_read_;
  unsigned switches_ = 0;
  const void* seen_code_ = nullptr;
  std::uint32_t seen_top_table_ = 0;
  std::vector<std::uint8_t> seen_trampoline_;  // the 8 KiB as the switch code found them
};

// --- The choice and what it touches ---

struct choice_case {
  const char* name;
  const char* cmdline;
  std::uint32_t max_leaf;
  bool has_la57;
  bool start_5level;
  bool want_5level;  // the globals and the final CR4.LA57
  bool cpuid_read;
  bool leaf7_read;
};

void PrintTo(const choice_case& c, std::ostream* os) { *os << c.name; }

class PagingSwitchChoice : public PagingSwitchTest, public ::testing::WithParamInterface<choice_case> {};

TEST_P(PagingSwitchChoice, SetsTheGlobalsAndSwitchesOnlyWhenTheModeDiffers) {
  const choice_case& c = GetParam();
  set_cmdline(c.cmdline);
  processor(c.max_leaf, c.has_la57);
  start_in(c.start_5level);

  run();

  EXPECT_EQ(boot_param_ref, page_.get());
  EXPECT_EQ(paging_5level, c.want_5level ? 1u : 0u);
  EXPECT_EQ(top_level_shift, c.want_5level ? 48u : 39u);
  EXPECT_EQ(pml4_entries_per_table, c.want_5level ? 512u : 1u);
  EXPECT_EQ((fake::cpu().cr4 & cr4_la57) != 0, c.want_5level);
  EXPECT_EQ(!leaves_read_.empty(), c.cpuid_read);
  EXPECT_EQ(leaf_read(7), c.leaf7_read);
  // Low memory reads the same afterwards, whether it was borrowed or not.
  EXPECT_TRUE(low_ == low_before_);

  const bool switched = c.want_5level != c.start_5level;
  EXPECT_EQ(switches_, switched ? 1u : 0u);
  if (switched) {
    EXPECT_EQ(fake::cpu().cr3, address_of(&top_));
    EXPECT_EQ(trampoline_address, 0x8e000u);
  } else {
    EXPECT_EQ(fake::cpu().cr3, cr3_before_);
    EXPECT_EQ(fake::cpu().cr3_writes, 0u);
    EXPECT_EQ(trampoline_address, 0u);
    EXPECT_EQ(std::memcmp(&top_, &top_before_, sizeof(top_)), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    PagingSwitch, PagingSwitchChoice,
    ::testing::Values(
        choice_case{"No5lvlKeepsFourLevelsWithoutCpuid", "no5lvl", 7, true, false, false, false, false},
        choice_case{"No5lvlAmongOtherWords", "console=ttyS0 no5lvl quiet", 7, false, false, false, false, false},
        choice_case{"MaxLeafBelowSevenLeavesLeafSevenUnread", "", 6, true, false, false, true, false},
        choice_case{"NoLa57StaysInFourLevels", "", 7, false, false, false, true, true},
        choice_case{"La57InFourLevelsSwitchesToFive", "", 7, true, false, true, true, true},
        choice_case{"OptionWithValueIsNotTheWord", "no5lvl=1", 7, true, false, true, true, true},
        choice_case{"La57AlreadyInFiveLevelsStays", "", 0xd, true, true, true, true, true},
        choice_case{"No5lvlInFiveLevelsSwitchesToFour", "no5lvl", 7, true, true, false, false, false},
        choice_case{"NoLa57InFiveLevelsSwitchesToFour", "", 7, false, true, false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The switch itself ---

TEST_F(PagingSwitchTest, FourToFiveGivesAPml5WithTheOldPml4AsItsOnlyEntry) {
  fake::cpu().cr3 = address_of(&pml4_) | 0x18;  // PWT and PCD stay behind: the entry takes the address only
  run();

  ASSERT_EQ(switches_, 1u);
  EXPECT_EQ(seen_top_table()[0], address_of(&pml4_) | 0x67);
  for (std::size_t i = 1; i < 512; ++i) ASSERT_EQ(seen_top_table()[i], 0u) << "entry " << i;
  EXPECT_EQ(std::memcmp(&top_, seen_top_table(), sizeof(top_)), 0);
  EXPECT_EQ(fake::cpu().cr3, address_of(&top_));
  EXPECT_NE(fake::cpu().cr4 & cr4_la57, 0u);
}

TEST_F(PagingSwitchTest, FiveToFourGivesACopyOfThePml4ThatPml5EntryZeroNames) {
  set_cmdline("no5lvl");
  start_in(true);
  run();

  ASSERT_EQ(switches_, 1u);
  EXPECT_EQ(std::memcmp(seen_top_table(), &pml4_, sizeof(pml4_)), 0);
  EXPECT_EQ(std::memcmp(&top_, &pml4_, sizeof(pml4_)), 0);
  EXPECT_EQ(fake::cpu().cr3, address_of(&top_));
  EXPECT_EQ(fake::cpu().cr4 & cr4_la57, 0u);
}

TEST_F(PagingSwitchTest, TheCallRunsAPatchedCopyInTheZeroedTrampoline) {
  run();

  ASSERT_EQ(switches_, 1u);
  const std::uint64_t trampoline = 0x8e000;
  ASSERT_EQ(trampoline_address, trampoline);
  EXPECT_EQ(seen_top_table_, trampoline);
  EXPECT_EQ(seen_code_, low_.data() + trampoline + trampoline_code_offset);

  // The block, with the far jump's operand moved onto the copy.
  const std::uint8_t* code = seen_code_page();
  std::uint16_t operand_at;
  std::memcpy(&operand_at, paging_switch_code + paging_switch_patch_offset_at, 2);
  for (std::size_t i = 0; i < paging_switch_block_size; ++i) {
    if (i >= operand_at && i < operand_at + 4u) continue;
    ASSERT_EQ(code[i], paging_switch_code[i]) << "byte " << i;
  }
  std::uint32_t operand, original;
  std::memcpy(&operand, code + operand_at, 4);
  std::memcpy(&original, paging_switch_code + operand_at, 4);
  EXPECT_EQ(operand, original + trampoline + trampoline_code_offset);

  // Everything else of the 8 KiB was zeroed before use.
  for (std::size_t i = paging_switch_block_size; i < 0x1000; ++i) ASSERT_EQ(code[i], 0) << "code page byte " << i;
  for (std::size_t i = 1; i < 512; ++i) ASSERT_EQ(seen_top_table()[i], 0u) << "table entry " << i;

  // And all of it is given back.
  EXPECT_TRUE(low_ == low_before_);
}

TEST_F(PagingSwitchTest, StalePageIsCleanedBeforeItIsRead) {
  // A page copied wholesale from the file: the marker is set and bytes
  // outside the kept ranges hold junk, among them the command line's upper
  // half. Read before the cleaning, the command line would lie at 0xdead << 32.
  page_->stale_copy_marker = 1;
  page_->header.cmdline_address = 0;
  page_->cmdline_address_high = 0xdead;
  std::memset(page_->unused_eec, 0xa5, sizeof(page_->unused_eec));
  bool clean_when_consulted = false;
  auto answer = fake::cpu().on_cpuid;
  fake::cpu().on_cpuid = [&](std::uint32_t leaf, std::uint32_t subleaf) {
    if (leaves_read_.empty())
      clean_when_consulted = boot_param_ref == page_.get() && page_->stale_copy_marker == 0 &&
                             page_->cmdline_address_high == 0;
    return answer(leaf, subleaf);
  };

  run();

  EXPECT_TRUE(clean_when_consulted);
  EXPECT_EQ(page_->unused_eec[0], 0);
  EXPECT_EQ(page_->stale_copy_marker, 0);
  // The kept E820 table still gave the trampoline.
  EXPECT_EQ(trampoline_address, 0x8e000u);
}

// --- The trampoline search ---

struct search_case {
  const char* name;
  const char* tag;  // nullptr: no EFI hand-over
  unsigned base_kib;
  std::uint16_t ebda_segment;
  std::vector<e820> map;
  std::uint64_t top, trampoline;
};

void PrintTo(const search_case& c, std::ostream* os) { *os << c.name; }

class PagingSwitchSearch : public PagingSwitchTest, public ::testing::WithParamInterface<search_case> {};

TEST_P(PagingSwitchSearch, FindsTopAndTrampoline) {
  const search_case& c = GetParam();
  if (c.tag) set_tag(c.tag);
  set_bda(c.base_kib, c.ebda_segment);
  set_e820(c.map);

  const std::uint64_t top = trampoline_search_top(*page_);
  EXPECT_EQ(top, c.top);
  EXPECT_EQ(find_trampoline_address(*page_, top), c.trampoline);
}

constexpr std::uint32_t ram = 1, reserved = 2;

INSTANTIATE_TEST_SUITE_P(
    PagingSwitch, PagingSwitchSearch,
    ::testing::Values(
        // The search top.
        search_case{"El64PageIgnoresTheBiosDataArea", "EL64", 512, 0x7000, {}, 0x9f000, 0x9d000},
        search_case{"El32PageIgnoresTheBiosDataArea", "EL32", 100, 0x2100, {}, 0x9f000, 0x9d000},
        search_case{"OtherTagReadsTheBiosDataArea", "XL64", 512, 0, {}, 0x80000, 0x7e000},
        search_case{"Base640KiBIsClampedAndEbdaAboveIsIgnored", nullptr, 640, 0x9fc0, {}, 0x9f000, 0x9d000},
        search_case{"EbdaBelowBaseIsTheTop", nullptr, 636, 0x9e80, {}, 0x9e000, 0x9c000},
        search_case{"UnalignedEbdaRoundsDown", nullptr, 636, 0x9e81, {}, 0x9e000, 0x9c000},
        search_case{"NoEbdaLeavesTheBase", nullptr, 512, 0, {}, 0x80000, 0x7e000},
        search_case{"UnalignedBaseRoundsDown", nullptr, 513, 0, {}, 0x80000, 0x7e000},
        search_case{"BaseBelow128KiBIsReplaced", nullptr, 100, 0, {}, 0x9f000, 0x9d000},
        search_case{"Base128KiBIsKept", nullptr, 128, 0, {}, 0x20000, 0x1e000},
        search_case{"EbdaAt128KiBIsIgnored", nullptr, 512, 0x2000, {}, 0x80000, 0x7e000},
        search_case{"EbdaJustAbove128KiBIsUsed", nullptr, 512, 0x2001, {}, 0x20000, 0x1e000},
        // The E820 walk, below top 0x9f000.
        search_case{"LastUsableRangeIsCutAtTop", "EL64", 0, 0,
                    {{0x1000, 0x9ec00, ram}, {0x9fc00, 0x400, reserved}, {0x100000, 0x7f00000, ram}},
                    0x9f000, 0x9d000},
        search_case{"RangeEndingBelowTopGivesItsEndRoundedDown", "EL64", 0, 0, {{0x1000, 0x8f800, ram}},
                    0x9f000, 0x8e000},
        search_case{"ReservedRangeIsSkipped", "EL64", 0, 0, {{0x1000, 0x5f000, ram}, {0x60000, 0x3f000, reserved}},
                    0x9f000, 0x5e000},
        search_case{"RangeAtTopIsSkipped", "EL64", 0, 0, {{0x1000, 0x5f000, ram}, {0x9f000, 0x1000, ram}},
                    0x9f000, 0x5e000},
        search_case{"CandidateBelowItsRangeIsSkipped", "EL64", 0, 0,
                    {{0x1000, 0x5f000, ram}, {0x9e000, 0x1c00, ram}}, 0x9f000, 0x5e000},
        search_case{"RangeEndingBelow8KiBWrapsAndEndsTheSearch", "EL64", 0, 0,
                    {{0x1000, 0x5f000, ram}, {0, 0x1000, ram}}, 0x9f000, 0x9d000},
        search_case{"HugeLengthIsCutAtTopWithoutWrapping", "EL64", 0, 0,
                    {{0x1000, 0x5f000, ram}, {0x3000, ~std::uint64_t{0}, ram}}, 0x9f000, 0x9d000},
        search_case{"NoUsableRangeGivesTopMinus8KiB", "EL64", 0, 0, {{0x1000, 0x9e000, reserved}}, 0x9f000,
                    0x9d000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PagingSwitchTest, SearchReadsNoMoreThanTheTableHolds) {
  // A count beyond the 128 slots (the file's 0xff fill reads as 255): what
  // lies after the table must not count as a record.
  page_->e820_count = 200;
  page_->e820_records[127] = e820_record{0x1000, 0x5f000, ram};
  const e820_record beyond{0x10000, 0x20000, ram};
  std::memcpy(reinterpret_cast<std::uint8_t*>(page_.get()) + offsetof(boot_param_page, e820_records) + 150 * 20,
              &beyond, sizeof(beyond));

  EXPECT_EQ(find_trampoline_address(*page_, 0x9f000), 0x5e000u);
}

// --- The assembled block ---

std::filesystem::path build_directory() {
  // The test binary is <build>/tests/unit/unit_tests.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
}

// Offset -> instruction text of objdump's decoding of [start, stop) of bytes.
std::map<std::uint64_t, std::string> disassemble(const std::filesystem::path& file, const char* machine,
                                                 unsigned start, unsigned stop) {
  const std::string command = "objdump -D -b binary -m" + std::string(machine) + " --start-address=" +
                              std::to_string(start) + " --stop-address=" + std::to_string(stop) + " " +
                              file.string();
  std::map<std::uint64_t, std::string> out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof(line), pipe)) {
    // "  1d:\t48 c1 e3 20          \tshl    $0x20,%rbx"
    char* colon = std::strchr(line, ':');
    char* text = std::strrchr(line, '\t');
    if (colon == nullptr || text == nullptr || text < colon) continue;
    char* end = nullptr;
    const std::uint64_t offset = std::strtoull(line, &end, 16);
    if (end != colon) continue;
    std::string instruction(text + 1);
    while (!instruction.empty() && (instruction.back() == '\n' || instruction.back() == ' '))
      instruction.pop_back();
    out[offset] = instruction;
  }
  pclose(pipe);
  return out;
}

TEST_F(PagingSwitchTest, ACandidateOverTheTablesInUseIsPassedOverLikeOneThatDoesNotFit) {
  // Usable [4 KiB, 576 KiB) and [576 KiB, 600 KiB): the last record gives
  // 592 KiB unless something there must be avoided; the record before it
  // then gives 568 KiB.
  set_e820({{0x1000, 0x8f000, ram}, {0x90000, 0x6000, ram}});
  EXPECT_EQ(find_trampoline_address(*page_, 0x9f000), 0x94000u);
  const auto avoid_592k = [](std::uint64_t start, std::uint64_t end) { return start < 0x95000 && 0x95000 < end; };
  EXPECT_EQ(find_trampoline_address(*page_, 0x9f000, avoid_592k), 0x8e000u);
}

TEST(PagingSwitchTables, OverlapCoversEveryTablePageOfTheTreeInUse) {
  fake::reset_cpu();
  // A 4-level tree: PML4 -> PDPT -> PD -> one page table; a 2 MiB leaf and a
  // 1 GiB leaf, whose targets are not tables.
  static table_page pml4, pdpt, pd, pt;
  pml4 = {};
  pdpt = {};
  pd = {};
  pt = {};
  const auto at = [](const table_page& t) { return reinterpret_cast<std::uint64_t>(&t); };
  pml4.entries[0] = at(pdpt) | 0x63;
  pdpt.entries[0] = at(pd) | 0x63;
  pdpt.entries[1] = 0x40000000 | 0xe3;  // 1 GiB page
  pd.entries[0] = at(pt) | 0x63;
  pd.entries[1] = 0x200000 | 0xe3;  // 2 MiB page
  pt.entries[0] = 0x5000 | 0x63;    // a 4 KiB page: not a table
  fake::cpu().cr3 = at(pml4) | 0x18;
  fake::cpu().cr4 = 0x20;

  std::uint64_t lowest = ~std::uint64_t{0}, highest = 0;
  for (const table_page* t : {&pml4, &pdpt, &pd, &pt}) {
    EXPECT_TRUE(overlaps_tables_in_use(at(*t), at(*t) + 1));
    EXPECT_TRUE(overlaps_tables_in_use(at(*t) + 0xfff, at(*t) + 0x2fff));
    lowest = std::min(lowest, at(*t));
    highest = std::max(highest, at(*t) + 0x1000);
  }
  EXPECT_FALSE(overlaps_tables_in_use(lowest - 0x2000, lowest));
  EXPECT_FALSE(overlaps_tables_in_use(highest, highest + 0x2000));
  EXPECT_FALSE(overlaps_tables_in_use(0x5000, 0x6000));
  EXPECT_FALSE(overlaps_tables_in_use(0x200000, 0x201000));
  EXPECT_FALSE(overlaps_tables_in_use(0x40000000, 0x40001000));
  fake::reset_cpu();
}

TEST(PagingSwitchCode, AssembledBlockDecodesAtItsOffsets) {
  const auto object = build_directory() / "CMakeFiles/image_objects.dir/boot/paging/paging_switch_code.S.o";
  if (!std::filesystem::exists(object)) GTEST_SKIP() << "no image object at " << object;
  if (std::system("objdump --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no objdump";

  std::ifstream in(object, std::ios::binary);
  const elf::file elf(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
  const auto section = elf.section_named(".rodata.paging_switch_code");
  ASSERT_TRUE(section);
  const std::vector<std::uint8_t> block = elf.section_bytes(*section);
  ASSERT_EQ(block.size(), paging_switch_block_size);
  EXPECT_EQ(elf.symbol_value("paging_switch_code"), 0u);
  EXPECT_EQ(elf.symbol_value("switch_code_patch_offset"), paging_switch_patch_offset_at);

  // The fixed bytes the copiers use.
  std::uint16_t patch_offset;
  std::memcpy(&patch_offset, &block[paging_switch_patch_offset_at], 2);
  EXPECT_EQ(patch_offset, 0x60);
  std::uint32_t operand;
  std::memcpy(&operand, &block[0x60], 4);
  EXPECT_EQ(operand, 0x1du);
  for (std::size_t i = 0x68; i < block.size(); ++i) EXPECT_EQ(block[i], 0) << "byte " << i;

  const auto bytes = std::filesystem::path(testing::TempDir()) / "paging_switch_code.bin";
  std::ofstream(bytes, std::ios::binary).write(reinterpret_cast<const char*>(block.data()), block.size());

  // 64-bit part: the far return goes to the 32-bit part, and the far jump
  // back lands on an instruction boundary, the return point.
  const auto code64 = disassemble(bytes, "i386:x86-64", 0, 0x31);
  ASSERT_FALSE(code64.empty());
  ASSERT_TRUE(code64.count(0x13));
  EXPECT_NE(code64.at(0x13).find("lea"), std::string::npos) << code64.at(0x13);
  EXPECT_NE(code64.at(0x13).find("# 0x32"), std::string::npos) << code64.at(0x13);
  ASSERT_TRUE(code64.count(0x1b));
  EXPECT_NE(code64.at(0x1b).find("lret"), std::string::npos);
  ASSERT_TRUE(code64.count(0x1d)) << "the return point is not an instruction boundary";
  EXPECT_NE(code64.at(0x1d).find("shl"), std::string::npos);
  ASSERT_TRUE(code64.count(0x30));
  EXPECT_NE(code64.at(0x30).find("ret"), std::string::npos);

  // 32-bit part: decodes cleanly up to the far jump at 0x5f, whose target is
  // the return point; the EFER branch lands on an instruction.
  const auto code32 = disassemble(bytes, "i386", 0x32, paging_switch_code_length);
  ASSERT_FALSE(code32.empty());
  bool loads_cr3 = false;
  for (const auto& [offset, text] : code32) {
    EXPECT_EQ(text.find("(bad)"), std::string::npos) << offset << ": " << text;
    if (text.find("%edi,%cr3") != std::string::npos) loads_cr3 = true;
    if (text.rfind("jb", 0) == 0) {
      const std::uint64_t target = std::strtoull(text.c_str() + text.find("0x"), nullptr, 16);
      EXPECT_TRUE(code32.count(target)) << "jb to " << target;
    }
  }
  EXPECT_TRUE(loads_cr3);
  ASSERT_TRUE(code32.count(0x5f));
  EXPECT_NE(code32.at(0x5f).find("ljmp   $0x10,$0x1d"), std::string::npos) << code32.at(0x5f);
  EXPECT_EQ(std::prev(code32.end())->first, 0x5fu);
}

}  // namespace
