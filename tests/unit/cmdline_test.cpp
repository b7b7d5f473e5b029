// Host tests of the command-line routines: character classes, the number and
// size parsers, the raw-line searches with their 64 KiB window, argument
// splitting, comma lists and integer lists.
#include "boot/lib/cmdline.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "boot/image/boot_param_page.h"

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Rows compare the whole entry, so a stray extra bit fails as surely as a missing one. Bytes 0x80
// to 0x9f have no class except where the table says otherwise: both ends of that range are pinned
// to 0.
TEST(CmdlineCharClass, ClassifiesLatin1) {
  struct row {
    unsigned byte;
    std::uint8_t bits;
  };
  const row rows[] = {
      {'A', char_class_upper | char_class_hex_letter},
      {'G', char_class_upper},
      {'f', char_class_lower | char_class_hex_letter},
      {'z', char_class_lower},
      {'7', char_class_digit},
      {'\0', char_class_control},
      {'\t', char_class_control | char_class_space},
      {'\r', char_class_control | char_class_space},
      {0x7f, char_class_control},
      {' ', char_class_space | char_class_hard_space},
      {0xa0, char_class_space | char_class_hard_space},
      {'_', char_class_punct},
      {'~', char_class_punct},
      {0x80, 0},
      {0x9f, 0},
      {0xa1, char_class_punct},
      {0xc0, char_class_upper},
      {0xd7, char_class_punct},
      {0xdf, char_class_lower},
      {0xf7, char_class_punct},
      {0xff, char_class_lower},
  };
  for (const row& r : rows) EXPECT_EQ(char_class_table[r.byte], r.bits) << "byte " << r.byte;

  // White space is exactly 0x09-0x0d, 0x20 and 0xa0; signed chars index alike.
  for (unsigned c = 0; c < 256; ++c) {
    const bool space = (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0;
    EXPECT_EQ((char_class_table[c] & char_class_space) != 0, space) << "byte " << c;
    // Where char is signed, 0xa0 arrives as -96, so the table's indexing has to bring it back to
    // 160. Command-line text is read through plain char pointers, which makes this the usual way
    // in.
    EXPECT_EQ(char_class_table[static_cast<char>(c)], char_class_table[c]);
  }
}

// Base 0 picks 16 only when a hex digit follows the 0x, else 8 after a leading 0, else 10. So "0x"
// with base 0 is an octal 0 that stops at the x after one byte, while "0xzz" with base 16 gives up
// both prefix bytes and still yields 0. Signs and blanks are not accepted here, and nothing
// reports overflow: 2^64 comes back as 0 with its 20 digits consumed.
TEST(CmdlineNumbers, UnsignedNumberChoosesBaseAndStopsAtFirstNonDigit) {
  struct row {
    const char* text;
    unsigned base;
    std::uint64_t value;
    std::size_t consumed;
  };
  const row rows[] = {
      {"0x1f", 0, 31, 4},
      {"0X1F", 0, 31, 4},
      {"0x", 0, 0, 1},  // no hex digit after the prefix: an octal 0
      {"0xg", 0, 0, 1},
      {"089", 0, 0, 1},
      {"0777", 0, 511, 4},
      {"42z", 0, 42, 2},
      {"0xzz", 16, 0, 2},  // base 16 skips the prefix whatever follows
      {"0X1f", 16, 31, 4},
      {"fF", 16, 255, 2},
      {"0x10", 10, 0, 1},
      {"12abc", 10, 12, 2},
      {"777", 8, 511, 3},
      {"1012", 2, 5, 3},
      {"fz", 36, 15, 1},  // digits end at f whatever the base
      {"", 10, 0, 0},
      {"-5", 10, 0, 0},
      {"+5", 10, 0, 0},
      {" 5", 10, 0, 0},
      {"18446744073709551615", 10, u64_max, 20},
      {"18446744073709551616", 10, 0, 20},
      {"999999999999999999999", 10, 0x35c9adc5de9fffffULL, 21},  // wraps modulo 2^64
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string("\"") + r.text + "\" base " + std::to_string(r.base));
    const char* end = nullptr;
    EXPECT_EQ(parse_unsigned_number(r.text, &end, r.base), r.value);
    EXPECT_EQ(end, r.text + r.consumed);
    // The end pointer is optional; passing null must not change the value.
    EXPECT_EQ(parse_unsigned_number(r.text, nullptr, r.base), r.value);
  }
}

