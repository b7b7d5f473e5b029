// The identity mapper and the boot tables: which 2 MiB pages a range maps in
// 4- and 5-level trees, the flags of every entry made, entries that are never
// replaced, 1 GiB leaves, running out of table pages, and the set-up of the
// relocated image's tables (kept entry tables or a fresh top table, what is
// mapped, the encryption bit, the fatal text).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "boot/coco/sev.h"
#include "boot/image/boot_param_page.h"
#include "boot/image/link_layout.h"
#include "boot/lib/console.h"
#include "boot/paging/ident_map.h"
#include "boot/paging/paging_levels.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/fakes/fake_uart.h"

namespace {

using u64 = std::uint64_t;

constexpr u64 mib2 = 0x200000;
constexpr u64 gib1 = 0x40000000;
constexpr u64 address_bits = ((u64{1} << 52) - 1) & ~u64{0xfff};
constexpr u64 mark58 = u64{1} << 58;

// Zeroed memory with a given alignment, freed at the end of the test.
class aligned_block {
 public:
  aligned_block(u64 alignment, u64 bytes) : bytes_(bytes) {
    data_ = static_cast<unsigned char*>(std::aligned_alloc(alignment, bytes));
    std::memset(data_, 0, bytes);
  }
  ~aligned_block() { std::free(data_); }
  aligned_block(const aligned_block&) = delete;
  aligned_block& operator=(const aligned_block&) = delete;

  unsigned char* bytes() const { return data_; }
  u64* page(unsigned i) const { return reinterpret_cast<u64*>(data_ + i * 0x1000); }
  u64 address(u64 offset = 0) const { return reinterpret_cast<std::uintptr_t>(data_) + offset; }
  std::vector<unsigned char> snapshot() const { return {data_, data_ + bytes_}; }

