// The first phase of address randomisation: the ranges to avoid taken from
// the boot parameter page, and the memory options of the command line
// ("memmap" forms and their overflow, "mem", "hugepagesz"/"hugepages" and
// their order, "--"), read from a boot-heap copy of at most 2047 bytes.
#include "boot/placement/avoid_ranges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "boot/image/boot_param_page.h"
#include "boot/lib/console.h"
#include "boot/unpack/boot_heap.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/fakes/fake_uart.h"

// Found by argument-dependent lookup, so at file scope; internal linkage.
static bool operator==(const phys_range& a, const phys_range& b) { return a.start == b.start && a.size == b.size; }
// Lets a failed comparison print ranges in hexadecimal instead of as raw bytes.
static std::ostream& operator<<(std::ostream& os, const phys_range& r) {
  return os << std::hex << "{0x" << r.start << ", 0x" << r.size << "}";
}

namespace {

constexpr std::uint64_t MiB = 0x100000, GiB = 0x40000000;
// 2^46 bytes is 64 TiB, the limit in force before the options are read.
constexpr std::uint64_t limit_4level = std::uint64_t{1} << 46;

std::string serial_form(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}
// Gives the expected bytes of one warning: two newlines on either side of the text, each sent as
// carriage return and newline.
std::string warning_text(const std::string& text) { return serial_form("\n\n" + text + "\n\n"); }

std::uint64_t address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// These tests call the option scan and the range filling directly, without the random choice, so
// they can check the globals each one leaves behind.
class PlacementOptions : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset_cpu();
    console_reset_for_tests();
    reset_avoid_ranges_for_tests();
    port_io_hooks = {port_in_byte, port_out_byte, port_out_word};
    uart.attach();
    serial_console_port = uart.base;
    boot_param_ref = &page;
    boot_heap_base = heap_arena;
    boot_heap_end = heap_arena + heap_arena_size;
    boot_heap_cursor = nullptr;
    boot_heap_live = 0;
    // The scan only lowers a limit that is already set, so a starting value is needed here. With
    // mem=1P, which is 2^50, it must stay at 2^46.
    usable_memory_limit = limit_4level;
  }
  void TearDown() override {
    fake::reset_cpu();
    console_reset_for_tests();
    reset_avoid_ranges_for_tests();
    boot_param_ref = nullptr;
    boot_heap_base = boot_heap_end = boot_heap_cursor = nullptr;
    boot_heap_live = 0;
  }

  // The page holds only the address of the text, so the string is kept in the fixture while the
  // code under test reads it.
  void set_cmdline(const std::string& text) {
    line = text;
    const std::uint64_t at = address_of(line.c_str());
    set_page_cmdline_address(page, at);
  }

  // Returns the memmap entries in the order they were stored, leaving out the fixed slots before
  // them. Only the counted entries are read, so a wrong count shows up as a wrong list.
  std::vector<phys_range> stored_ranges() const {
    std::vector<phys_range> v;
    for (std::uint32_t i = 0; i < memmap_region_count; ++i) v.push_back(avoid_ranges[avoid_memmap_first + i]);
    return v;
  }

  boot_param_page page{};
  std::string line;
  fake::uart uart{0x3f8};
};


// The last two fields have defaults, so rows that expect no 1 GiB pages and no console output can
// leave them out.
struct option_case {
  std::string name;
  std::string cmdline;
  std::uint64_t limit;
  std::vector<phys_range> ranges;
  bool overflow;
  std::uint64_t keep_1g = 0;
  std::string output = "";
};
void PrintTo(const option_case& c, std::ostream* os) { *os << c.name << ": " << c.cmdline; }

constexpr std::uint64_t L = limit_4level;
const phys_range r1{0x10000000, 64 * MiB}, r2{0x20000000, 16 * MiB}, r3{0x30000000, 1 * MiB},
    r4{0x40000000, 2 * MiB}, r5{0x50000000, 4 * MiB};