// Only a minus is taken as a sign. It stays consumed even when no digit follows, so "--5" gives 0
// with one byte used, while "+5" uses none. For the smallest 64-bit value the digits give 2^63,
// whose negation is that same bit pattern.
TEST(CmdlineNumbers, SignedNumberNegatesAfterMinus) {
  struct row {
    const char* text;
    std::int64_t value;
    std::size_t consumed;
  };
  const row rows[] = {
      {"-0x10", -16, 5},
      {"-5,", -5, 2},
      {"5", 5, 1},
      {"+5", 0, 0},
      {"--5", 0, 1},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), 20},
      {"-", 0, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    const char* end = nullptr;
    EXPECT_EQ(parse_signed_number(r.text, &end, 0), r.value);
    EXPECT_EQ(end, r.text + r.consumed);
  }
}

// Unlike the lenient parser, this one must match the whole text, apart from one leading plus and
// one trailing line feed. It returns 0 on success, -34 when the digits pass 64 bits, and -22 for
// malformed text or a base it does not take, such as 17. "08" with base 0 fails because the
// leading 0 selects octal and the 8 is then junk.
TEST(CmdlineNumbers, StrictParserStatusAndValue) {
  struct row {
    const char* text;
    unsigned base;
    int status;
    std::uint64_t value;
  };
  const row rows[] = {
      {"18446744073709551615", 10, 0, u64_max},
      {"18446744073709551616", 10, -34, 0},
      {"99999999999999999999999", 10, -34, 0},
      {"99999999999999999999x", 10, -34, 0},  // the overflow is reported before the junk
      {"0", 10, 0, 0},
      {"+5\n", 10, 0, 5},
      {"5\n\n", 10, -22, 0},
      {"5 ", 10, -22, 0},
      {"5x", 10, -22, 0},
      {"", 10, -22, 0},
      {"+", 10, -22, 0},
      {"\n", 10, -22, 0},
      {"-5", 10, -22, 0},
      {"++5", 10, -22, 0},
      {"0x", 16, -22, 0},
      {"0xffffffffffffffff", 16, 0, u64_max},
      {"ffffffffffffffff", 16, 0, u64_max},
      {"0x10000000000000000", 16, -34, 0},
      {"0x1000000000000000", 16, 0, 1ULL << 60},
      {"1777777777777777777777", 8, 0, u64_max},
      {"2000000000000000000000", 8, -34, 0},
      {"0777", 0, 0, 511},
      {"08", 0, -22, 0},
      {"0x1f\n", 0, 0, 31},
      {"+0x1f", 0, 0, 31},
      {"5", 17, -22, 0},
      {"5", 36, -22, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string("\"") + r.text + "\" base " + std::to_string(r.base));
    // The marker value shows that a failed parse leaves the caller's result untouched, which
    // callers that preset a default can depend on.
    std::uint64_t result = 0xdeadbeef;
    EXPECT_EQ(parse_unsigned_strict(r.text, r.base, &result), r.status);
    EXPECT_EQ(result, r.status == 0 ? r.value : 0xdeadbeef);
  }
}

// Takes the lowest digit first and inserts it at the front: 10 in base 2 grows as "0", "10",
// "010", "1010". Zero needs its own return, as the loop would leave the string empty. The digit
// string limits base to 16, and the 128-bit type lets it write values past 2^64.
std::string in_base(unsigned __int128 v, unsigned base) {
  if (v == 0) return "0";
  std::string s;
  for (; v; v /= base) s.insert(s.begin(), "0123456789abcdef"[v % base]);
  return s;
}

