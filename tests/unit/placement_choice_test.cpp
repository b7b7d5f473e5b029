// The load-address choice as a whole: the pick walk over the run table, the
// virtual window for the carried kernel's size and for a 64 MiB kernel, and
// randomise_load_addresses on boot parameter pages with E820 tables, a
// command line and a chain: "nokaslr", the randomised load flag, the
// warnings of each failure (which keep the physical address), and outputs
// that are 2 MiB aligned, at or above 16 MiB and clear of every range to avoid.
#include "boot/placement/randomise.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "boot/image/boot_param_page.h"
#include "boot/lib/console.h"
#include "boot/lib/cpu_features.h"
#include "boot/paging/paging_levels.h"
#include "boot/placement/avoid_ranges.h"
#include "boot/placement/slot_scan.h"
#include "boot/platform/acpi.h"
#include "boot/unpack/boot_heap.h"
#include "boot/unpack/main.h"
#include "kernel_constants.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/fakes/fake_uart.h"

namespace {

constexpr std::uint64_t MiB = 0x100000, GiB = 0x40000000;
// The suite runs with two sizes: the one this build's kernel needs, and a fixed 64 MiB (0x4000000)
// that does not change with the build.
constexpr std::uint64_t our_needed = kernel_needed_size(unpacked_size, kernel_min_area);
constexpr std::uint64_t their_needed = 0x4000000;
// 16 MiB is the start of the virtual window and the value both addresses hold before each call, so
// finding it again afterwards means the address was kept.
constexpr std::uint64_t link_base = 0x1000000;

std::uint64_t address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The console sends a carriage return before each newline, so expected text must be converted
// before it can be compared byte for byte with what the UART received.
std::string serial_form(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}
// Each warning is framed by two newlines on either side. A message that ends in its own newline,
// such as invalid_choice, is therefore followed by three.
std::string warnings(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += serial_form("\n\n" + t + "\n\n");
  return out;
}

const std::string no_region = "Physical KASLR disabled: no suitable memory region!";
const std::string invalid_choice = "Invalid physical address chosen!\n";

// A run as long as the kernel holds one slot, and each further 2 MiB adds one: 4 MiB extra gives 4
// / 2 + 1 = 3. With runs of 3, 1 and 2 slots, index 3 must skip the first run and land on
// 0x40000000, and index 5 is the second slot of the last run.
TEST(PlacementPick, WalkFindsTheSlotAcrossRunBoundaries) {
  reset_slot_scan_for_tests();
  store_slot_run({0x10000000, our_needed + 4 * MiB}, our_needed);   // 3 slots
  store_slot_run({0x40000000, our_needed}, our_needed);             // 1 slot
  store_slot_run({0x100000000, our_needed + 2 * MiB}, our_needed);  // 2 slots
  ASSERT_EQ(slot_total, 6u);
  const std::uint64_t expected[] = {0x10000000, 0x10200000, 0x10400000, 0x40000000, 0x100000000, 0x100200000};
  for (std::uint64_t k = 0; k < 6; ++k) EXPECT_EQ(slot_address(k), expected[k]) << "slot " << k;
  // Index 6 is one past the last slot, and the walk answers with 0 instead of an address.
  EXPECT_EQ(slot_address(6), 0u);
  reset_slot_scan_for_tests();
}

// The field highest is the base of the last slot; it is not checked when slots is 0.
struct window_case {
  std::uint64_t needed, slots, highest;
};
void PrintTo(const window_case& c, std::ostream* os) { *os << std::hex << "needed 0x" << c.needed; }

// The window runs from 16 MiB to 1 GiB, which leaves 0x3f000000 bytes. A 64 MiB kernel can slide
// by 0x3b000000, that is 472 steps of 2 MiB, so it has 473 slots and a highest base of 0x3c000000.
// A kernel that fills the window has one slot, and one 2 MiB larger must give 0 and not a wrapped
// difference.
TEST(PlacementVirtualWindow, SlotCountAndHighestBase) {
  const window_case cases[] = {
      {our_needed, (0x3f000000 - our_needed) / (2 * MiB) + 1, 0x40000000 - our_needed},
      {their_needed, 473, 0x3c000000},
      {2 * MiB, 504, 0x3fe00000},
      {0x3f000000, 1, 0x1000000},
      {0x3f200000, 0, 0},
  };
  for (const window_case& c : cases) {
    EXPECT_EQ(virtual_slot_count(c.needed), c.slots) << std::hex << c.needed;
    // With no slots, the subtraction of one would wrap, so there is no highest base to compare.
    if (c.slots) EXPECT_EQ(link_base + (c.slots - 1) * 2 * MiB, c.highest);
  }
  // Checked at compile time: a kernel that has outgrown the virtual window stops the build here.
  static_assert(virtual_slot_count(our_needed) >= 1);
}

// The parameter is the size the kernel needs in memory. The code under test works on global state,
// so the fixture puts those globals into a known state before each test and clears them again
// afterwards.
class PlacementChoice : public testing::TestWithParam<std::uint64_t> {
 protected:
  void SetUp() override {
    fake::reset_cpu();
    reset_cpu_features();
    console_reset_for_tests();
    reset_avoid_ranges_for_tests();
    reset_slot_scan_for_tests();
    srat_fixed_range_count = 0;
    paging_5level = 0;
    port_io_hooks = {port_in_byte, port_out_byte, port_out_word};
    uart.attach();
    serial_console_port = uart.base;
    // The heap lies over a static arena. The null cursor means that nothing has been allocated
    // yet, and tests rely on this to show that no command-line copy was made.
    boot_heap_base = heap_arena;
    boot_heap_end = heap_arena + heap_arena_size;
    boot_heap_cursor = nullptr;
    boot_heap_live = 0;
    boot_param_ref = &page;
    // An 8 MiB working area from the output at 16 MiB ends at 0x1800000, so the range to avoid for
    // the image runs from the payload at 0x1400000 up to there.
    page.header.working_area_size = 0x800000;
    // RDRAND and a time-stamp counter; each test queues its RDRAND values.
    fake::cpu().set_cpuid(0, {1, 0, 0, 0});
    // CPUID leaf 1 reports RDRAND in ECX bit 30 and the time-stamp counter in EDX bit 4. Leaf 0
    // above gives 1 as the highest leaf.
    fake::cpu().set_cpuid(1, {0, 0, 1u << 30, 1u << 4});
    needed = GetParam();
  }
  void TearDown() override {
    fake::reset_cpu();
    reset_cpu_features();
    console_reset_for_tests();
    reset_avoid_ranges_for_tests();
    reset_slot_scan_for_tests();
    paging_5level = 0;
    // The page is a member of the fixture, so the global pointer must not outlive the test.
    boot_param_ref = nullptr;
    boot_heap_base = boot_heap_end = boot_heap_cursor = nullptr;
    boot_heap_live = 0;
  }