// Sizes take suffixes: 0x20000K is 131072 KiB, or 128 MiB. In a mixed list, 64M$ and 16M# reserve
// ranges, a bare 512M lowers the limit and 16M@ is passed over. A bad element sets the overflow
// mark and ends its list, so after exactmap the 16M# range is not stored, while the earlier one
// stays. Four ranges fit; a fifth overflows whether it comes in the same list or in a later
// option, but a bare size after four does not.
const option_case option_cases[] = {
    // mem and a memmap size: the lower one wins, in any order.
    {"mem_then_memmap_size", "mem=512M memmap=256M", 256 * MiB, {}, false},
    {"memmap_size_then_mem", "memmap=256M mem=512M", 256 * MiB, {}, false},
    {"mem_hexadecimal_with_suffix", "mem=0x20000K", 128 * MiB, {}, false},
    {"mem_above_the_limit_changes_nothing", "mem=1P", L, {}, false},
    // mem=0 and a mem value that is no size are ignored; later options still count.
    {"mem_zero_is_ignored", "mem=0 memmap=64M$0x10000000", L, {r1}, false},
    {"mem_without_digits_is_ignored", "mem=junk memmap=64M$0x10000000 mem=1G", GiB, {r1}, false},
    {"mem_nopentium_is_ignored", "mem=nopentium", L, {}, false},
    {"options_without_value_are_ignored", "mem memmap hugepagesz hugepages", L, {}, false},
    // The three reservation markers alike; '@' names usable memory.
    {"reservation_markers", "memmap=64M$0x10000000 memmap=16M#0x20000000 memmap=1M!0x30000000", L, {r1, r2, r3},
     false},
    {"usable_memory_form_is_ignored", "memmap=16M@0x1000000", L, {}, false},
    {"start_zero_reserves_from_zero", "memmap=1M#0 memmap=2M$0 memmap=4M!0x0", L,
     {{0, 1 * MiB}, {0, 2 * MiB}, {0, 4 * MiB}}, false},
    {"size_alone_of_zero_is_ignored", "memmap=0", L, {}, false},
    {"list_mixes_forms", "memmap=64M$0x10000000,512M,16M@0x4000000,16M#0x20000000", 512 * MiB, {r1, r2}, false},
    // Lists that cannot be honoured give physical randomisation up.
    {"exactmap_overflows", "memmap=64M$0x10000000,exactmap,16M#0x20000000", L, {r1}, true},
    {"element_without_digits_overflows", "memmap=64M$0x10000000,xyz,16M#0x20000000", L, {r1}, true},
    {"start_without_digits_overflows", "memmap=64M$junk", L, {}, true},
    {"empty_element_overflows", "memmap=64M$0x10000000,", L, {r1}, true},
    {"empty_value_overflows", "memmap=", L, {}, true},
    {"five_in_one_list_overflow", "memmap=64M$0x10000000,16M#0x20000000,1M!0x30000000,2M$0x40000000,4M$0x50000000",
     L, {r1, r2, r3, r4}, true},
    {"fifth_in_a_later_option_overflows",
     "memmap=64M$0x10000000,16M#0x20000000,1M!0x30000000,2M$0x40000000 memmap=4M$0x50000000", L, {r1, r2, r3, r4},
     true},
    {"four_then_a_size_does_not_overflow",
     "memmap=64M$0x10000000,16M#0x20000000 memmap=1M!0x30000000,2M$0x40000000 memmap=128M", 128 * MiB,
     {r1, r2, r3, r4}, false},
    // Huge pages: the count counts only after a 1 GiB size.
    {"count_before_size_is_ignored", "hugepages=4 hugepagesz=1G", L, {}, false, 0},
    {"size_then_count_is_kept", "hugepagesz=1G hugepages=4", L, {}, false, 4},
    {"later_count_replaces", "hugepagesz=1G hugepages=4 hugepages=0x2", L, {}, false, 2},
    {"other_size_in_between_drops_the_count", "hugepagesz=1G hugepagesz=2M hugepages=4", L, {}, false, 0},
    {"size_written_in_bytes", "hugepagesz=0x40000000 hugepages=3", L, {}, false, 3},
    {"other_hugepages_options_are_ignored", "hugepagesz=1G default_hugepagesz=2M hugepages_x=1 hugepages=5", L, {},
     false, 5},
    {"repeated_1g_size_warns_once", "hugepagesz=1G hugepagesz=1G hugepages=1", L, {}, false, 1,
     warning_text("Repeatedly set hugeTLB page size of 1G!\n")},
    // "--" ends the options, unless it carries a value.
    {"double_dash_ends_the_scan", "mem=1G -- mem=512M memmap=64M$0x10000000", GiB, {}, false},
    {"double_dash_with_value_does_not", "--=x mem=512M", 512 * MiB, {}, false},
    {"quoted_argument", "\"memmap=64M$0x10000000\"  \t mem=\"1G\"", GiB, {r1}, false},
    {"option_names_are_exact", "memmapx=64M$0x10000000 xmem=1M memory=1M", L, {}, false},
};

// Joins the shared fixture with a parameter, so every row runs as a test of its own with fresh
// globals.
class PlacementOptionCases : public PlacementOptions, public testing::WithParamInterface<option_case> {};