// Near 2^64 in every base the check must see exactly the values that do not fit.
TEST(CmdlineNumbers, StrictOverflowMatchesWideArithmetic) {
  // The fixed seed makes a failing value come up again on the next run.
  std::mt19937_64 rng(11);
  for (unsigned base = 2; base <= 16; ++base) {
    // These sit on the edges an overflow check turns on. Below 2^60, a value times 16 plus 15
    // still fits in 64 bits, so no base up to 16 can overflow on the next digit. u64_max / base is
    // the largest value that can be multiplied by the base and still fit.
    std::vector<unsigned __int128> values = {u64_max, static_cast<unsigned __int128>(u64_max) + 1,
                                             1ULL << 60, (1ULL << 60) - 1, u64_max / base,
                                             u64_max / base + 1};
    for (int i = 0; i < 300; ++i) {
      // Around u64_max and just above it.
      const unsigned __int128 near = static_cast<unsigned __int128>(u64_max) - 2000 + (rng() % 4000);
      // Spans u64_max - 2000 to u64_max + 1999, so about half of these values must be refused.
      values.push_back(near);
      // The random shift varies the bit length, so short numbers are tried as well as long ones.
      // These values fit in 64 bits.
      values.push_back(rng() >> (rng() % 64));
    }
    for (unsigned __int128 v : values) {
      const std::string text = in_base(v, base);
      SCOPED_TRACE(text + " base " + std::to_string(base));
      std::uint64_t result = 0;
      const int status = parse_unsigned_strict(text.c_str(), base, &result);
      if (v > u64_max) {
        EXPECT_EQ(status, -34);
      } else {
        // ASSERT ends the test at the first refused value that fits, since the result would then
        // mean nothing.
        ASSERT_EQ(status, 0);
        EXPECT_EQ(result, static_cast<std::uint64_t>(v));
      }
    }
  }
}

// Reads decimal digits only, with no sign, no base prefix and no error: text without a leading
// digit gives 0. The sum is kept modulo 2^32, so 4294967297, which is 2^32 + 1, becomes 1.
TEST(CmdlineNumbers, DecimalPrefixWrapsAt32Bits) {
  EXPECT_EQ(parse_decimal_prefix("123abc"), 123u);
  EXPECT_EQ(parse_decimal_prefix("abc"), 0u);
  EXPECT_EQ(parse_decimal_prefix("-5"), 0u);
  EXPECT_EQ(parse_decimal_prefix("4294967295"), 4294967295u);
  EXPECT_EQ(parse_decimal_prefix("4294967297"), 1u);
}

// The number is read with its base chosen from the prefix, then one suffix letter of either case
// shifts it by 10 bits for K up to 60 for E. "010m" is octal 8, hence 8 << 20. Only one letter is
// used, so "4MB" leaves the B, and an unknown letter as in "12X" is left unread. "16E" shifts 2^4
// by 60 bits, which pushes it out of the 64-bit result.
TEST(CmdlineNumbers, SizeSuffixShiftsAndIsConsumed) {
  struct row {
    const char* text;
    std::uint64_t value;
    std::size_t consumed;
  };
  const row rows[] = {
      {"16M", 16ULL << 20, 3},   {"0x10K", 16ULL << 10, 5}, {"12X", 12, 2},
      {"1e", 1ULL << 60, 2},     {"0x1e", 0x1e, 4},  // e after a hex number is a digit
      {"1k", 1024, 2},           {"2G", 2ULL << 30, 2},     {"3t", 3ULL << 40, 2},
      {"1P", 1ULL << 50, 2},     {"4MB", 4ULL << 20, 2},    {"010m", 8ULL << 20, 4},
      {"5", 5, 1},               {"", 0, 0},                {"16E", 0, 3},  // wraps
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    const char* end = nullptr;
    EXPECT_EQ(parse_size_suffix(r.text, &end), r.value);
    EXPECT_EQ(end, r.text + r.consumed);
    EXPECT_EQ(parse_size_suffix(r.text, nullptr), r.value);
  }
}