 private:
  unsigned char* data_;
  u64 bytes_;
};

u64 address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
u64* table_at(u64 address) { return reinterpret_cast<u64*>(static_cast<std::uintptr_t>(address)); }

void use_paging_levels(int levels) {
  paging_5level = levels == 5;
  top_level_shift = levels == 5 ? 48 : 39;
  pml4_entries_per_table = levels == 5 ? 512 : 1;
}

// Everything a tree maps, found by reading every entry of every table.
struct walked_tree {
  struct leaf {
    int level;  // 1: 4 KiB, 2: 2 MiB, 3: 1 GiB
    u64 entry;
    bool operator==(const leaf&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const leaf& l) {
      return os << "level " << l.level << " entry 0x" << std::hex << l.entry << std::dec;
    }
  };
  std::map<u64, leaf> leaves;                 // by virtual address
  std::vector<std::pair<int, u64>> links;     // (level, entry) of entries that point to tables
  std::vector<u64> stray;                     // non-zero entries without the present bit
};

void walk_table(const u64* table, int level, u64 base, u64 c_bit, walked_tree& out) {
  const int shift = 12 + 9 * (level - 1);
  for (unsigned i = 0; i < 512; ++i) {
    const u64 e = table[i];
    if (!(e & entry_present)) {
      if (e) out.stray.push_back(e);
      continue;
    }
    const u64 va = base + (u64{i} << shift);
    if (level == 1 || ((level == 2 || level == 3) && (e & entry_page_size))) {
      out.leaves[va] = {level, e};
      continue;
    }
    out.links.emplace_back(level, e);
    walk_table(table_at(e & address_bits & ~c_bit), level - 1, va, c_bit, out);
  }
}

walked_tree walk(const u64* top, int levels, u64 c_bit = 0) {
  walked_tree tree;
  walk_table(top, levels, 0, c_bit, tree);
  return tree;
}

// The 2 MiB leaves a tree should hold.
std::map<u64, walked_tree::leaf> leaves_2m(const std::set<u64>& pages, u64 flags) {
  std::map<u64, walked_tree::leaf> out;
  for (u64 p : pages) out[p] = {2, p | flags};
  return out;
}

std::set<u64> consecutive_pages(u64 first, u64 count) {
  std::set<u64> out;
  for (u64 i = 0; i < count; ++i) out.insert(first + i * mib2);
  return out;
}

// Tables below the top table that a tree of these 2 MiB pages needs.
u64 tables_needed(const std::set<u64>& pages, int levels) {
  std::set<u64> pd, pdpt, pml4;
  for (u64 p : pages) {
    pd.insert(p >> 30);
    pdpt.insert(p >> 39);
    pml4.insert(p >> 48);
  }
  return pd.size() + pdpt.size() + (levels == 5 ? pml4.size() : 0);
}

// The bits of an entry that are not its address.
u64 flags_of(u64 entry, u64 c_bit = 0) { return entry & ~(address_bits & ~c_bit); }

// The PDPT and the page directory that cover va, or null.
u64* pdpt_of(const u64* top, int levels, u64 va) {
  u64 e = top[(va >> (levels == 5 ? 48 : 39)) & 0x1ff];
  if (levels == 5) {
    if (!(e & entry_present)) return nullptr;
    e = table_at(e & address_bits)[(va >> 39) & 0x1ff];
  }
  return e & entry_present ? table_at(e & address_bits) : nullptr;
}
u64* pd_of(const u64* top, int levels, u64 va) {
  const u64* pdpt = pdpt_of(top, levels, va);
  if (!pdpt) return nullptr;
  const u64 e = pdpt[(va >> 30) & 0x1ff];
  if (!(e & entry_present) || (e & entry_page_size)) return nullptr;
  return table_at(e & address_bits);
}

std::string level_name(int levels) { return levels == 5 ? "five_levels" : "four_levels"; }

// Globals of the boot tables back to their state at image entry.
void reset_paging_state() {
  use_paging_levels(4);
  c_bit_mask = 0;
  sev_status_cache = 0;
  phys_addr_mask = (u64{1} << 52) - 1;
  table_flag_mask = ~u64{0};
  boot_map_params = {};
  boot_table_pool = {};
  boot_top_table = nullptr;
  boot_param_ref = nullptr;
  set_link_layout_for_tests({});
}

class IdentMapTest : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset_cpu();
    reset_paging_state();
  }
  void TearDown() override {
    reset_paging_state();
    fake::reset_cpu();
  }

  // An empty tree and a mapper over a pool of zeroed pages.
  void use_pool(unsigned pages) {
    std::memset(top_block.bytes(), 0, 0x1000);
    std::memset(pool_block.bytes(), 0, 64 * 0x1000);
    pool = {pool_block.address(), u64{pages} * 0x1000, 0};
    params = {};
    params.page_source = take_table_page;
    params.source_context = &pool;
    params.large_page_flags = leaf_entry_flags;
    params.table_flags = table_entry_flags;
  }
  int map(u64 start, u64 end) { return kernel_ident_mapping_init(&params, top(), start, end); }
  u64* top() const { return top_block.page(0); }
  u64 pages_taken() const { return pool.used / 0x1000; }

  aligned_block top_block{0x1000, 0x1000};
  aligned_block pool_block{0x1000, 64 * 0x1000};
  table_page_pool pool{};
  ident_map_params params{};
};

TEST_F(IdentMapTest, PoolHandsOutPagesInAddressOrderThenNothing) {
  table_page_pool p{0x10000, 0x2000, 0};
  EXPECT_EQ(address_of(take_table_page(&p)), 0x10000u);
  EXPECT_EQ(address_of(take_table_page(&p)), 0x11000u);
  EXPECT_EQ(take_table_page(&p), nullptr);
  EXPECT_EQ(take_table_page(&p), nullptr);
  EXPECT_EQ(p.base, 0x10000u);
  EXPECT_EQ(p.size, 0x2000u);
  EXPECT_EQ(p.used, 0x2000u);
}

// --- Which pages a range maps, in both tree depths ---

struct range_case {
  std::string name;
  u64 start, end;
  u64 first_page, page_count;
  bool five_levels_only = false;
};