  // The page stores only an address, so the text is kept in a member that lives as long as the
  // fixture. A later call replaces the text and must set the address again.
  void set_cmdline(const std::string& text) {
    line = text;
    const std::uint64_t at = address_of(line.c_str());
    set_page_cmdline_address(page, at);
  }
  // Type 1 is usable RAM in the E820 table. Entries are appended, so regions add up until the page
  // is cleared.
  void add_e820(std::uint64_t base, std::uint64_t length) { page.e820_records[page.e820_count++] = {base, length, 1}; }

  // One call as the main routine makes it: the image's payload 4 MiB above
  // the entry code's output at 16 MiB.
  void randomise() {
    // Both addresses are read and written by the call, so they are put back to 16 MiB first;
    // otherwise a kept address could be the result of an earlier round.
    output = link_base;
    virtual_base = link_base;
    randomise_load_addresses(reinterpret_cast<const void*>(std::uintptr_t{payload}), packed_size, &output, needed,
                             &virtual_base);
  }

  bool randomised_flag() const { return page.header.boot_load_flags & boot_protocol::load_flag_randomised; }

  void expect_virtual_base_in_window() const {
    EXPECT_EQ(virtual_base % (2 * MiB), 0u);
    EXPECT_GE(virtual_base, link_base);
    EXPECT_LE(virtual_base + needed, 0x40000000u);
  }