// The return value is the length of the last matching value, even when the buffer holds less: with
// size 8, "uart,io,0x3f8" returns 13 and stores 7 characters plus the terminator. An empty value
// returns 0 and an absent one -1, so the two can be told apart although both leave an empty
// string.
TEST(CmdlineSearch, OptionValueLastWinsAndReportsFullLength) {
  struct row {
    const char* line;
    const char* option;
    int size;
    int length;
    const char* copied;
  };
  const row rows[] = {
      {"console=ttyS0 console=uart,io,0x3f8", "console", 64, 13, "uart,io,0x3f8"},
      {"console=ttyS0 console=uart,io,0x3f8", "console", 8, 13, "uart,io"},
      {"console=ttyS0 console=uart,io,0x3f8", "console", 1, 13, ""},
      {"k=abcdef k=xy", "k", 4, 2, "xy"},  // the later value starts at the buffer again
      {"acpi=off acpi", "acpi", 64, 3, "off"},  // a bare word keeps the value
      {"acpi=on acpi=", "acpi", 64, 0, ""},
      {"acpi_rsdp=0x1000", "acpi", 64, -1, ""},
      {"acpi", "acpi", 64, -1, ""},
      {"xacpi=on", "acpi", 64, -1, ""},
      {"acp=on", "acpi", 64, -1, ""},
      {"opt==x", "opt", 64, 2, "=x"},
      {"a=b=c", "a=b", 64, 1, "c"},
      {"a=1\tb=2\x01" "c=3\x7f" "d\x02", "c", 64, 3, "3\x7f" "d"},  // bytes up to 0x20 end words
      {"\xe9t\xe9=1", "\xe9t\xe9", 64, 1, "1"},
      {"=x", "", 64, -1, ""},
      {"", "x", 64, -1, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.line) + " / " + r.option + " / size " + std::to_string(r.size));
    char buffer[64];
    // Filling with X means the terminator that EXPECT_STREQ relies on has to come from the search
    // itself.
    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(find_option_value(r.line, r.option, buffer, r.size), r.length);
    EXPECT_STREQ(buffer, r.copied);
  }
}

// Size 0 still returns the length but stores nothing, not even a terminator. A null line also
// leaves the buffer alone, unlike an option that is merely absent, which stores an empty string
// when there is room.
TEST(CmdlineSearch, OptionValueWithoutRoomOrLineStoresNothing) {
  char buffer[4] = {'X', 'X', 'X', 'X'};
  EXPECT_EQ(find_option_value("console=ttyS0", "console", buffer, 0), 5);
  EXPECT_EQ(std::string(buffer, 4), "XXXX");
  EXPECT_EQ(find_option_value(nullptr, "console", buffer, 4), -1);
  EXPECT_EQ(std::string(buffer, 4), "XXXX");
}

// Positions count from 1, because 0 means not found and -1 a null line: in "no5 no5lvl" the word
// starts at index 4 and gives 5. Here the first match wins, where the value search takes the last.
// The word must match whole, so "no5lvl=1" is no match, but the option searched for may itself
// contain an equals sign.
TEST(CmdlineSearch, OptionWordPosition) {
  struct row {
    const char* line;
    const char* option;
    int position;
  };
  const row rows[] = {
      {"no5 no5lvl", "no5lvl", 5},
      {"xno5lvl no5lvl", "no5lvl", 9},
      {"no5lvlx", "no5lvl", 0},
      {"no5lvl=1", "no5lvl", 0},
      {"no5lvl no5lvl", "no5lvl", 1},
      {"mem_encrypt mem_encrypt=on", "mem_encrypt=on", 13},
      {"a\tno5lvl\n", "no5lvl", 3},
      {"\x01no5lvl\x02", "no5lvl", 2},
      {"", "no5lvl", 0},
      {"abc", "", 0},
      {"a b", "a b", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.line) + " / " + r.option);
    EXPECT_EQ(find_option_word(r.line, r.option), r.position);
  }
  EXPECT_EQ(find_option_word(nullptr, "no5lvl"), -1);
}

// A line in mapped memory whose scan window ends at a page boundary; with
// guarded set, the page there is inaccessible, so any read past the window
// faults.
class CmdlineWindow : public ::testing::Test {
 protected:
  // 64 KiB is a multiple of the usual page sizes, so base + window is page-aligned, as mprotect
  // requires.
  static constexpr std::size_t window = 0x10000;

  // Each test calls this before line_at, which writes through base. The mapping is the window plus
  // two pages, the first of which can be closed off as the guard.
  void map(bool guarded) {
    page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    length = window + 2 * page;
    void* m = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    base = static_cast<char*>(m);
    // Has to come before mprotect, since it also writes the page that becomes inaccessible.
    std::memset(base, 0, length);
    if (guarded) {
      ASSERT_EQ(mprotect(base + window, page, PROT_NONE), 0);
    }
  }
  void TearDown() override {
    // base stays null if map was not called or mmap failed, and then there is nothing to release.
    if (base) munmap(base, length);
  }