const range_case range_cases[] = {
    {"EndOnA2MiBBoundaryMapsNoFurtherPage", 0x200000, 0x600000, 0x200000, 2},
    {"OneByteMapsOnePage", 0x345678, 0x345679, 0x200000, 1},
    {"RangeStraddlingA2MiBBoundaryMapsBothPages", 0x3ff000, 0x401000, 0x200000, 2},
    {"RangeStraddlingA1GiBBoundaryFillsTwoDirectories", 0x100000, 0x40100000, 0, 513},
    {"RangeStraddling512GiBUsesTwoPml4Entries", (u64{1} << 39) - mib2, (u64{1} << 39) + 1, (u64{1} << 39) - mib2, 2},
    {"EmptyRangeMapsNothing", 0x400000, 0x400000, 0, 0},
    {"RangeStraddling256TiBUsesTwoPml5Entries", (u64{1} << 48) - mib2, (u64{1} << 48) + mib2,
     (u64{1} << 48) - mib2, 2, true},
};

struct leveled_range_case {
  int levels;
  range_case c;
};

std::vector<leveled_range_case> leveled_range_cases() {
  std::vector<leveled_range_case> out;
  for (int levels : {4, 5})
    for (const auto& c : range_cases)
      if (levels == 5 || !c.five_levels_only) out.push_back({levels, c});
  return out;
}

class IdentMapRange : public IdentMapTest, public testing::WithParamInterface<leveled_range_case> {};

TEST_P(IdentMapRange, MapsEveryOverlapping2MiBPageWithTheGivenFlags) {
  const auto& [levels, c] = GetParam();
  use_paging_levels(levels);
  use_pool(64);

  ASSERT_EQ(map(c.start, c.end), 0);

  const auto pages = consecutive_pages(c.first_page, c.page_count);
  const walked_tree tree = walk(top(), levels);
  EXPECT_EQ(tree.leaves, leaves_2m(pages, leaf_entry_flags));
  EXPECT_TRUE(tree.stray.empty());
  // Every page taken is linked in, and only the tables the pages need.
  EXPECT_EQ(pages_taken(), tables_needed(pages, levels));
  EXPECT_EQ(tree.links.size(), pages_taken());
  // Bit 58 marks the PML5 and PML4 entries only.
  for (const auto& [level, e] : tree.links)
    EXPECT_EQ(flags_of(e), table_entry_flags | (level >= 4 ? mark58 : 0)) << "level " << level;
  EXPECT_EQ(params.table_flags, table_entry_flags);
}

INSTANTIATE_TEST_SUITE_P(IdentMap, IdentMapRange, testing::ValuesIn(leveled_range_cases()),
                         [](const auto& info) { return level_name(info.param.levels) + "_" + info.param.c.name; });

// --- Behaviour that holds in both depths ---

class IdentMapLevels : public IdentMapTest, public testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    IdentMapTest::SetUp();
    use_paging_levels(GetParam());
  }
  int levels() const { return GetParam(); }
};

TEST_P(IdentMapLevels, MappingARangeTwiceChangesNothing) {
  use_pool(64);
  ASSERT_EQ(map(0x1234000, 0x4567000), 0);
  ASSERT_EQ(map(0x7fe00000, 0x80000001), 0);
  const auto tables = pool_block.snapshot();
  const auto top_before = top_block.snapshot();
  const u64 used = pool.used;

  ASSERT_EQ(map(0x1234000, 0x4567000), 0);
  ASSERT_EQ(map(0x7fe00000, 0x80000001), 0);
  EXPECT_EQ(pool.used, used);
  EXPECT_EQ(pool_block.snapshot(), tables);
  EXPECT_EQ(top_block.snapshot(), top_before);
}

