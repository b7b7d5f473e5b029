// The UEFI stub's placement choices against the fake firmware, with 64-bit
// firmware (native calls) and 32-bit firmware (through firmware_call32): the
// allocation size and virtual base range with this image's kernel constants
// and with a 64 MiB kernel, the blocker-option scan, the AMI rule and the
// seed restriction, and the random slot allocation over synthetic memory maps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/platform/efi_tables.h"
#include "efi/stub/firmware.h"
#include "efi/stub/memory.h"
#include "efi/stub/messages.h"
#include "efi/stub/options.h"
#include "efi/stub/placement.h"
#include "kernel_constants.h"
#include "tests/fakes/fake_firmware.h"

namespace {

using fake::efi_service;
using fake::firmware;

constexpr std::uint64_t all_ones = ~std::uint64_t{0};
constexpr std::uint64_t MiB = 0x100000;
// A kernel whose allocation is 64 MiB and whose virtual range is 0x3bbd0000.
constexpr std::uint64_t big_unpacked = 0x3f12345;
// The range is 0x40000000 - 0x1000000 - 0x3430000 = 0x3bbd0000. The unpacked size 0x3f12345 is the
// larger of the two sizes and rounds up to 0x4000000.
constexpr std::uint64_t big_min_area = 0x3430000;
constexpr std::uint64_t big_needed = 0x4000000;

// Runs body on a stack below 4 GiB and hands back its result. 32-bit firmware takes 32-bit
// pointers, so stub locals whose addresses are passed to it must lie in that range. The result is
// default-constructed first and assigned from inside the lambda, so body must return a value.
template <typename F>
auto low(F body) {
  decltype(body()) result{};
  fake::run_on_low_stack([&] { result = body(); });
  return result;
}

// Runs each test for both firmware widths; the parameter is true for native 64-bit calls. SetUp
// empties the fake's memory map, so a test supplies its own, and it must free what it allocates or
// TearDown fails it.
class StubPlacement : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    fake::reset_firmware(GetParam());
    firmware().memory_map.clear();
    stub_console.output_string = firmware::output_string;
    stub_log_level = stub_log_level_default;
    stub_options = {};
    kaslr_blocker_option = nullptr;
  }
  void TearDown() override {
    // The leak list is read before reset_firmware, while the fake still holds this test's state.
    for (const auto& a : fake::leaks())
      ADD_FAILURE() << "leaked " << (a.pool ? "pool" : "pages") << " of " << a.bytes << " bytes at 0x" << std::hex
                    << a.address;
    stub_console.output_string = nullptr;
    stub_log_level = stub_log_level_default;
    stub_options = {};
    kaslr_blocker_option = nullptr;
    fake::reset_firmware(true);
    firmware_system_table = 0;
  }
  bool wide() const { return GetParam(); }
};

std::string width_name(const testing::TestParamInfo<bool>& info) { return info.param ? "Native" : "Firmware32"; }

// ---------------------------------------------------------------------------
// Sizes and the virtual base

