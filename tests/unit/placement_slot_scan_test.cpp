// The slot scan over E820 tables and EFI memory maps built in test buffers,
// for the carried kernel's needed size and for a 64 MiB kernel: runs and
// their slot counts, clipping to the minimum, the limit and the SRAT's fixed
// ranges, the cuts around the ranges to avoid and the chain of boot data
// (checked against a brute-force model of every 2 MiB slot), mirrored and
// soft-reserved memory, wrapping records, the 100-run table and the whole
// 1 GiB pages kept free.
#include "boot/placement/slot_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <vector>

#include "boot/image/boot_param_page.h"
#include "boot/placement/avoid_ranges.h"
#include "boot/platform/acpi.h"
#include "boot/unpack/main.h"
#include "kernel_constants.h"

// Found by argument-dependent lookup, so at file scope; internal linkage.
static bool operator==(const slot_run& a, const slot_run& b) { return a.base == b.base && a.slots == b.slots; }
static std::ostream& operator<<(std::ostream& os, const slot_run& r) {
  return os << std::hex << "{0x" << r.base << ", " << std::dec << r.slots << "}";
}

namespace {

constexpr std::uint64_t MiB = 0x100000, GiB = 0x40000000;
constexpr std::uint64_t our_needed = kernel_needed_size(unpacked_size, kernel_min_area);
constexpr std::uint64_t their_needed = 0x4000000;
constexpr std::uint64_t minimum = 0x1000000;

std::uint64_t address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }


// A 2 MiB aligned buffer, so that the chain's place inside a slot is known.
class aligned_buffer {
 public:
  explicit aligned_buffer(std::size_t bytes) : data_(static_cast<unsigned char*>(std::aligned_alloc(2 * MiB, bytes))) {
    std::memset(data_, 0, bytes);
  }
  ~aligned_buffer() { std::free(data_); }
  aligned_buffer(const aligned_buffer&) = delete;
  aligned_buffer& operator=(const aligned_buffer&) = delete;
  unsigned char* at(std::size_t offset) { return data_ + offset; }
  std::uint64_t address(std::size_t offset) const { return address_of(data_ + offset); }

 private:
  unsigned char* data_;
};

// Every slot start x (2 MiB aligned, x >= minimum, x + needed <= min(region
// end, limit)) whose [x, x + needed) meets no avoided range; a range of size
// 0 at p is met when x < p < x + needed.
std::vector<std::uint64_t> model_slots(const std::vector<phys_range>& regions, const std::vector<phys_range>& avoided,
                                       std::uint64_t limit, std::uint64_t needed) {
  std::vector<std::uint64_t> slots;
  for (const phys_range& region : regions) {
    const std::uint64_t end = std::min(region.start + region.size, limit);
    std::uint64_t x = (std::max(region.start, minimum) + 2 * MiB - 1) & ~(2 * MiB - 1);
    for (; x + needed <= end; x += 2 * MiB) {
      bool free = true;
      for (const phys_range& a : avoided) {
        const bool meets = a.size ? a.start < x + needed && x < a.start + a.size : x < a.start && a.start < x + needed;
        free = free && !meets;
      }
      if (free) slots.push_back(x);
    }
  }
  return slots;
}

class PlacementSlotScan : public testing::TestWithParam<std::uint64_t> {
 protected:
  void SetUp() override {
    reset_avoid_ranges_for_tests();
    reset_slot_scan_for_tests();
    srat_fixed_range_count = 0;
    boot_param_ref = &page;
    usable_memory_limit = memory_limit_4level;
    needed = GetParam();
  }
  void TearDown() override {
    reset_avoid_ranges_for_tests();
    reset_slot_scan_for_tests();
    srat_fixed_range_count = 0;
    boot_param_ref = nullptr;
  }

  void add_e820(std::uint64_t base, std::uint64_t length, std::uint32_t type = 1) {
    page.e820_records[page.e820_count++] = {base, length, type};
  }