TEST_P(IdentMapLevels, ExistingEntriesAreNeverReplaced) {
  use_pool(64);
  ASSERT_EQ(map(0, 3 * mib2), 0);
  u64* pd = pd_of(top(), levels(), 0);
  ASSERT_NE(pd, nullptr);

  // A 2 MiB page split into a page table, a leaf with other flags and
  // address, an entry with only the global bit, and a 1 GiB leaf next door.
  aligned_block split_table(0x1000, 0x1000);
  const u64 split = split_table.address() | table_entry_flags;
  const u64 other_leaf = 0x7000000 | 0x83;
  pd[0] = split;
  pd[1] = other_leaf;
  pd[3] = entry_global;
  u64* pdpt = pdpt_of(top(), levels(), 0);
  const u64 leaf_1g = gib1 | leaf_entry_flags;
  pdpt[1] = leaf_1g;
  const u64 used = pool.used;

  ASSERT_EQ(map(0, 6 * mib2), 0);
  ASSERT_EQ(map(gib1, gib1 + 6 * mib2), 0);

  EXPECT_EQ(pd[0], split);
  EXPECT_EQ(pd[1], other_leaf);
  EXPECT_EQ(pd[2], 2 * mib2 | leaf_entry_flags);
  EXPECT_EQ(pd[3], entry_global);
  EXPECT_EQ(pd[4], 4 * mib2 | leaf_entry_flags);
  EXPECT_EQ(pd[5], 5 * mib2 | leaf_entry_flags);
  for (unsigned i = 6; i < 512; ++i) ASSERT_EQ(pd[i], 0u) << i;
  EXPECT_EQ(pdpt[1], leaf_1g);
  EXPECT_EQ(pool.used, used);
  for (unsigned i = 0; i < 512; ++i) ASSERT_EQ(split_table.page(0)[i], 0u);
}

TEST_P(IdentMapLevels, RunningOutPartWayReturnsMinus12AndKeepsWhatWasLinked) {
  // Room for the tables of [0, 2 MiB) and one more page directory.
  const unsigned first_tables = levels() == 5 ? 3 : 2;
  use_pool(first_tables + 1);
  ASSERT_EQ(map(0, mib2), 0);

  // [1 GiB - 2 MiB, 2 GiB + 2 MiB): the first directory gets its last entry,
  // the second is taken and filled, the third finds the pool empty.
  EXPECT_EQ(map(gib1 - mib2, 2 * gib1 + mib2), -12);

  EXPECT_EQ(pages_taken(), first_tables + 1);
  auto expected = consecutive_pages(0, 1);
  expected.merge(consecutive_pages(gib1 - mib2, 1 + 512));
  const walked_tree tree = walk(top(), levels());
  EXPECT_EQ(tree.leaves, leaves_2m(expected, leaf_entry_flags));
  EXPECT_EQ(pd_of(top(), levels(), 2 * gib1), nullptr);
  EXPECT_TRUE(tree.stray.empty());
}

TEST_P(IdentMapLevels, ATablePageThatCouldNotBeFilledStaysTakenAndUnlinked) {
  // An empty tree and one page fewer than [0, 2 MiB) needs.
  use_pool(levels() == 5 ? 2 : 1);
  EXPECT_EQ(map(0, mib2), -12);
  EXPECT_EQ(pool.used, pool.size);
  for (unsigned i = 0; i < 512; ++i) ASSERT_EQ(top()[i], 0u) << i;
}

TEST_P(IdentMapLevels, TableFlagsGetTheirDefaultAndTheMask) {
  struct flags_case {
    const char* name;
    u64 table_flags, c_bit, mask;
    u64 expected;
  };
  const u64 c = u64{1} << 51;
  const flags_case cases[] = {
      {"given flags stay", 0x23, 0, ~u64{0}, 0x23},
      {"zero becomes the default", 0, 0, ~u64{0}, 0x63},
      {"the default carries the encryption bit", 0, c, ~u64{0}, c | 0x63},
      {"the mask applies to given flags", 0x63, 0, ~u64{0x40}, 0x23},
      {"the mask applies to the default", 0, c, ~c, 0x63},
  };
  for (const auto& fc : cases) {
    SCOPED_TRACE(fc.name);
    use_pool(64);
    c_bit_mask = fc.c_bit;
    table_flag_mask = fc.mask;
    params.table_flags = fc.table_flags;

    ASSERT_EQ(map(0x600000, 0x600001), 0);
    EXPECT_EQ(params.table_flags, fc.expected);
    const walked_tree tree = walk(top(), levels(), fc.c_bit);
    ASSERT_EQ(tree.links.size(), levels() == 5 ? 3u : 2u);
    for (const auto& [level, e] : tree.links)
      EXPECT_EQ(flags_of(e, fc.c_bit), fc.expected | (level >= 4 ? mark58 : 0)) << "level " << level;
  }
}