TEST(StubPlacementSizes, NeededSizeIsTheLargerSizeRoundedUpTo2MiB) {
  const std::uint64_t larger = unpacked_size > kernel_min_area ? unpacked_size : kernel_min_area;
  const std::uint64_t ours = stub_needed_size(unpacked_size, kernel_min_area);
  EXPECT_EQ(ours % (2 * MiB), 0u);
  EXPECT_GE(ours, larger);
  EXPECT_LT(ours - larger, 2 * MiB);
  // The rows let each size be the larger one, keep an exact multiple as it is (0x200000) and go
  // one byte over, which costs another 2 MiB (0x200001 becomes 0x400000).
  struct {
    std::uint64_t unpacked, min_area, needed;
  } const cases[] = {
      {big_unpacked, big_min_area, big_needed}, {0x200000, 0x1000, 0x200000}, {0x200001, 0x1000, 0x400000},
      {0x1000, 0x200001, 0x400000},             {1, 0, 0x200000},            {0x3ffffff, 0x4000000, 0x4000000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stub_needed_size(c.unpacked, c.min_area), c.needed) << std::hex << c.unpacked << " " << c.min_area;
}

TEST(StubPlacementSizes, VirtualBaseIsTheSeedsHighHalfScaledIntoTheRangeAnd2MiBAligned) {
  EXPECT_EQ(stub_virtual_range(big_min_area), 0x3bbd0000u);
  EXPECT_EQ(stub_virtual_range(kernel_min_area), 0x40000000u - 0x1000000u - kernel_min_area);
  // The base is 0x1000000 + (high half * range >> 32), rounded down to 2 MiB. For
  // 0x8000000000000000 that is 0x1000000 + 0x1dde8000 = 0x1ede8000, hence 0x1ec00000. A high half
  // of 1 scales to 0 and stays at the lowest base.
  struct {
    std::uint64_t seed, min_area, base;
  } const cases[] = {
      {0, big_min_area, 0x1000000},
      {0x00000000ffffffff, big_min_area, 0x1000000},  // the low half does not count
      {0x0000000100000000, big_min_area, 0x1000000},
      {0x8000000000000000, big_min_area, 0x1ec00000},  // 0x1000000 + 0x1dde8000, rounded down
      {all_ones, big_min_area, 0x3ca00000},            // the highest base
      {all_ones, 0, 0x3fe00000},
      {0x4000000000000000, 0x216000, 0x10a00000},  // 0x1000000 + 0xfb7a800, rounded down
  };
  for (const auto& c : cases)
    EXPECT_EQ(stub_virtual_base(c.seed, c.min_area), c.base) << std::hex << c.seed << " " << c.min_area;
}

TEST(StubPlacementSizes, EveryVirtualBaseLeavesTheKernelAreaBelow1GiB) {
  for (const std::uint64_t min_area : {std::uint64_t{kernel_min_area}, big_min_area}) {
    std::uint64_t highest = 0;
    // Samples 256 high halves across the 32-bit range. The constant low half must have no effect
    // on the base.
    for (std::uint64_t high = 0; high <= 0xffffffff; high += 0x01000193) {
      const std::uint64_t base = stub_virtual_base(high << 32 | 0x5a5a5a5a, min_area);
      EXPECT_EQ(base % (2 * MiB), 0u);
      EXPECT_GE(base, stub_default_virtual_base);
      EXPECT_LE(base + min_area, stub_virtual_end);
      if (base > highest) highest = base;
    }
    // The scaled value stays below the range, so its maximum is range - 1. For big_min_area that
    // gives 0x1000000 + 0x3bbcffff = 0x3cbcffff, rounded down to 0x3ca00000; adding the 0x3430000
    // area ends at 0x3fe30000, under 1 GiB.
    EXPECT_EQ(stub_virtual_base(all_ones, min_area),
              (0x1000000 + stub_virtual_range(min_area) - 1) & ~(2 * MiB - 1));
    EXPECT_LE(highest, stub_virtual_base(all_ones, min_area));
  }
}

// ---------------------------------------------------------------------------
// Blocker scan

struct blocker_case {
  const char* line;
  const char* expected;  // null: none counts
};
// An option counts at the start of the line or after a space, tab or newline, and its equals sign
// is part of the text, so "memory=1" and a bare "mem" do not match. A hit inside a word does not
// end the search for that text: in "xmem=1 mem=2G" the second occurrence is found.
const blocker_case blocker_cases[] = {
    {"", nullptr},
    {"mem=2G", "mem="},
    {"quiet memmap=2G", "memmap="},
    {"quiet\tmemmap=2G", "memmap="},
    {"hugepages=4", "hugepages="},
    {"memmap=1G$4G mem=2G", "mem="},  // table order, not line order
    {"xmem=1 mem=2G", "mem="},        // a later occurrence at a word start counts
    {"xmem=1 nomem=2 xmem=3", nullptr},
    {"xmem=1 xmemmap=2 hugepages=1", "hugepages="},
    {"nohugepages=1 amemmap=1 memmap=2", "memmap="},
    {"memory=1 mem hugepages", nullptr},
    {"root=/dev/sda quiet", nullptr},
    {"a\nmem=1", "mem="},
};

TEST(StubPlacementBlockers, FirstTableTextAtAWordStartCounts) {
  EXPECT_EQ(find_kaslr_blocker(nullptr), nullptr);
  for (const auto& c : blocker_cases) {
    const char* found = find_kaslr_blocker(c.line);
    if (!c.expected) {
      EXPECT_EQ(found, nullptr) << c.line;
      continue;
    }
    ASSERT_NE(found, nullptr) << c.line;
    EXPECT_STREQ(found, c.expected) << c.line;
    bool in_table = false;
    // Compares pointers, not text: the result must point into the table rather than into the
    // command line. r is a reference because the text of a copy would have another address.
    for (const auto& r : kaslr_blocker_table) in_table |= found == r.text;
    EXPECT_TRUE(in_table) << c.line;
  }
}

TEST(StubPlacementBlockers, TableHoldsThreeNulPaddedRecords) {
  // The literals are zero-filled to 14 bytes and compared whole, so the padding is checked too:
  // "mem=" is followed by ten zero bytes, "hugepages=" by four. Three such records make the 42
  // bytes.
  const char expected[3][14] = {"mem=", "memmap=", "hugepages="};
  EXPECT_EQ(sizeof(kaslr_blocker_table), 42u);
  for (std::size_t i = 0; i < kaslr_blocker_count; ++i)
    EXPECT_EQ(std::memcmp(kaslr_blocker_table[i].text, expected[i], 14), 0) << i;
}

TEST(StubPlacementBlockers, ScanStoresTheMatchAndSkipsAMissingLine) {
  kaslr_blocker_option = nullptr;
  // The line is passed as an integer address, and 0 means there is none; the stored option must
  // then stay null.
  scan_kaslr_blockers(0);
  EXPECT_EQ(kaslr_blocker_option, nullptr);
  char none[] = "console=ttyS0 xmem=1";
  scan_kaslr_blockers(reinterpret_cast<std::uintptr_t>(none));
  EXPECT_EQ(kaslr_blocker_option, nullptr);
  char line[] = "xmem=1 mem=2G";
  scan_kaslr_blockers(reinterpret_cast<std::uintptr_t>(line));
  ASSERT_NE(kaslr_blocker_option, nullptr);
  EXPECT_STREQ(kaslr_blocker_option, "mem=");
  // These tests have no fixture, so the global is cleared by hand for whatever runs next.
  kaslr_blocker_option = nullptr;
}

// ---------------------------------------------------------------------------
// AMI rule and the seed restriction

void set_firmware_identity(std::uint32_t revision, const char16_t* vendor, bool wide) {
  // The identity is written straight into the fake's system table, so this has to run after
  // reset_firmware. A null vendor leaves the text address at 0.
  std::uint64_t text = 0;
  if (vendor) {
    const std::size_t units = std::char_traits<char16_t>::length(vendor) + 1;
    // Low memory is needed because the 32-bit table holds only a 32-bit address; the narrowing
    // cast below then loses nothing. The copy includes the terminator: "EDK II" takes 7 units, 14
    // bytes.
    void* m = fake::low_memory(units * 2);
    std::memcpy(m, vendor, units * 2);
    text = reinterpret_cast<std::uintptr_t>(m);
  }
  if (wide) {
    auto* t = reinterpret_cast<efi_systab_view64*>(static_cast<std::uintptr_t>(firmware_system_table));
    t->Hdr.Revision = revision;
    t->FirmwareVendor = text;
  } else {
    auto* t = reinterpret_cast<efi_systab_view32*>(static_cast<std::uintptr_t>(firmware_system_table));
    t->Hdr.Revision = revision;
    t->FirmwareVendor = static_cast<std::uint32_t>(text);
  }
}

struct seed_case {
  const char* name;
  std::uint32_t revision;
  const char16_t* vendor;
  const char* blocker;  // the table text, or null
  std::int32_t log_level;
  bool cleared;
  const char* console;
};
void PrintTo(const seed_case& c, std::ostream* os) { *os << c.name; }

// Two reasons clear the low half: the vendor is exactly "American Megatrends" with revision
// 0x20000 or lower, or a blocker is stored. When both hold, as in OldAmiReplacesBlockerMessage,
// only the AMI text appears. The log level changes the output alone: BlockerQuiet prints nothing
// and still clears the seed. The AMI text shows at the debug level but not at the default one,
// where the blocker text does appear.
const seed_case seed_cases[] = {
    {"OldAmi", 0x20000, u"American Megatrends", nullptr, stub_log_level_debug, true,
     "EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\r\n"},
    {"OldAmiQuietAtDefaultLevel", 0x10000, u"American Megatrends", nullptr, stub_log_level_default, true, ""},
    {"OldAmiReplacesBlockerMessage", 0x20000, u"American Megatrends", "memmap=", stub_log_level_debug, true,
     "EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\r\n"},
    {"NewerAmi", 0x20001, u"American Megatrends", nullptr, stub_log_level_debug, false, ""},
    {"NewerAmiWithBlocker", 0x2000a, u"American Megatrends", "hugepages=", stub_log_level_default, true,
     "EFI stub: hugepages= detected on the kernel command line - disabling physical KASLR\r\n"},
    {"OtherVendorOld", 0x20000, u"American Megatrends Inc", nullptr, stub_log_level_debug, false, ""},
    {"Blocker", 0x20046, u"EDK II", "memmap=", stub_log_level_default, true,
     "EFI stub: memmap= detected on the kernel command line - disabling physical KASLR\r\n"},
    {"BlockerQuiet", 0x20046, u"EDK II", "mem=", stub_log_level_quiet, true, ""},
    {"Nothing", 0x20046, u"EDK II", nullptr, stub_log_level_debug, false, ""},
    {"NoVendorText", 0x20000, nullptr, nullptr, stub_log_level_debug, false, ""},
};

class StubPlacementSeed : public testing::TestWithParam<std::tuple<bool, seed_case>> {
 protected:
  void TearDown() override {
    stub_console.output_string = nullptr;
    stub_log_level = stub_log_level_default;
    kaslr_blocker_option = nullptr;
    fake::reset_firmware(true);
    firmware_system_table = 0;
  }
};

TEST_P(StubPlacementSeed, LowHalfClearedWithTheRightMessage) {
  const auto& [wide, c] = GetParam();
  fake::reset_firmware(wide);
  stub_console.output_string = firmware::output_string;
  stub_log_level = c.log_level;
  set_firmware_identity(c.revision, c.vendor, wide);
  kaslr_blocker_option = nullptr;
  // Stores the table's own pointer, as a scan would leave it, rather than the row's literal.
  if (c.blocker)
    for (const auto& r : kaslr_blocker_table)
      if (std::strcmp(r.text, c.blocker) == 0) kaslr_blocker_option = r.text;
  // Different nonzero halves show which one is cleared: the upper 0x12345678, which the virtual
  // base uses, must survive, while the lower 0x89abcdef becomes 0.
  const std::uint64_t seed = 0x1234567889abcdef;
  const bool ami = c.revision <= 0x20000 && c.vendor && std::u16string(c.vendor) == u"American Megatrends";
  EXPECT_EQ(low([&] { return firmware_is_old_ami(); }), ami);
  const std::uint64_t out = low([&] { return restrict_physical_seed(seed); });
  EXPECT_EQ(out, c.cleared ? 0x1234567800000000u : seed);
  // Compared after both calls, so the message must appear once and firmware_is_old_ami must print
  // nothing of its own.
  EXPECT_EQ(fake::console_text(), c.console);
}

// Two widths times ten rows make 20 tests. The suffix keeps the two runs of a row apart, as names
// within a suite must be unique.
INSTANTIATE_TEST_SUITE_P(StubPlacement, StubPlacementSeed, testing::Combine(testing::Bool(), testing::ValuesIn(seed_cases)),
                         [](const auto& info) {
                           return std::string(std::get<1>(info.param).name) +
                                  (std::get<0>(info.param) ? "Native" : "Firmware32");
                         });

// ---------------------------------------------------------------------------
// random_slot_allocate

efi_memory_descriptor conventional(std::uint64_t start, std::uint64_t bytes, std::uint64_t attributes = EFI_MEMORY_WB,
                                   std::uint32_t type = EfiConventionalMemory) {
  // The size is divided into 4 KiB pages, so it should be a multiple of 4096. The virtual start
  // gets the filler 0x5a5a; code that used it in place of the physical start would arrive at a
  // wrong address.
  return {type, 0, start, 0x5a5a, bytes / 4096, attributes};
}

// One memory map with the call's arguments and the address that must be requested. The expectation
// is about the request; whether the grant must succeed as well is a separate field, because the
// host cannot provide some of the addresses.
struct slot_case {
  const char* name;
  std::vector<efi_memory_descriptor> map;
  std::uint64_t size;
  // Scaled like the seed: the slot index is random * total slots >> 32. With three slots
  // 0x55555555 gives 0, 0x55555556 gives 1 and 0xffffffff gives 2.
  std::uint32_t random;
  // Slots start no lower than this. A value of 0 is raised to the alignment, so address 0 is not
  // chosen even when the map begins there.
  std::uint64_t lowest;
  // The whole slot must fit under this, not just its start: with 0xffffffff and 64 MiB the last
  // slot starts at 0x100000000 - 0x4000000 = 0xfc000000.
  std::uint64_t highest;
  bool soft_reserved_usable;  // "nosoftreserve"
  std::uint64_t expected;     // the address asked for; 0: no slot
  bool host_free;             // the fake can map it (below 1 GiB), so it must succeed
};
void PrintTo(const slot_case& c, std::ostream* os) { *os << c.name; }

const std::uint64_t G = 0x40000000;
// A descriptor offers one slot per aligned start from which the whole size still fits, and slots
// are numbered through the descriptors in map order. UnalignedStartOneSlot begins at 0x10100000,
// so its first aligned start is 0x10200000; the next, 0x10400000, would run past the end at
// 0x14300000. More reliable (mirrored) memory excludes the ordinary kind if it has a slot; if it
// has none, ordinary memory is used after all.
const slot_case slot_cases[] = {
    // Three slots: [start, start + needed + 4 MiB).
    {"ThreeSlotsRandomZero", {conventional(0x10000000, big_needed + 4 * MiB)}, big_needed, 0, 0x1000000, all_ones,
     false, 0x10000000, true},
    {"ThreeSlotsBelowAThird", {conventional(0x10000000, big_needed + 4 * MiB)}, big_needed, 0x55555555, 0x1000000,
     all_ones, false, 0x10000000, true},
    {"ThreeSlotsAboveAThird", {conventional(0x10000000, big_needed + 4 * MiB)}, big_needed, 0x55555556, 0x1000000,
     all_ones, false, 0x10200000, true},
    {"ThreeSlotsTop", {conventional(0x10000000, big_needed + 4 * MiB)}, big_needed, 0xffffffff, 0x1000000, all_ones,
     false, 0x10400000, true},
    {"DescriptionsMapAt16MiB", {conventional(0x1000000, big_needed + 4 * MiB)}, big_needed, 0x55555555, 0x1000000,
     all_ones, false, 0x1000000, false},
    {"UnalignedStartOneSlot", {conventional(0x10100000, big_needed + 2 * MiB)}, big_needed, 0xffffffff, 0x1000000,
     all_ones, false, 0x10200000, true},
    {"TooSmall", {conventional(0x10000000, big_needed - 4096)}, big_needed, 0, 0x1000000, all_ones, false, 0, false},
    {"NotConventional",
     {conventional(0x10000000, G, EFI_MEMORY_WB, EfiLoaderData), conventional(0x20000000, G, EFI_MEMORY_WB, 15)},
     big_needed, 0, 0x1000000, all_ones, false, 0, false},
    {"HotPluggableSkipped",
     {conventional(0x10000000, 0x10000000, EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE),
      conventional(0x20000000, big_needed)},
     big_needed, 0, 0x1000000, all_ones, false, 0x20000000, true},
    {"SoftReservedSkipped",
     {conventional(0x10000000, 0x10000000, EFI_MEMORY_WB | EFI_MEMORY_SP), conventional(0x20000000, big_needed)},
     big_needed, 0, 0x1000000, all_ones, false, 0x20000000, true},
    {"SoftReservedUsedWithNosoftreserve",
     {conventional(0x10000000, 0x10000000, EFI_MEMORY_WB | EFI_MEMORY_SP), conventional(0x20000000, big_needed)},
     big_needed, 0, 0x1000000, all_ones, true, 0x10000000, true},
    {"MirroredOnlyLow",
     {conventional(0x10000000, 0x10000000), conventional(0x20000000, big_needed + 2 * MiB, EFI_MEMORY_MORE_RELIABLE)},
     big_needed, 0, 0x1000000, all_ones, false, 0x20000000, true},
    {"MirroredOnlyHigh",
     {conventional(0x10000000, 0x10000000), conventional(0x20000000, big_needed + 2 * MiB, EFI_MEMORY_MORE_RELIABLE),
      conventional(0x30000000, 0x8000000)},
     big_needed, 0xffffffff, 0x1000000, all_ones, false, 0x20200000, true},
    {"MirroredTooSmallFallsBack",
     {conventional(0x10000000, 0x1000000, EFI_MEMORY_MORE_RELIABLE), conventional(0x20000000, big_needed)},
     big_needed, 0xffffffff, 0x1000000, all_ones, false, 0x20000000, true},
    // 2 + 3 slots; random one half picks target 2: the second's first slot.
    {"SecondDescriptor", {conventional(0x10000000, big_needed + 2 * MiB), conventional(0x20000000, big_needed + 4 * MiB)},
     big_needed, 0x80000000, 0x1000000, all_ones, false, 0x20000000, true},
    {"LowestRaisesTheFirstSlot", {conventional(0, 0x20000000)}, big_needed, 0, 0x1000000, all_ones, false, 0x1000000,
     false},
    {"LowestZeroBecomesTheAlignment", {conventional(0, 0x20000000)}, big_needed, 0, 0, all_ones, false, 0x200000,
     false},
    {"OurKernelSize", {conventional(0x10000000, 0x1000000)}, stub_needed_size(unpacked_size, kernel_min_area),
     0xffffffff, 0x1000000, all_ones, false,
     0x10000000 + 0x1000000 - stub_needed_size(unpacked_size, kernel_min_area), true},
    // The 4 GiB ceiling of 32-bit firmware.
    {"AboveCeilingOnly", {conventional(0x100000000, G)}, big_needed, 0, 0x1000000, 0xffffffff, false, 0, false},
    {"CeilingCutsTheTopSlot", {conventional(0x3c000000, 0x100000000)}, big_needed, 0xffffffff, 0x1000000,
     0xffffffff, false, 0xfc000000, false},
    {"NoCeilingReachesAbove4GiB", {conventional(0x3c000000, 0x100000000)}, big_needed, 0xffffffff, 0x1000000,
     all_ones, false, 0x138000000, false},
};

class StubPlacementSlots : public testing::TestWithParam<std::tuple<bool, slot_case>> {
 protected:
  void TearDown() override {
    stub_options = {};
    fake::reset_firmware(true);
    firmware_system_table = 0;
  }
};

TEST_P(StubPlacementSlots, PicksTheSlotAndAllocatesExactlyThere) {
  const auto& [wide, c] = GetParam();
  fake::reset_firmware(wide);
  firmware().memory_map = c.map;
  stub_options = {};
  stub_options.nosoftreserve = c.soft_reserved_usable;
  // A marker that must survive when nothing is allocated: the out parameter changes only on
  // success.
  std::uint64_t address = 0x5a5a;
  const efi_status status = low([&] {
    return random_slot_allocate(c.size, 0x200000, &address, c.random, EfiLoaderCode, c.lowest, c.highest);
  });
  // The copy of the memory map comes from the pool and must be released exactly once, whether or
  // not a slot was found.
  EXPECT_EQ(firmware().pool_frees, 1u);
  if (!c.expected) {
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    // A missing slot is decided from the map alone, without asking the firmware for pages.
    EXPECT_EQ(firmware().count(efi_service::AllocatePages), 0u);
    EXPECT_EQ(address, 0x5a5au);
  } else {
    ASSERT_EQ(firmware().page_requests.size(), 1u);
    const auto& r = firmware().page_requests[0];
    EXPECT_EQ(r.type, static_cast<std::uint32_t>(AllocateAddress));
    EXPECT_EQ(r.memory_type, static_cast<std::uint32_t>(EfiLoaderCode));
    EXPECT_EQ(r.pages, (c.size + 4095) / 4096);
    EXPECT_EQ(r.address, c.expected) << std::hex << r.address;
    // For the remaining rows with a slot either status is accepted, and only the request itself is
    // fixed.
    if (c.host_free) {
      ASSERT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(address, c.expected);
      ASSERT_EQ(firmware().live.count(c.expected), 1u);
      EXPECT_EQ(firmware().live[c.expected].memory_type, static_cast<std::uint32_t>(EfiLoaderCode));
      EXPECT_EQ(firmware().live[c.expected].bytes, (c.size + 4095) & ~std::uint64_t{4095});
    }
    if (status == EFI_SUCCESS) {
      EXPECT_EQ(address, c.expected);
      // Freed with the same rounded page count as the request, so the leak check below sees only
      // what the stub itself left behind.
      low([&] { return firmware::free_pages(address, (c.size + 4095) / 4096); });
    } else {
      EXPECT_EQ(address, 0x5a5au);
    }
  }
  EXPECT_TRUE(fake::leaks().empty());
}

INSTANTIATE_TEST_SUITE_P(StubPlacement, StubPlacementSlots, testing::Combine(testing::Bool(), testing::ValuesIn(slot_cases)),
                         [](const auto& info) {
                           return std::string(std::get<1>(info.param).name) +
                                  (std::get<0>(info.param) ? "Native" : "Firmware32");
                         });

TEST_P(StubPlacement, SizeIsRoundedUpToPagesAndAlignmentToAPage) {
  firmware().memory_map = {conventional(0x10000000, 0x100000)};
  std::uint64_t address = 0;
  // align 0 counts as 4 KiB: 256 - 2 + 1 = 255 slots; the last one.
  ASSERT_EQ(low([&] { return random_slot_allocate(0x1001, 0, &address, 0xffffffff, EfiLoaderCode, 0x1000, all_ones); }),
            EFI_SUCCESS);
  // 0xffffffff scales to index 254 of 255: 0x10000000 + 254 * 0x1000 = 0x100fe000. The two pages
  // then end exactly where the descriptor does, at 0x10100000.
  EXPECT_EQ(address, 0x100fe000u);
  ASSERT_EQ(firmware().page_requests.size(), 1u);
  EXPECT_EQ(firmware().page_requests[0].pages, 2u);
  low([&] { return firmware::free_pages(address, 2); });
}

TEST_P(StubPlacement, EverySlotIsAlignedInsideItsDescriptor) {
  // The first descriptor holds five slots, from 0x10200000 to 0x10a00000, and the second exactly
  // one, so there are six in all.
  firmware().memory_map = {conventional(0x10100000, big_needed + 9 * MiB), conventional(0x20000000, big_needed)};
  // The 18 values are close enough together to reach all six slots. The counter is 64 bits wide
  // because a 32-bit one would wrap and the loop would not end.
  for (std::uint64_t r = 0; r <= 0xffffffff; r += 0x0f000001) {
    firmware().page_requests.clear();
    std::uint64_t address = 0;
    ASSERT_EQ(low([&] {
                return random_slot_allocate(big_needed, 0x200000, &address, static_cast<std::uint32_t>(r),
                                            EfiLoaderCode, 0x1000000, all_ones);
              }),
              EFI_SUCCESS);
    EXPECT_EQ(address % 0x200000, 0u);
    const bool first = address >= 0x10100000 && address + big_needed <= 0x10100000 + big_needed + 9 * MiB;
    const bool second = address == 0x20000000;
    EXPECT_TRUE(first || second) << std::hex << address;
    // Freed in every round, because a later value can pick the same slot again and an
    // AllocateAddress request needs it free.
    low([&] { return firmware::free_pages(address, big_needed / 4096); });
  }
}

TEST_P(StubPlacement, RefusedAllocationReturnsItsStatusTriesNoOtherSlotAndFreesTheCopy) {
  // Random 0 picks the first descriptor. The second has room as well, so a single AllocatePages
  // call shows that a refusal is final.
  firmware().memory_map = {conventional(0x10000000, big_needed), conventional(0x20000000, big_needed)};
  // EFI_NOT_FOUND differs from the EFI_OUT_OF_RESOURCES of a map without slots, so the test can
  // tell that the firmware's own status is passed on.
  fake::fail_call(efi_service::AllocatePages, 1, EFI_NOT_FOUND);
  std::uint64_t address = 0x5a5a;
  EXPECT_EQ(low([&] {
              return random_slot_allocate(big_needed, 0x200000, &address, 0, EfiLoaderCode, 0x1000000, all_ones);
            }),
            EFI_NOT_FOUND);
  EXPECT_EQ(address, 0x5a5au);
  EXPECT_EQ(firmware().count(efi_service::AllocatePages), 1u);
  EXPECT_EQ(firmware().pool_frees, 1u);
}

TEST_P(StubPlacement, FailedSnapshotIsReturnedWithoutFreePool) {
  firmware().memory_map = {conventional(0x10000000, big_needed)};
  // The second GetMemoryMap call fails, by which time the snapshot holds a buffer. It releases
  // that itself, so another release by random_slot_allocate would raise the FreePool count to 2.
  fake::fail_call(efi_service::GetMemoryMap, 2, EFI_DEVICE_ERROR);
  std::uint64_t address = 0x5a5a;
  EXPECT_EQ(low([&] {
              return random_slot_allocate(big_needed, 0x200000, &address, 0, EfiLoaderCode, 0x1000000, all_ones);
            }),
            EFI_DEVICE_ERROR);
  EXPECT_EQ(address, 0x5a5au);
  EXPECT_EQ(firmware().count(efi_service::AllocatePages), 0u);
  EXPECT_EQ(firmware().count(efi_service::FreePool), 1u);  // snapshot_memory_map's own release only
}

TEST_P(StubPlacement, EmptyMapFailsAsTheSnapshotDoes) {
  // SetUp left the map empty. The expected EFI_LOAD_ERROR sets this case apart from a map that has
  // descriptors but no slot.
  std::uint64_t address = 0x5a5a;
  EXPECT_EQ(low([&] {
              return random_slot_allocate(big_needed, 0x200000, &address, 0x12345678, EfiLoaderCode, 0x1000000,
                                          all_ones);
            }),
            EFI_LOAD_ERROR);
  EXPECT_EQ(address, 0x5a5au);
  EXPECT_EQ(firmware().count(efi_service::AllocatePages), 0u);
}

INSTANTIATE_TEST_SUITE_P(StubPlacement, StubPlacement, testing::Bool(), width_name);

}  // namespace