  // Fills [line, window end) with words of 'a' so that text ends exactly at
  // the window end; the bytes from the window end on stay as mapped.
  char* line_at(std::size_t offset, const std::string& tail) {
    // Callers keep offset below 16, so that the line rounds down to base and the window still ends
    // at base + window.
    char* line = base + offset;
    char* end = base + window;
    std::memset(line, ' ', static_cast<std::size_t>(end - line));
    // Each step writes seven letters and leaves the eighth byte as a blank, so the scan meets real
    // word boundaries all the way. No zero byte is placed before the window end, which means only
    // the limit itself can stop a search.
    for (char* p = line; p + 8 < end; p += 8) std::memcpy(p, "aaaaaaa", 7);
    std::memcpy(end - tail.size(), tail.data(), tail.size());
    return line;
  }

  char* base = nullptr;
  std::size_t page = 0, length = 0;
};

TEST_F(CmdlineWindow, StopsAtWindowEndFromAnyLineAlignment) {
  map(true);
  // The window starts at the line rounded down to 16.
  for (std::size_t offset : {0, 1, 7, 15}) {
    SCOPED_TRACE(offset);
    char* line = line_at(offset, " no5lvl");
    // A word counts only once the byte that ends it has been seen, and here that byte lies outside
    // the window.
    EXPECT_EQ(find_option_word(line, "no5lvl"), 0);  // it would end exactly at the window end
    EXPECT_EQ(find_option_word(line, "zz"), 0);
    EXPECT_EQ(find_option_value(line, "zz", nullptr, 0), -1);

    line = line_at(offset, " no5lvl ");
    // The trailing blank now ends the word inside the window. It starts 7 bytes before the end, at
    // index window - offset - 7 of the line, and counting from 1 adds one: 65530 for offset 0.
    EXPECT_EQ(find_option_word(line, "no5lvl"), static_cast<int>(window - offset - 6));

    line = line_at(offset, " key=abc");
    char buffer[8];
    // A value, unlike a bare word, needs no closing byte: the three characters seen before the
    // limit are kept and returned.
    EXPECT_EQ(find_option_value(line, "key", buffer, sizeof buffer), 3);
    EXPECT_STREQ(buffer, "abc");
  }
}

TEST_F(CmdlineWindow, OptionBeyondWindowIsNotFound) {
  // The bytes after the window stay readable, so a search that ran too far would find the options
  // there instead of faulting.
  map(false);
  char* line = line_at(0, " ");
  // The 13 bytes are the 12 characters and their terminator.
  std::memcpy(base + window, "no5lvl key=v", 13);
  char buffer[8];
  EXPECT_EQ(find_option_word(line, "no5lvl"), 0);
  EXPECT_EQ(find_option_value(line, "key", buffer, sizeof buffer), -1);
  // Starting at the same bytes finds the word, which shows that the misses above come from the
  // limit and not from the text.
  EXPECT_EQ(find_option_word(base + window, "no5lvl"), 1);
}

// Points the global boot_param_ref at a zeroed page for one test and puts the former pointer back
// afterwards, so that the boot_ functions work on a page the test controls.
class CmdlineBootPage : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = boot_param_ref;
    std::memset(&page, 0, sizeof page);
    boot_param_ref = &page;
  }
  void TearDown() override { boot_param_ref = saved; }
  // Only the address is stored in the page, so the line has to outlive the searches made through
  // it.
  void point_at(const char* line) {
    const auto address = reinterpret_cast<std::uint64_t>(line);
    set_page_cmdline_address(page, address);
  }

  boot_param_page page;
  boot_param_page* saved = nullptr;
};

// The header field holds the low 32 bits and the separate page field the high 32.
TEST_F(CmdlineBootPage, AddressJoinsBothHalves) {
  page.header.cmdline_address = 0x9abcdef0;
  page.cmdline_address_high = 0x12345678;
  EXPECT_EQ(boot_cmdline_address(), 0x123456789abcdef0ULL);
}

TEST_F(CmdlineBootPage, SearchesThePageLine) {
  static const char line[] = "earlyprintk=serial,ttyS0 no5lvl";
  point_at(line);
  char buffer[32];
  EXPECT_EQ(boot_find_option_value("earlyprintk", buffer, sizeof buffer), 12);
  EXPECT_STREQ(buffer, "serial,ttyS0");
  // The first option takes 24 characters and the blank one more, so the word is at index 25,
  // position 26.
  EXPECT_EQ(boot_find_option_word("no5lvl"), 26);

  // An address of zero is treated like a null line: both searches return -1.
  point_at(nullptr);
  EXPECT_EQ(boot_find_option_value("earlyprintk", buffer, sizeof buffer), -1);
  EXPECT_EQ(boot_find_option_word("no5lvl"), -1);
}