TEST_P(IdentMapLevels, OneGiBLeavesOnlyWhereAllowedAndAligned) {
  struct leaf_case {
    const char* name;
    u64 start, end;
    bool prepare_directory_at_1g;  // [1 GiB, +2 MiB) mapped before
    std::vector<u64> leaves_1g;
    std::set<u64> leaves_2m;
  };
  const leaf_case cases[] = {
      {"two aligned GiB", 0, 2 * gib1, false, {0, gib1}, {}},
      {"unaligned ends use directories", gib1 - mib2, 2 * gib1 + mib2, false, {gib1},
       {gib1 - mib2, 2 * gib1}},
      {"a present entry is descended into", gib1, 2 * gib1, true, {}, consecutive_pages(gib1, 512)},
  };
  for (const auto& lc : cases) {
    SCOPED_TRACE(lc.name);
    use_pool(64);
    if (lc.prepare_directory_at_1g) ASSERT_EQ(map(gib1, gib1 + mib2), 0);
    params.allow_1g_pages = 1;

    ASSERT_EQ(map(lc.start, lc.end), 0);
    std::map<u64, walked_tree::leaf> expected = leaves_2m(lc.leaves_2m, leaf_entry_flags);
    for (u64 va : lc.leaves_1g) expected[va] = {3, va | leaf_entry_flags};
    EXPECT_EQ(walk(top(), levels()).leaves, expected);
  }
}

TEST_P(IdentMapLevels, AddressOffsetMapsPhysicalPagesAtShiftedVirtualAddresses) {
  use_pool(64);
  params.address_offset = 3 * gib1;
  ASSERT_EQ(map(0x100000, 0x300000), 0);
  const std::map<u64, walked_tree::leaf> expected = {
      {3 * gib1, {2, 0 | leaf_entry_flags}},
      {3 * gib1 + mib2, {2, mib2 | leaf_entry_flags}},
  };
  EXPECT_EQ(walk(top(), levels()).leaves, expected);
}

INSTANTIATE_TEST_SUITE_P(IdentMap, IdentMapLevels, testing::Values(4, 5),
                         [](const auto& info) { return level_name(info.param); });

// --- The set-up of the relocated image's tables ---

// A layout whose image spans [0x3c15000, +0xee2000): 2 MiB pages 0x3c00000 to 0x4a00000.
constexpr u64 image_head = 0x3c15000;
constexpr u64 image_size = 0xee2000;
constexpr u64 cmdline = 0x9ffc00;  // [cmdline, +0x800) straddles 0xa00000

enum class entered_by { entry_code_tables, loader_tables };

struct setup_case {
  int levels;
  entered_by entry;
};

// A boot parameter page with a command line and a chain, the table area, and
// the tables the image may have been entered with.
class boot_tables_fixture : public IdentMapTest {
 protected:
  void SetUp() override {
    IdentMapTest::SetUp();
    const image_link_layout layout{image_head, 0, 0, area.address(), 0, image_head + image_size};
    set_link_layout_for_tests(layout);
    page = reinterpret_cast<boot_param_page*>(page_block.bytes());
    page->header.cmdline_address = cmdline;

    // Two chain nodes: one whose 16-byte header and 4 data bytes straddle a
    // 2 MiB boundary, one two pages on.
    node_a = reinterpret_cast<param_chain_node*>(chain_block.bytes() + mib2 - 0x10);
    node_b = reinterpret_cast<param_chain_node*>(chain_block.bytes() + 2 * mib2 + 0x100);
    node_a->next = address_of(node_b);
    node_a->length = 4;
    node_b->length = 0x40;
    page->header.param_chain_head = address_of(node_a);

    // Table pages hold garbage until the set-up clears its pool.
    std::memset(area.bytes(), 0xa5, boot_table_area_size);
  }