  // An EFI memory map of descriptors of the given size in the page's hand-over record.
  void use_efi_map(const char* tag, std::uint32_t descriptor_size) {
    std::memcpy(page.efi_handoff.loader_tag, tag, 4);
    page.efi_handoff.descriptor_size = descriptor_size;
    efi_stride = descriptor_size < 40 ? 40 : descriptor_size;
  }
  void add_efi(std::uint32_t type, std::uint64_t start, std::uint64_t pages, std::uint64_t attribute = 0) {
    const std::size_t at = efi_map.size();
    efi_map.resize(at + efi_stride, 0xee);  // padding past the record is never read as a field
    efi_memory_descriptor d{type, 0, start, 0, pages, attribute};
    std::memcpy(efi_map.data() + at, &d, sizeof d);
    const std::uint64_t map = address_of(efi_map.data());
    page.efi_handoff.memory_map_low = static_cast<std::uint32_t>(map);
    page.efi_handoff.memory_map_high = static_cast<std::uint32_t>(map >> 32);
    page.efi_handoff.memory_map_bytes = static_cast<std::uint32_t>(efi_map.size());
  }

  void scan() { scan_memory_map(minimum, needed); }

  static std::vector<slot_run> runs() { return {slot_run_table, slot_run_table + slot_run_count}; }
  static std::vector<std::uint64_t> slot_list() {
    std::vector<std::uint64_t> v;
    for (std::uint32_t i = 0; i < slot_run_count; ++i)
      for (std::uint64_t k = 0; k < slot_run_table[i].slots; ++k) v.push_back(slot_run_table[i].base + k * slot_size);
    return v;
  }
  std::vector<phys_range> avoided() const { return {avoid_ranges, avoid_ranges + avoid_range_slots}; }
  std::uint64_t slots_in(std::uint64_t size) const { return (size - needed) / slot_size + 1; }

  boot_param_page page{};
  std::uint64_t needed = 0;
  std::vector<unsigned char> efi_map;
  std::size_t efi_stride = 48;
};

TEST_P(PlacementSlotScan, RangeOfNeededPlusSixMiBGivesOneRunOfFourSlots) {
  add_e820(0x10000000, needed + 6 * MiB);
  scan();
  EXPECT_EQ(runs(), (std::vector<slot_run>{{0x10000000, 4}}));
  EXPECT_EQ(slot_total, 4u);
}

TEST_P(PlacementSlotScan, ClipsToTheMinimumTheLimitAndSlotAlignment) {
  usable_memory_limit = 0x80000000;
  add_e820(0, minimum + needed);                                  // from the minimum: one slot
  add_e820(MiB, minimum + needed - MiB - 1);                      // one byte short after clipping
  add_e820(0x20000001, needed + 4 * MiB);                         // the start rounds up by 2 MiB
  add_e820(0x80000000 - needed - 2 * MiB, needed + 64 * MiB);     // the limit cuts the end: two slots
  add_e820(0x80000000, 64 * MiB);                                 // above the limit
  add_e820(0x30000000 + 1, 2 * MiB - 2);                          // the round-up passes the end
  scan();
  EXPECT_EQ(runs(), (std::vector<slot_run>{{minimum, 1}, {0x20200000, 2}, {0x80000000 - needed - 2 * MiB, 2}}));
}

TEST_P(PlacementSlotScan, RamDiskInTheMiddleSplitsTheRange) {
  const std::uint64_t start = 0x10000000;
  avoid_ranges[avoid_initrd] = {start + needed + 3 * MiB, 5 * MiB};
  add_e820(start, 3 * needed + 16 * MiB);
  // A RAM disk too close to the start leaves no room below it.
  avoid_ranges[avoid_memmap_first] = {0x40000000 + needed - MiB, MiB};
  add_e820(0x40000000, 2 * needed + 8 * MiB);
  scan();
  const std::uint64_t above = start + needed + 8 * MiB;
  EXPECT_EQ(runs(), (std::vector<slot_run>{{start, slots_in(needed + 3 * MiB)},
                                           {above, slots_in(start + 3 * needed + 16 * MiB - above)},
                                           {0x40000000 + needed, slots_in(needed + 8 * MiB)}}));
}