TEST(CmdlineSplit, SkipWhitespaceUsesClassTable) {
  char text[] = " \t\n\v\f\r\xa0x y";
  // Seven different blanks are skipped, 0xa0 among them, and the blank between x and y shows that
  // skipping ends at the first other character.
  EXPECT_EQ(skip_whitespace(text), text + 7);
  char none[] = "x";
  EXPECT_EQ(skip_whitespace(none), none);
  char empty[] = "";
  EXPECT_EQ(skip_whitespace(empty), empty);
}

// The first equals sign divides name from value unless it opens the argument, so "=x" is a bare
// name. Quotes keep blanks together; they are dropped around a whole argument or a whole value but
// stay when they sit inside a name. A null value means there was no equals sign, while "a=" gives
// an empty string.
TEST(CmdlineSplit, CutsOneArgument) {
  struct row {
    const char* text;
    const char* name;
    std::optional<std::string> value;
    std::string rest;
  };
  const row rows[] = {
      {"foo=bar", "foo", "bar", ""},
      {"foo=\"a b\"", "foo", "a b", ""},
      {"\"foo=bar\"", "foo", "bar", ""},
      {"\"a b\" c", "a b", std::nullopt, "c"},
      {"nokaslr", "nokaslr", std::nullopt, ""},
      {"=x", "=x", std::nullopt, ""},
      {"--  x", "--", std::nullopt, "x"},
      {"a=b  c=d", "a", "b", "c=d"},
      {"a=b=c", "a", "b=c", ""},
      {"a=", "a", "", ""},
      {"a= b", "a", "", "b"},
      {"a=\"\"", "a", "", ""},
      {"a=\"b c", "a", "b c", ""},  // an unclosed quote runs to the end
      {"x\"y z\"w q", "x\"y z\"w", std::nullopt, "q"},
      {"\"\" x", "", std::nullopt, "x"},
      {"\"", "", std::nullopt, ""},
      {"a\tb", "a", std::nullopt, "b"},
      {"a\xa0" "b", "a", std::nullopt, "b"},
      {"a=b\n", "a", "b", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    // The splitter takes writable text, so each row works on its own copy.
    std::string copy = r.text;
    char* text = copy.data();
    char* name = nullptr;
    // Starting from a non-null pointer proves that a name without a value has null stored for it,
    // not just left there.
    char* value = reinterpret_cast<char*>(1);
    char* next = split_next_argument(text, &name, &value);
    EXPECT_STREQ(name, r.name);
    if (r.value) {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, r.value->c_str());
    } else {
      EXPECT_EQ(value, nullptr);
    }
    EXPECT_STREQ(next, r.rest.c_str());
    EXPECT_GE(next, text);
    // The upper bound is the copy's terminator: at the end of the text the returned pointer may
    // rest on it but not pass it.
    EXPECT_LE(next, text + copy.size());
  }
}

TEST(CmdlineSplit, WalksALine) {
  std::string copy = "  foo=bar  \"quoted arg\"  x=\"1 2\" nokaslr\t-- tail=\"t\"";
  std::vector<std::pair<std::string, std::string>> args;
  // Leading blanks are skipped once here. Each call then returns a pointer past the blanks that
  // follow its argument, so the loop ends exactly at the terminator.
  for (char* p = skip_whitespace(copy.data()); *p;) {
    char *name, *value;
    p = split_next_argument(p, &name, &value);
    // Null cannot be turned into a std::string, and the placeholder keeps a missing value distinct
    // from an empty one.
    args.emplace_back(name, value ? value : "<none>");
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"foo", "bar"}, {"quoted arg", "<none>"}, {"x", "1 2"}, {"nokaslr", "<none>"},
      {"--", "<none>"}, {"tail", "t"}};
  EXPECT_EQ(args, expected);
}