  // The six tables of the 32-bit entry: 0..4 GiB in 2 MiB pages.
  void build_entry_code_tables() {
    std::memset(area.bytes(), 0, 0x6000);
    area.page(0)[0] = area.address(0x1000) | 0x7;
    for (unsigned i = 0; i < 4; ++i) area.page(1)[i] = area.address(0x2000 + i * 0x1000) | 0x7;
    for (unsigned i = 0; i < 2048; ++i) area.page(2)[i] = u64{i} * mib2 | 0x183;
  }

  // CR3 as the entry left it; with 5 levels a PML5 whose entry 0 is the PML4.
  void enter(int levels, entered_by entry) {
    use_paging_levels(levels);
    u64 pml4;
    if (entry == entered_by::entry_code_tables) {
      build_entry_code_tables();
      pml4 = area.address();
    } else {
      loader_tables.page(1)[0] = 0x5000 | 0x67;  // never followed
      pml4 = loader_tables.address(0x1000);
    }
    if (levels == 5) {
      loader_tables.page(0)[0] = pml4 | 0x67;
      fake::cpu().cr3 = loader_tables.address() | 0x18;
    } else {
      fake::cpu().cr3 = pml4 | 0x18;
    }
  }

  std::set<u64> expected_new_pages() const {
    std::set<u64> pages = consecutive_pages(0x3c00000, 8);
    pages.insert(address_of(page) & ~(mib2 - 1));
    pages.insert(0x800000);
    pages.insert(0xa00000);
    for (u64 i = 0; i < 3; ++i) pages.insert(chain_block.address() + i * mib2);
    return pages;
  }

  aligned_block area{0x1000, boot_table_area_size};
  aligned_block loader_tables{0x1000, 2 * 0x1000};  // a PML5 and a PML4
  aligned_block page_block{0x1000, sizeof(boot_param_page)};
  aligned_block chain_block{mib2, 3 * mib2};
  boot_param_page* page = nullptr;
  param_chain_node* node_a = nullptr;
  param_chain_node* node_b = nullptr;
};

class IdentMapSetup : public boot_tables_fixture, public testing::WithParamInterface<setup_case> {};

TEST_P(IdentMapSetup, BuildsTheBootTablesAndLoadsThem) {
  const auto [levels, entry] = GetParam();
  enter(levels, entry);
  const auto loader_before = loader_tables.snapshot();
  const bool kept = entry == entered_by::entry_code_tables;

  setup_identity_maps(page);

  const u64 pool_offset = kept ? 0x6000 : 0;
  EXPECT_EQ(boot_table_pool.base, area.address(pool_offset));
  EXPECT_EQ(boot_table_pool.size, boot_table_area_size - pool_offset);
  // Kept: the CR3 table (the PML5 above the entry tables with 5 levels).
  // Fresh: the first pool page.
  u64* const expected_top = kept && levels == 5 ? loader_tables.page(0) : area.page(0);
  EXPECT_EQ(boot_top_table, expected_top);
  EXPECT_EQ(fake::cpu().cr3, address_of(expected_top));
  // Fresh tables are loaded as soon as they map the image, and again at the end.
  EXPECT_EQ(fake::cpu().cr3_writes, kept ? 1u : 2u);
  EXPECT_EQ(boot_param_ref, page);

  EXPECT_EQ(boot_map_params.page_source, &take_table_page);
  EXPECT_EQ(boot_map_params.page_sink, nullptr);
  EXPECT_EQ(boot_map_params.source_context, &boot_table_pool);
  EXPECT_EQ(boot_map_params.large_page_flags, leaf_entry_flags);
  EXPECT_EQ(boot_map_params.table_flags, table_entry_flags);
  EXPECT_EQ(boot_map_params.address_offset, 0u);
  EXPECT_EQ(boot_map_params.allow_1g_pages, 0);

  // The whole tree: the entry code's 4 GiB (kept) plus what the set-up maps.
  auto expected = leaves_2m(expected_new_pages(), leaf_entry_flags);
  if (kept)
    for (u64 i = 0; i < 2048; ++i) expected[i * mib2] = {2, i * mib2 | 0x183};
  const walked_tree tree = walk(boot_top_table, levels);
  EXPECT_EQ(tree.leaves, expected);
  EXPECT_TRUE(tree.stray.empty());

  // Pool pages not handed out are cleared; the loader's tables are untouched.
  ASSERT_LE(boot_table_pool.used, boot_table_pool.size);
  for (u64 at = boot_table_pool.used; at < boot_table_pool.size; at += 8)
    ASSERT_EQ(*table_at(boot_table_pool.base + at), 0u) << "pool offset 0x" << std::hex << at;
  EXPECT_EQ(loader_tables.snapshot(), loader_before);
}