TEST_P(PlacementSlotScan, E820SkipsOtherTypesAndWrappingRecordsAndReadsAtMost128) {
  add_e820(0x10000000, GiB, 2);
  add_e820(0x10000000, GiB, static_cast<std::uint32_t>(e820_type::soft_reserved));
  add_e820(0x10000000, ~std::uint64_t{0});  // base + length wraps
  while (page.e820_count < 127) add_e820(0, 0x1000, 2);
  add_e820(0x50000000, needed);  // the 128th record
  page.e820_count = 0xff;        // a stale count reads as the whole table
  scan();
  EXPECT_EQ(runs(), (std::vector<slot_run>{{0x50000000, 1}}));
}

TEST_P(PlacementSlotScan, RunTableHoldsOneHundredRuns) {
  for (std::uint64_t i = 0; i < 101; ++i) add_e820(0x10000000 + i * (needed + 4 * MiB), needed + 2 * MiB);
  scan();
  ASSERT_EQ(slot_run_count, 100u);
  EXPECT_EQ(slot_total, 200u);
  EXPECT_EQ(slot_run_table[99], (slot_run{0x10000000 + 99 * (needed + 4 * MiB), 2}));
  EXPECT_TRUE(scan_usable_region({0x10000000, GiB}, minimum, needed)) << "a full table stops the scan";
}

TEST_P(PlacementSlotScan, EfiMapReplacesTheE820Table) {
  add_e820(0x10000000, 4 * GiB);
  for (const char* tag : {"EL64", "EL32"}) {
    reset_slot_scan_for_tests();
    efi_map.clear();
    use_efi_map(tag, 48);
    add_efi(efi_conventional_memory, 0x20000000, (needed + 2 * MiB) / efi_page_size);
    add_efi(efi_unaccepted_memory, 0x40000000, needed / efi_page_size);
    add_efi(1, 0x50000000, GiB / efi_page_size);   // EfiLoaderCode
    add_efi(4, 0x90000000, GiB / efi_page_size);   // EfiBootServicesData
    add_efi(efi_conventional_memory, 0x100000000, 0x10000 / efi_page_size);  // too small
    scan();
    EXPECT_EQ(runs(), (std::vector<slot_run>{{0x20000000, 2}, {0x40000000, 1}})) << tag;
  }
}

TEST_P(PlacementSlotScan, EfiMapWithoutDescriptorsScansNothing) {
  add_e820(0x10000000, 4 * GiB);
  use_efi_map("EL64", 48);
  page.efi_handoff.memory_map_bytes = 47;  // less than one descriptor
  scan();
  EXPECT_EQ(slot_run_count, 0u);
}

TEST_P(PlacementSlotScan, DescriptorSizeBelowFortyFallsBackToE820) {
  for (std::uint32_t size : {0u, 39u}) {
    reset_slot_scan_for_tests();
    page = {};
    efi_map.clear();
    add_e820(0x10000000, needed);
    use_efi_map("EL64", size);
    add_efi(efi_conventional_memory, 0x20000000, needed / efi_page_size);
    scan();
    EXPECT_EQ(runs(), (std::vector<slot_run>{{0x10000000, 1}})) << "descriptor size " << size;
  }
  reset_slot_scan_for_tests();
  page = {};
  add_e820(0x10000000, needed);
  std::memcpy(page.efi_handoff.loader_tag, "EL16", 4);  // no UEFI tag
  page.efi_handoff.descriptor_size = 48;
  scan();
  EXPECT_EQ(slot_run_count, 1u);
}

TEST_P(PlacementSlotScan, MirroredMemoryOnlyWhenTheMapHasAny) {
  use_efi_map("EL64", 40);
  add_efi(efi_conventional_memory, 0x10000000, (needed + 2 * MiB) / efi_page_size);
  add_efi(efi_conventional_memory, 0x40000000, needed / efi_page_size, efi_memory_more_reliable);
  add_efi(7, 0x80000000, needed / efi_page_size, efi_memory_more_reliable | 0xf);  // cache attributes too
  scan();
  EXPECT_EQ(runs(), (std::vector<slot_run>{{0x40000000, 1}, {0x80000000, 1}}));
}