// An element matches only from comma to comma, so neither a prefix of an element nor a longer word
// is found. An empty list contains nothing, not even the empty word.
TEST(CmdlineLists, OptionListContainsWholeElementsOnly) {
  struct row {
    const char* list;
    const char* word;
    bool found;
  };
  const row rows[] = {
      {"nochunk,debug", "debug", true},
      {"nochunk,debug", "deb", false},
      {"nochunk,debug", "nochunk", true},
      {"nochunkx", "nochunk", false},
      {"nochunk", "nochunkx", false},
      {"x,debug,y", "debug", true},
      {"debug,", "debug", true},
      {"a,,b", "b", true},
      {"", "debug", false},
      {"", "", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.list) + " / " + r.word);
    EXPECT_EQ(option_list_contains(r.list, r.word), r.found);
  }
}

// The code tells the caller what follows the number: 0 no number, 1 something else or the end, 2 a
// comma, 3 a minus that may open a range. The comma is consumed but the minus is not, so "5-7"
// leaves the cursor on "-7". Values are cut to 32 bits: 4294967301 is 2^32 + 5 and gives 5.
TEST(CmdlineLists, IntItemCodes) {
  struct row {
    const char* text;
    int code;
    std::int32_t value;
    std::size_t consumed;
  };
  const row rows[] = {
      {"5", 1, 5, 1},          {"5,6", 2, 5, 2},   {"5-7", 3, 5, 1},
      {"-5,", 2, -5, 3},       {"0x10;", 1, 16, 4}, {"4294967301", 1, 5, 10},  // truncated
      {"x", 0, 0, 0},          {"-x", 0, 0, 0},    {",", 0, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    const char* cursor = r.text;
    std::int32_t value = 99;
    EXPECT_EQ(parse_int_item(&cursor, &value), r.code);
    EXPECT_EQ(value, r.value);
    EXPECT_EQ(cursor, r.text + r.consumed);
  }
  const char* empty = "";
  std::int32_t value = 99;
  EXPECT_EQ(parse_int_item(&empty, &value), 0);
  // Empty text leaves the value alone, whereas "x" above also returns 0 but stores 0.
  EXPECT_EQ(value, 99);
  const char* null_cursor = nullptr;
  EXPECT_EQ(parse_int_item(&null_cursor, &value), 0);
  const char* text = "7,";
  EXPECT_EQ(parse_int_item(&text, nullptr), 2);
}

// count is the number of slots including values[0], so count 4 leaves room for three numbers. The
// returned pointer shows where reading stopped: "1-3,5" with three slots stores 1 and 2 and
// returns "3,5". With count 0 no numbers are stored and values[0] receives how many there would
// be.
TEST(CmdlineLists, IntListExpandsRangesWithinSlots) {
  struct row {
    const char* text;
    int count;
    std::vector<std::int32_t> values;  // values[0] is the number stored
    std::size_t consumed;
  };
  const row rows[] = {
      {"1-3,5", 10, {4, 1, 2, 3, 5}, 5},
      {"1-3,5", 3, {2, 1, 2}, 2},  // stops at the range's end number
      {"2-9", 4, {3, 2, 3, 4}, 2},  // a range fills only the slots there are
      {"1,2-4,9", 10, {5, 1, 2, 3, 4, 9}, 7},
      {"1,2,3,4,5", 4, {3, 1, 2, 3}, 6},
      {"-2-1", 10, {4, -2, -1, 0, 1}, 4},
      {"1-1", 10, {1, 1}, 3},
      {"5-3", 10, {0}, 2},  // a falling range drops its start
      {"1,x", 10, {1, 1}, 2},
      {"7", 10, {1, 7}, 1},
      {"", 10, {0}, 0},
      {"1-3,5", 0, {4}, 5},  // count 0 only counts
      {"0-99", 0, {100}, 4},
      {"0-2147483647,0-2147483647", 0, {INT32_MAX}, 25},  // the count saturates
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.text) + " count " + std::to_string(r.count));
    // Even with count 0 one slot is needed, because the total is written to values[0].
    std::vector<std::int32_t> values(r.count ? r.count : 1, -99);
    const char* rest = parse_int_list(r.text, r.count, values.data());
    EXPECT_EQ(rest, r.text + r.consumed);
    // Cuts off the slots beyond the expected ones before comparing, so leftover -99 entries do not
    // matter.
    values.resize(r.values.size());
    EXPECT_EQ(values, r.values);
  }
}

}  // namespace