// All results are compared for each row, so an option that wrongly touches another one's state
// fails too.
TEST_P(PlacementOptionCases, SetLimitRangesOverflowAndHugePages) {
  const option_case& c = GetParam();
  set_cmdline(c.cmdline);
  scan_memory_options(page_cmdline_address(page));
  EXPECT_EQ(usable_memory_limit, c.limit);
  EXPECT_EQ(stored_ranges(), c.ranges);
  EXPECT_EQ(memmap_overflow, c.overflow ? 1 : 0);
  EXPECT_EQ(hugepages_1g_to_keep, c.keep_1g);
  EXPECT_EQ(uart.transmitted, c.output);
  // Arguments are split in the heap copy, so the caller's text must come through unchanged.
  EXPECT_EQ(line, c.cmdline) << "the line itself is never cut up";
  EXPECT_EQ(boot_heap_live, 0) << "the copy is released";
}

// The row's name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Placement, PlacementOptionCases, testing::ValuesIn(option_cases),
                         [](const testing::TestParamInfo<option_case>& i) { return i.param.name; });

// Counting from 0, the copy keeps bytes 0 to 2046. In the first half the option fills bytes 2040
// to 2046 and is read whole, while the mem=16M after it is lost. In the second half everything
// moves up by one byte, the suffix falls off, and mem=1 sets a limit of a single byte.
TEST_F(PlacementOptions, OnlyTheFirst2047BytesAreScanned) {
  std::string text(2040, 'x');
  text += " mem=1G";  // ends at byte 2046: read
  ASSERT_EQ(text.size(), 2047u);
  set_cmdline(text + " mem=16M");
  scan_memory_options(page_cmdline_address(page));
  EXPECT_EQ(usable_memory_limit, GiB);

  reset_avoid_ranges_for_tests();
  usable_memory_limit = limit_4level;
  set_cmdline(std::string(2041, 'x') + " mem=1G");  // its 'G' is byte 2048: cut to mem=1
  scan_memory_options(page_cmdline_address(page));
  EXPECT_EQ(usable_memory_limit, 1u);
}

// The six characters and their terminator need 7 bytes, but the heap has 4. The fake processor
// turns the halt into an exception, and the unchanged limit shows that no option was applied
// before it.
TEST_F(PlacementOptions, NoHeapRoomForTheCopyHalts) {
  set_cmdline("mem=1G");
  boot_heap_end = heap_arena + 4;  // 7 bytes do not fit
  EXPECT_THROW(scan_memory_options(page_cmdline_address(page)), fake::halted);
  EXPECT_EQ(uart.transmitted, warning_text("Failed to allocate space for tmp_cmdline") + " -- System halted");
  EXPECT_EQ(usable_memory_limit, limit_4level);
}

// The initrd's address and length are each joined from a low and a high 32-bit half: 0x1 and
// 0x7f000000 give 0x17f000000, and 0x2 and 0x200000 give 0x200200000. Losing a high half would
// protect the wrong memory.
TEST_F(PlacementOptions, FixedSlotsComeFromThePage) {
  set_cmdline(std::string("console=ttyS0 nokaslrx"));
  page.header.working_area_size = 0x3000000;
  page.header.initrd_address = 0x7f000000;
  page.initrd_address_high = 0x1;
  page.header.initrd_length = 0x00200000;
  page.initrd_length_high = 0x2;
  fill_avoid_ranges(0x1d00000, 0x1000000);

  // The image range starts at the first argument and ends at the output plus the working area:
  // 0x1000000 + 0x3000000 = 0x4000000.
  EXPECT_EQ(avoid_ranges[avoid_image], (phys_range{0x1d00000, 0x4000000 - 0x1d00000}));
  EXPECT_EQ(avoid_ranges[avoid_initrd], (phys_range{0x17f000000, 0x200200000}));
  // The size includes the terminating NUL.
  EXPECT_EQ(avoid_ranges[avoid_cmdline], (phys_range{address_of(line.c_str()), line.size() + 1}));
  EXPECT_EQ(avoid_ranges[avoid_param_page], (phys_range{address_of(&page), 4096}));
  // Filling the fixed slots reads no memory options, so the memmap slots and those after them stay
  // empty.
  for (unsigned i = avoid_memmap_first; i < avoid_range_slots; ++i) EXPECT_EQ(avoid_ranges[i], (phys_range{0, 0}));
}

// A zeroed page has neither a command line nor an initrd, and both slots must then be empty ranges
// at 0.
TEST_F(PlacementOptions, CommandLineSlotIsEmptyWithoutALineAndCappedAt2048Bytes) {
  fill_avoid_ranges(0x1d00000, 0x1000000);
  EXPECT_EQ(avoid_ranges[avoid_cmdline], (phys_range{0, 0}));
  EXPECT_EQ(avoid_ranges[avoid_initrd], (phys_range{0, 0}));

  // With 5000 characters, the reserved range stops at 2048 bytes and does not follow the text to
  // its end.
  set_cmdline(std::string(5000, 'a'));
  fill_avoid_ranges(0x1d00000, 0x1000000);
  EXPECT_EQ(avoid_ranges[avoid_cmdline], (phys_range{address_of(line.c_str()), 2048}));
}

}  // namespace