TEST_P(PlacementSlotScan, SoftReservedConventionalMemoryIsSkipped) {
  use_efi_map("EL64", 48);
  add_efi(efi_conventional_memory, 0x10000000, GiB / efi_page_size, efi_memory_sp);
  add_efi(efi_unaccepted_memory, 0x60000000, GiB / efi_page_size, efi_memory_sp);
  add_efi(efi_conventional_memory, 0xa0000000, needed / efi_page_size);
  scan();
  EXPECT_EQ(runs(), (std::vector<slot_run>{{0xa0000000, 1}}));
}

TEST_P(PlacementSlotScan, DescriptorReachingPastTheTopIsSkipped) {
  use_efi_map("EL64", 48);
  add_efi(efi_conventional_memory, 0x10000000, ~std::uint64_t{0} / efi_page_size);  // ends past 2^64
  add_efi(efi_conventional_memory, 0x20000000, std::uint64_t{1} << 60);            // size wraps as a product
  add_efi(efi_conventional_memory, 0x40000000, needed / efi_page_size);
  scan();
  EXPECT_EQ(runs(), (std::vector<slot_run>{{0x40000000, 1}}));
}

TEST_P(PlacementSlotScan, SratFixedRangesClipTheUsableRanges) {
  srat_fixed_ranges[0] = {0x40000000, needed + 2 * MiB};         // inside the second range
  srat_fixed_ranges[1] = {0x10000000 - 4 * MiB, needed + 4 * MiB};  // the head of the first
  srat_fixed_ranges[2] = {0x48000000, needed};                    // also in the second
  srat_fixed_ranges[3] = {0x100000000, 4 * GiB};                  // covers no usable range
  srat_fixed_range_count = 4;
  add_e820(0x10000000, 0x20000000);
  add_e820(0x40000000, 0x20000000);
  add_e820(0x200000000, 0x20000000);  // outside every fixed range: nothing
  scan();
  EXPECT_EQ(runs(), (std::vector<slot_run>{{0x10000000, 1}, {0x40000000, 2}, {0x48000000, 1}}));
}

TEST_P(PlacementSlotScan, WholeGigabytePagesAreKeptFreeInScanOrder) {
  hugepages_1g_to_keep = 2;
  add_e820(GiB - 64 * MiB, 3 * GiB + 64 * MiB);  // [1 GiB - 64 MiB, 4 GiB)
  scan();
  std::vector<slot_run> expected;
  if (needed <= 64 * MiB) expected.push_back({GiB - 64 * MiB, slots_in(64 * MiB)});
  expected.push_back({3 * GiB, slots_in(GiB)});
  EXPECT_EQ(runs(), expected);
  EXPECT_EQ(hugepages_1g_to_keep, 0u);

  // Across ranges; a range without a whole 1 GiB page is stored whole.
  reset_slot_scan_for_tests();
  page = {};
  hugepages_1g_to_keep = 3;
  add_e820(GiB, 2 * GiB);                        // both pages kept, nothing left
  add_e820(5 * GiB + 2 * MiB, GiB - 4 * MiB);    // no whole page
  add_e820(8 * GiB, 2 * GiB);                    // first page kept
  scan();
  EXPECT_EQ(runs(), (std::vector<slot_run>{{5 * GiB + 2 * MiB, slots_in(GiB - 4 * MiB)}, {9 * GiB, slots_in(GiB)}}));
  EXPECT_EQ(hugepages_1g_to_keep, 0u);

  // More pages asked for than there are: all whole pages kept, the rest of the count stays.
  reset_slot_scan_for_tests();
  page = {};
  hugepages_1g_to_keep = 5;
  add_e820(GiB, GiB + needed);
  scan();
  EXPECT_EQ(runs(), (std::vector<slot_run>{{2 * GiB, 1}}));
  EXPECT_EQ(hugepages_1g_to_keep, 4u);
}