INSTANTIATE_TEST_SUITE_P(IdentMap, IdentMapSetup,
                         testing::Values(setup_case{4, entered_by::entry_code_tables},
                                         setup_case{4, entered_by::loader_tables},
                                         setup_case{5, entered_by::entry_code_tables},
                                         setup_case{5, entered_by::loader_tables}),
                         [](const auto& info) {
                           return level_name(info.param.levels) +
                                  (info.param.entry == entered_by::entry_code_tables ? "_KeptEntryTables"
                                                                                     : "_LoaderTables");
                         });

// The set-up and add_identity_range with the console on a fake UART.
class IdentMapBootTables : public boot_tables_fixture {
 protected:
  void SetUp() override {
    boot_tables_fixture::SetUp();
    port_io_hooks = {port_in_byte, port_out_byte, port_out_word};
    serial_console_port = uart.base;
    uart.attach();
  }
  void TearDown() override {
    console_reset_for_tests();
    boot_tables_fixture::TearDown();
  }
  fake::uart uart{0x3f8};
};

class IdentMapEncryptionBit : public IdentMapBootTables, public testing::WithParamInterface<unsigned> {};

TEST_P(IdentMapEncryptionBit, EveryEntryCarriesTheEncryptionBitAndAddressesLoseIt) {
  const u64 c = u64{1} << GetParam();
  c_bit_mask = c;
  enter(4, entered_by::loader_tables);

  // This build stops an SEV guest in the SEV table check, after every
  // mapping step has run.
  try {
    setup_identity_maps(page);
  } catch (const fake::halted&) {
  }

  EXPECT_EQ(phys_addr_mask, ((u64{1} << 52) - 1) & ~c);
  EXPECT_EQ(boot_map_params.large_page_flags, c | leaf_entry_flags);
  EXPECT_EQ(boot_map_params.table_flags, c | table_entry_flags);
  const walked_tree tree = walk(boot_top_table, 4, c);
  EXPECT_EQ(tree.leaves, leaves_2m(expected_new_pages(), c | leaf_entry_flags));
  ASSERT_FALSE(tree.links.empty());
  for (const auto& [level, e] : tree.links)
    EXPECT_EQ(flags_of(e, c), c | table_entry_flags | (level == 4 ? mark58 : 0)) << "level " << level;
}

INSTANTIATE_TEST_SUITE_P(IdentMap, IdentMapEncryptionBit, testing::Values(47u, 51u),
                         [](const auto& info) { return "bit" + std::to_string(info.param); });

TEST_F(IdentMapBootTables, PoolRunningOutHaltsWithTheMappingFailureText) {
  // A 64 GiB image needs 64 page directories: more than the 32 pages.
  set_link_layout_for_tests({0, 0, 0, area.address(), 0, 64 * gib1});
  enter(4, entered_by::loader_tables);

  EXPECT_THROW(setup_identity_maps(page), fake::halted);
  EXPECT_EQ(uart.transmitted, "\r\n\r\nError: kernel_ident_mapping_init() failed\r\n\r\n\r\n -- System halted");
  EXPECT_EQ(boot_table_pool.used, boot_table_pool.size);
  EXPECT_EQ(fake::cpu().cr3_writes, 0u);
}