  static constexpr std::uint64_t payload = 0x1400000;
  boot_param_page page{};
  std::string line;
  fake::uart uart{0x3f8};
  std::uint64_t needed = 0;
  std::uint64_t output = 0, virtual_base = 0;
};

// The line also carries memmap and mem options, which would leave a region count or a limit behind
// if they were scanned. The two queued random words must still be there at the end.
TEST_P(PlacementChoice, NokaslrKeepsBothAddressesAndTheFlags) {
  set_cmdline("console=ttyS0 nokaslr memmap=64M$0x10000000 mem=1G");
  add_e820(0x10000000, 4 * GiB);
  page.header.boot_load_flags = 0x01;
  fake::cpu().random_values = {1, 2};
  randomise();
  EXPECT_EQ(output, link_base);
  EXPECT_EQ(virtual_base, link_base);
  EXPECT_EQ(page.header.boot_load_flags, 0x01);
  EXPECT_EQ(uart.transmitted, warnings({"KASLR disabled: 'nokaslr' on cmdline."}));
  EXPECT_EQ(memmap_region_count, 0u) << "the options are not read";
  EXPECT_EQ(usable_memory_limit, 0u);
  EXPECT_EQ(boot_heap_cursor, nullptr) << "no command-line copy";
  EXPECT_EQ(fake::cpu().random_values.size(), 2u) << "no random word";
}

TEST_P(PlacementChoice, MovesBothAddressesAndMarksThePage) {
  set_cmdline("console=ttyS0");
  add_e820(0x10000000, 4 * GiB);
  page.header.boot_load_flags = 0x01;
  std::set<std::uint64_t> outputs, bases;
  // The odd multipliers give different random words in each round. The avoid ranges and slot runs
  // are global, so they are reset before every call.
  for (std::uint64_t i = 0; i < 64; ++i) {
    reset_avoid_ranges_for_tests();
    reset_slot_scan_for_tests();
    fake::cpu().random_values = {0x9e3779b97f4a7c15 * (i + 1), 0xc2b2ae3d27d4eb4f * (i + 1)};
    randomise();
    // Bit 0 was set beforehand and must survive; the call adds bit 1, which gives 0x03.
    EXPECT_EQ(page.header.boot_load_flags, 0x03);
    EXPECT_EQ(output % (2 * MiB), 0u);
    EXPECT_GE(output, 0x10000000u);
    EXPECT_LE(output + needed, 0x10000000 + 4 * GiB);
    expect_virtual_base_in_window();
    outputs.insert(output);
    bases.insert(virtual_base);
  }
  EXPECT_EQ(uart.transmitted, "");
  // Random picks may collide, so the test asks only for more than half of the 64 results to
  // differ.
  EXPECT_GT(outputs.size(), 32u);
  EXPECT_GT(bases.size(), 32u);
  EXPECT_EQ(boot_heap_live, 0);
}

// The region is exactly as long as the kernel and starts on a 2 MiB boundary, so any random word
// must lead to its base.
TEST_P(PlacementChoice, OneSlotLeftIsTheOneChosen) {
  add_e820(0x30000000, needed);
  fake::cpu().random_values = {12345, 67890};
  randomise();
  EXPECT_EQ(output, 0x30000000u);
  EXPECT_EQ(uart.transmitted, "");
}

TEST_P(PlacementChoice, OutputsStayClearOfEveryRangeToAvoid) {
  // 5-level paging lifts the limit to 2^52, so that ranges around the host
  // buffers of the command line, the page and a chain node are usable and
  // have to be cut around.
  paging_5level = 1;
  set_cmdline("console=ttyS0 memmap=32M$0x30000000 memmap=8M!0x38000000 mem=0 hugepagesz=2M");
  alignas(16) static unsigned char node_memory[64];
  auto* node = reinterpret_cast<param_chain_node*>(node_memory);
  *node = {};
  // The 48 bytes of data follow a 16-byte node header and fill the 64-byte buffer exactly; the
  // range to keep clear covers both.
  node->length = 48;
  page.header.param_chain_head = address_of(node);
  page.header.initrd_address = 0x2a000000;
  page.header.initrd_length = 0x1234567;
  std::vector<std::uint64_t> host = {address_of(line.c_str()), address_of(&page), address_of(node)};
  add_e820(0x1000000, 2 * GiB);
  // Each region starts twice the kernel size below the buffer's 2 MiB block and ends as far beyond
  // it, so slots exist on both sides of the buffer.
  for (std::uint64_t h : host) add_e820((h & ~(2 * MiB - 1)) - 2 * needed, 4 * needed + 4 * MiB);

  const std::vector<phys_range> keep_clear = {{payload, link_base + 0x800000 - payload},
                                              {0x2a000000, 0x1234567},
                                              {address_of(line.c_str()), line.size() + 1},
                                              {address_of(&page), 4096},
                                              {0x30000000, 32 * MiB},
                                              {0x38000000, 8 * MiB},
                                              {address_of(node), 16 + 48}};
  std::set<std::uint64_t> outputs;
  for (std::uint64_t i = 0; i < 300; ++i) {
    reset_avoid_ranges_for_tests();
    reset_slot_scan_for_tests();
    fake::cpu().random_values = {0x2545f4914f6cdd1d * (i + 7), i};
    randomise();
    ASSERT_EQ(uart.transmitted, "");
    ASSERT_EQ(output % (2 * MiB), 0u);
    ASSERT_GE(output, 16 * MiB);
    // Ranges are half open, so an output may touch a range at either end but not share a byte with
    // it.
    for (const phys_range& r : keep_clear)
      ASSERT_TRUE(output + needed <= r.start || r.start + r.size <= output)
          << std::hex << "output 0x" << output << " meets [0x" << r.start << ", +0x" << r.size << ")";
    expect_virtual_base_in_window();
    outputs.insert(output);
  }
  EXPECT_GT(outputs.size(), 100u);
}

// The messages are listed in the order they must appear on the serial port.
struct failure_case {
  std::string name;
  std::string cmdline;
  bool chain_too_long;
  std::vector<std::string> messages;
};
void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

// The only memory starts at 0x10000000, so mem=20M cuts all of it off. Five memmap ranges exceed
// the four slots. The 4G reservation covers the region exactly, so no slot is left and two
// warnings follow.
const failure_case failure_cases[] = {
    {"limit_below_the_minimum", "mem=20M", false, {no_region}},
    {"memmap_overflow", "memmap=1M$1G,1M$2G,1M$3G,1M$4G,1M$5G", false, {no_region}},
    {"exactmap", "memmap=exactmap", false, {no_region}},
    {"no_slot", "memmap=4G$0x10000000", false, {invalid_choice, no_region}},
    {"chain_past_its_bound", "", true, {"Boot data chain too long to avoid!\n", no_region}},
};

TEST_P(PlacementChoice, FailuresWarnKeepTheOutputAndStillMoveTheVirtualBase) {
  for (const failure_case& c : failure_cases) {
    SCOPED_TRACE(c.name);
    // Clearing the page drops the previous case's E820 entry, chain and load flag, so the flag
    // seen later was set by this case.
    page = {};
    page.header.working_area_size = 0x800000;
    set_cmdline(c.cmdline);
    add_e820(0x10000000, 4 * GiB);
    param_chain_node loop{};
    if (c.chain_too_long) {
      loop.next = address_of(&loop);  // a cycle
      page.header.param_chain_head = address_of(&loop);
    }
    std::uint64_t moved = 0;
    // A random pick may rightly land on the first slot, which is link_base itself. Up to eight
    // words are tried until one moves the base, and every try must show the same warnings.
    for (std::uint64_t i = 0; i < 8 && !moved; ++i) {
      reset_avoid_ranges_for_tests();
      reset_slot_scan_for_tests();
      uart.transmitted.clear();
      fake::cpu().random_values = {0x123456789 * (i + 1), 0x987654321 * (i + 1)};
      randomise();
      EXPECT_EQ(output, link_base);
      EXPECT_TRUE(randomised_flag());
      expect_virtual_base_in_window();
      if (virtual_base != link_base) moved = virtual_base;
      EXPECT_EQ(uart.transmitted, warnings(c.messages));
    }
    EXPECT_NE(moved, 0u) << "the virtual base is chosen anyway";
  }
}

// The limit is worked out again on each call, so switching the paging mode between two calls must
// change it.
TEST_P(PlacementChoice, LimitsFollowThePagingMode) {
  add_e820(0x10000000, GiB);
  randomise();
  EXPECT_EQ(usable_memory_limit, memory_limit_4level);
  paging_5level = 1;
  reset_slot_scan_for_tests();
  randomise();
  EXPECT_EQ(usable_memory_limit, memory_limit_5level);
}

// Without a line the slot to avoid stays empty and nothing is copied to the heap, yet
// randomisation still goes ahead and sets the flag.
TEST_P(PlacementChoice, NoCommandLineReadsNoOptions) {
  add_e820(0x10000000, GiB);
  randomise();
  EXPECT_EQ(avoid_ranges[avoid_cmdline].start, 0u);
  EXPECT_EQ(avoid_ranges[avoid_cmdline].size, 0u);
  EXPECT_EQ(boot_heap_cursor, nullptr);
  EXPECT_TRUE(randomised_flag());
}

INSTANTIATE_TEST_SUITE_P(Placement, PlacementChoice, testing::Values(our_needed, their_needed),
                         [](const testing::TestParamInfo<std::uint64_t>& i) {
                           return i.param == their_needed ? std::string("needed_64MiB") : std::string("needed_ours");
                         });

}  // namespace