TEST_P(PlacementSlotScan, ChainNodesAndIndirectBlocksAreAvoided) {
  // Nodes inside a buffer that a usable range covers; a chain_indirect node
  // names a block further up (avoided) and one whose body is itself of the
  // indirect type (not avoided).
  usable_memory_limit = memory_limit_5level;
  aligned_buffer memory(8 * MiB);
  auto* first = reinterpret_cast<param_chain_node*>(memory.at(0x100));
  auto* second = reinterpret_cast<param_chain_node*>(memory.at(2 * MiB + 0x40));
  auto* third = reinterpret_cast<param_chain_node*>(memory.at(4 * MiB + 0x80));
  first->next = address_of(second);
  first->type = static_cast<std::uint32_t>(chain_type::chain_e820_extension);
  first->length = 0x2000;
  second->next = address_of(third);
  second->type = static_cast<std::uint32_t>(chain_type::chain_indirect);
  second->length = sizeof(indirect_node_body);
  const std::uint64_t region = memory.address(0) - 2 * needed;
  const indirect_node_body block{static_cast<std::uint32_t>(chain_type::chain_pci_rom), 0, 3 * MiB,
                                 memory.address(0) + 8 * MiB + needed};
  std::memcpy(second->data, &block, sizeof block);
  third->type = static_cast<std::uint32_t>(chain_type::chain_indirect);
  third->length = sizeof(indirect_node_body);
  const indirect_node_body nested{static_cast<std::uint32_t>(chain_type::chain_indirect), 0, GiB, region};
  std::memcpy(third->data, &nested, sizeof nested);
  page.header.param_chain_head = address_of(first);

  const phys_range usable{region, 5 * needed + 8 * MiB};
  add_e820(usable.start, usable.size);
  scan();
  const std::vector<phys_range> chain = {{address_of(first), 16 + 0x2000},
                                         {address_of(second), 16 + sizeof block},
                                         {address_of(third), 16 + sizeof nested},
                                         {block.address, block.length}};
  std::vector<phys_range> all = avoided();
  all.insert(all.end(), chain.begin(), chain.end());
  EXPECT_EQ(slot_list(), model_slots({usable}, all, usable_memory_limit, needed));
  // Below the first node, between the last node and the block, above the block.
  EXPECT_EQ(slot_run_count, 3u);
  for (std::uint64_t x : slot_list())
    for (const phys_range& c : chain) EXPECT_TRUE(x + needed <= c.start || c.start + c.size <= x) << std::hex << x;
}

TEST_P(PlacementSlotScan, RandomLayoutsMatchTheModel) {
  std::mt19937_64 random(GetParam());
  for (int round = 0; round < 200; ++round) {
    reset_slot_scan_for_tests();
    reset_avoid_ranges_for_tests();
    page = {};
    usable_memory_limit = (random() % 2) ? memory_limit_4level : 0x100000000 + (random() % 64) * 2 * MiB;
    std::vector<phys_range> regions;
    for (int i = 0, n = 1 + static_cast<int>(random() % 8); i < n; ++i) {
      regions.push_back({(random() % 0x180000000) & ~std::uint64_t{0xfff}, (random() % 0x30000000) & ~0xfffu});
      add_e820(regions.back().start, regions.back().size);
    }
    for (phys_range& a : avoid_ranges) {
      if (random() % 3 == 0) continue;
      a = {random() % 0x180000000, random() % 3 == 0 ? 0 : random() % 0x8000000};
    }
    scan();
    ASSERT_LT(slot_run_count, 100u);
    ASSERT_EQ(slot_list(), model_slots(regions, avoided(), usable_memory_limit, needed)) << "round " << round;
    std::uint64_t total = 0;
    for (const slot_run& r : runs()) total += r.slots;
    ASSERT_EQ(slot_total, total);
  }
}