TEST_F(IdentMapBootTables, AddIdentityRangeRoundsOutAndHaltsWhenThePoolIsEmpty) {
  enter(4, entered_by::loader_tables);
  setup_identity_maps(page);
  const auto before = walk(boot_top_table, 4).leaves;

  struct add_case {
    const char* name;
    u64 start, end;
    std::set<u64> added;
  };
  const add_case cases[] = {
      {"empty on a boundary", 0x40000000, 0x40000000, {}},
      {"rounded out", 0x40100000, 0x40400001, {0x40000000, 0x40200000, 0x40400000}},
      {"one byte", 0x40a00005, 0x40a00006, {0x40a00000}},
  };
  auto expected = before;
  for (const auto& ac : cases) {
    SCOPED_TRACE(ac.name);
    add_identity_range(ac.start, ac.end);
    for (u64 p : ac.added) expected[p] = {2, p | leaf_entry_flags};
    EXPECT_EQ(walk(boot_top_table, 4).leaves, expected);
  }
  EXPECT_TRUE(uart.transmitted.empty());

  boot_table_pool.used = boot_table_pool.size;
  EXPECT_THROW(add_identity_range(0x80000000, 0x80000001), fake::halted);
  EXPECT_EQ(uart.transmitted, "\r\n\r\nError: kernel_ident_mapping_init() failed\r\n\r\n\r\n -- System halted");
}

TEST_F(IdentMapBootTables, ACyclicChainHaltsWithTheMappingFailureText) {
  enter(4, entered_by::loader_tables);
  node_b->next = address_of(node_a);  // a faulty loader's chain: a -> b -> a -> ...
  EXPECT_THROW(setup_identity_maps(page), fake::halted);
  EXPECT_EQ(uart.transmitted, "\r\n\r\nError: kernel_ident_mapping_init() failed\r\n\r\n\r\n -- System halted");
}

TEST_F(IdentMapBootTables, FreshTablesAreLiveBeforeThePageIsTakenUp) {
  // A loader's tables need not map the page, the command line or the chain:
  // the boot tables must be in CR3 before any of them is read, so that a
  // fault on them maps into the tables in use.
  enter(4, entered_by::loader_tables);
  boot_param_ref = nullptr;
  std::vector<std::pair<u64, boot_param_page*>> loads;
  fake::cpu().on_write_cr3 = [&](u64 cr3) { loads.emplace_back(cr3, boot_param_ref); };
  setup_identity_maps(page);
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0].first, address_of(area.page(0)));
  EXPECT_EQ(loads[0].second, nullptr) << "the first load comes before the page is taken up";
  EXPECT_EQ(loads[1].second, page);
}

TEST(IdentMapWidth, RangesBeyondThePhysicalAddressWidthAreRefused) {
  struct width_case {
    const char* name;
    u64 c_bit, end;
    int result;
  };
  const width_case cases[] = {
      {"up to 2^52", 0, u64{1} << 52, 0},
      {"past 2^52", 0, (u64{1} << 52) + mib2, -22},
      {"up to the encryption bit", u64{1} << 47, u64{1} << 47, 0},
      {"past the encryption bit", u64{1} << 47, (u64{1} << 47) + mib2, -22},
  };
  for (const auto& wc : cases) {
    SCOPED_TRACE(wc.name);
    fake::reset_cpu();
    c_bit_mask = wc.c_bit;
    aligned_block pool_block{0x1000, 0x20000};
    table_page_pool pool{pool_block.address(), 0x20000, 0};
    ident_map_params params{};
    params.page_source = take_table_page;
    params.source_context = &pool;
    params.large_page_flags = leaf_entry_flags;
    auto* top = static_cast<u64*>(take_table_page(&pool));
    EXPECT_EQ(kernel_ident_mapping_init(&params, top, wc.end - mib2, wc.end), wc.result);
    if (wc.result != 0) EXPECT_EQ(pool.used, 0x1000u) << "nothing is built for a refused range";
    c_bit_mask = 0;
  }
}

}  // namespace