TEST_P(PlacementSlotScan, AvoidedRangeThatWrapsEndsTheRegion) {
  avoid_ranges[avoid_memmap_first] = {0x20000000 + needed, ~std::uint64_t{0}};
  add_e820(0x20000000, 2 * GiB);
  scan();
  EXPECT_EQ(runs(), (std::vector<slot_run>{{0x20000000, 1}}));
}

TEST_P(PlacementSlotScan, RoundUpThatWrapsEndsTheRegion) {
  usable_memory_limit = ~std::uint64_t{0};
  carve_region_slots(~std::uint64_t{0} - MiB, MiB, minimum, needed);
  EXPECT_EQ(slot_run_count, 0u);
}

INSTANTIATE_TEST_SUITE_P(Placement, PlacementSlotScan, testing::Values(our_needed, their_needed),
                         [](const testing::TestParamInfo<std::uint64_t>& i) {
                           return i.param == their_needed ? std::string("needed_64MiB") : std::string("needed_ours");
                         });

// The overlap query alone: the lowest start wins, an earlier candidate keeps
// its place on a tie, a range that only touches does not count, and an empty
// slot counts strictly inside only.
struct overlap_case {
  const char* name;
  std::vector<phys_range> slots;  // avoid_ranges from slot 0
  std::uint64_t cur, end;
  bool found;
  phys_range overlap;
};
void PrintTo(const overlap_case& c, std::ostream* os) { *os << c.name; }

const overlap_case overlap_cases[] = {
    {"none", {}, 0x1000000, 0x2000000, false, {}},
    {"lowest_start_wins", {{0x1800000, 0x100}, {0x1400000, 0x100}, {0x1600000, 0x100}}, 0x1000000, 0x2000000, true,
     {0x1400000, 0x100}},
    {"tie_keeps_the_first", {{0x1400000, 0x100}, {0x1400000, 0x200}}, 0x1000000, 0x2000000, true, {0x1400000, 0x100}},
    {"range_from_below_counts", {{0x800000, 0x1000000}}, 0x1000000, 0x2000000, true, {0x800000, 0x1000000}},
    {"touching_below_does_not", {{0x800000, 0x800000}}, 0x1000000, 0x2000000, false, {}},
    {"touching_above_does_not", {{0x2000000, 0x800000}}, 0x1000000, 0x2000000, false, {}},
    {"empty_inside_counts", {{0x1200000, 0}}, 0x1000000, 0x2000000, true, {0x1200000, 0}},
    {"empty_at_cur_does_not", {{0x1000000, 0}}, 0x1000000, 0x2000000, false, {}},
    {"empty_at_zero_never", {{0, 0}, {0, 0}}, 0, 0x2000000, false, {}},
    {"wrapping_end_is_held_at_the_top", {{0x1800000, ~std::uint64_t{0}}}, 0x1000000, 0x2000000, true,
     {0x1800000, ~std::uint64_t{0} - 0x1800000}},
};

class PlacementOverlap : public testing::TestWithParam<overlap_case> {
 protected:
  void SetUp() override {
    reset_avoid_ranges_for_tests();
    boot_param_ref = &page;
  }
  void TearDown() override {
    reset_avoid_ranges_for_tests();
    boot_param_ref = nullptr;
  }
  boot_param_page page{};
};

TEST_P(PlacementOverlap, LowestOverlappingRange) {
  const overlap_case& c = GetParam();
  for (std::size_t i = 0; i < c.slots.size(); ++i) avoid_ranges[i] = c.slots[i];
  phys_range got{0x5555, 0x5555};
  ASSERT_EQ(lowest_avoided_overlap(c.cur, c.end, &got), c.found);
  if (c.found) {
    EXPECT_EQ(got.start, c.overlap.start);
    EXPECT_EQ(got.size, c.overlap.size);
  }
}

INSTANTIATE_TEST_SUITE_P(Placement, PlacementOverlap, testing::ValuesIn(overlap_cases),
                         [](const testing::TestParamInfo<overlap_case>& i) { return std::string(i.param.name); });

}  // namespace
