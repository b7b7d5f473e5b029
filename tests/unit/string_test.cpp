// The image's memory and string routines against the C library on their common
// ground, and the places where their contracts differ from it.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "boot/lib/string.h"

namespace {

// Neighbouring bytes differ by 7, or by 8 across each multiple of 8. Bytes up to 17 apart differ
// by 7 to 122, so they are never equal, and a copy that is shifted or runs in the wrong direction
// shows up.
std::vector<unsigned char> pattern(std::size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(seed * 131 + i * 7 + (i >> 3));
  return v;
}

// The shifts cover a destination below, at and above the source, and both overlapping and separate
// ranges, since n can be smaller than the shift.
TEST(StringRoutines, MemmoveMatchesTheCLibraryOverSizesAndOverlaps) {
  for (std::size_t n = 0; n <= 40; ++n) {
    for (int shift = -17; shift <= 17; ++shift) {
      auto mine = pattern(128, static_cast<unsigned>(n));
      auto ref = mine;
      // The destination starts between 31 and 65 and ends at 105 at most, inside the 128 bytes.
      // Comparing whole buffers also catches writes outside the target range.
      const std::size_t src = 48, dst = static_cast<std::size_t>(48 + shift);
      void* r = boot_memmove(mine.data() + dst, mine.data() + src, n);
      std::memmove(ref.data() + dst, ref.data() + src, n);
      ASSERT_EQ(r, mine.data() + dst);
      ASSERT_EQ(mine, ref) << "n=" << n << " shift=" << shift;
    }
  }
}

TEST(StringRoutines, MemcpyAndMemsetMatchTheCLibraryWithoutOverlap) {
  for (std::size_t n = 0; n <= 70; ++n) {
    for (std::size_t misalign = 0; misalign < 8; ++misalign) {
      auto src = pattern(n + 8, static_cast<unsigned>(n));
      // At least 9 filler bytes follow the target, so an overrun changes one of them and fails the
      // comparison.
      std::vector<unsigned char> mine(n + 16, 0xee), ref(n + 16, 0xee);
      ASSERT_EQ(boot_memcpy(mine.data() + misalign, src.data() + 1, n), mine.data() + misalign);
      std::memcpy(ref.data() + misalign, src.data() + 1, n);
      ASSERT_EQ(mine, ref);
      // Only the low byte of the fill value counts: 0x1234a5 fills with 0xa5.
      ASSERT_EQ(boot_memset(mine.data() + misalign, 0x1234a5, n), mine.data() + misalign);
      std::memset(ref.data() + misalign, 0xa5, n);
      ASSERT_EQ(mine, ref);
    }
  }
}

// The reference is memmove, as the C library's memcpy is undefined for overlapping ranges. Here
// [5, 45) goes to [0, 40), which comes out right only if each byte is read before it is
// overwritten.
TEST(StringRoutines, MemcpyWithTheDestinationBelowAnOverlappingSourceCopiesForward) {
  auto mine = pattern(64, 3);
  auto ref = mine;
  boot_memcpy(mine.data(), mine.data() + 5, 40);
  std::memmove(ref.data(), ref.data() + 5, 40);
  EXPECT_EQ(mine, ref);
}

// The result is 1 whether the differing byte is larger (5 against 4) or smaller (0 against 4), so
// it cannot be used for ordering.
TEST(StringRoutines, MemcmpTellsOnlyEqualOrNot) {
  const unsigned char a[] = {1, 2, 3, 4};
  const unsigned char b[] = {1, 2, 3, 5};
  const unsigned char c[] = {1, 2, 3, 0};
  EXPECT_EQ(boot_memcmp(a, a, 4), 0);
  EXPECT_EQ(boot_memcmp(a, b, 4), 1);
  EXPECT_EQ(boot_memcmp(a, c, 4), 1);  // never negative
  EXPECT_EQ(boot_memcmp(a, b, 3), 0);
  EXPECT_EQ(boot_memcmp(a, b, 0), 0);
}

TEST(StringRoutines, ComparisonsTakeBytesAsUnsigned) {
  struct row {
    const char *a, *b;
    std::size_t n;
    int strncmp_result;
  };
  // The results are -1, 0 or 1, not a byte difference. 0x80 against 0x7f must give 1, where signed
  // bytes would compare as -128 and 127. In the last row the terminator ends the comparison before
  // x and y are reached.
  const row rows[] = {
      {"abc", "abd", 2, 0}, {"abc", "abd", 3, -1}, {"\x80", "\x7f", 1, 1},
      {"abc", "abc", 10, 0}, {"ab", "abc", 3, -1},  {"abc", "abd", 0, 0},
      {"a\0x", "a\0y", 3, 0},
  };
  for (const row& r : rows) EXPECT_EQ(boot_strncmp(r.a, r.b, r.n), r.strncmp_result) << r.a << " " << r.b;

  // Unlike boot_strncmp, this returns the difference of the first unequal bytes: the terminator 0
  // minus 'b' (98) is -98.
  EXPECT_EQ(boot_strcmp("a", "ab"), -98);
  EXPECT_EQ(boot_strcmp("ab", "a"), 98);
  EXPECT_EQ(boot_strcmp("\x80", "\x7f"), 1);
  EXPECT_EQ(boot_strcmp("same", "same"), 0);
  EXPECT_EQ(boot_strcmp("", ""), 0);
}

TEST(StringRoutines, LengthsAndSearches) {
  EXPECT_EQ(boot_strlen(""), 0u);
  EXPECT_EQ(boot_strlen("hello"), 5u);
  EXPECT_EQ(boot_strnlen("hello", 3), 3u);
  EXPECT_EQ(boot_strnlen("hello", 0), 0u);
  EXPECT_EQ(boot_strnlen("", 9), 0u);
  EXPECT_EQ(boot_strnlen("hi", 9), 2u);

  const char* hay = "aab";
  EXPECT_EQ(boot_strstr(hay, "ab"), hay + 1);
  EXPECT_EQ(boot_strstr(hay, ""), hay);
  const char* empty = "";
  EXPECT_EQ(boot_strstr(empty, ""), empty);
  EXPECT_EQ(boot_strstr(empty, "a"), nullptr);
  EXPECT_EQ(boot_strstr("ab", "abc"), nullptr);
  // The match at 0 fails on its third byte, and the search has to start again further on to find
  // the one at 3.
  const char* retry = "abcabd";
  EXPECT_EQ(boot_strstr(retry, "abd"), retry + 3);
  EXPECT_EQ(boot_strstr(hay, "b"), hay + 2);
  EXPECT_EQ(boot_strstr(hay, "c"), nullptr);

  const char* s = "abc";
  EXPECT_EQ(boot_strchr(s, 'b'), s + 1);
  // The terminator belongs to the searched bytes, so looking for 0 gives the end of the string,
  // not null.
  EXPECT_EQ(boot_strchr(s, 0), s + 3);
  EXPECT_EQ(boot_strchr(s, 'z'), nullptr);
  EXPECT_EQ(boot_strchr(s, 0x100 + 'c'), s + 2);  // the low 8 bits count
}

}  // namespace

#include "boot/lib/console.h"
#include "tests/fakes/fake_cpu.h"

namespace {

// Console output as a user would see it on the serial line.
struct serial_capture {
  std::string text;
  serial_capture() {
    fake::reset_cpu();
    console_reset_for_tests();
    // 0x3fd is the line status register of the UART at 0x3f8, and 0x20 is its transmitter-empty
    // bit, which output code polls for before sending.
    fake::cpu().on_in8 = [](std::uint16_t port) -> std::uint8_t { return port == 0x3fd ? 0x20 : 0; };
    // The handler captures this, so the object must stay in place until its destructor resets the
    // fake CPU.
    fake::cpu().on_out8 = [this](std::uint16_t port, std::uint8_t v) {
      if (port == 0x3f8) text.push_back(static_cast<char>(v));
    };
    port_io_hooks = {port_in_byte, port_out_byte, port_out_word};
    // The port is set directly, as serial_port_setup would write a divisor byte to 0x3f8 and it
    // would land in text.
    serial_console_port = 0x3f8;
  }
  ~serial_capture() {
    console_reset_for_tests();
    fake::reset_cpu();
  }
};

TEST(StringRoutines, MemcpyIntoItsOwnSourceWarnsEveryTimeAndStillCopiesCorrectly) {
  serial_capture serial;
  auto mine = pattern(64, 9);
  auto ref = mine;
  boot_memcpy(mine.data() + 1, mine.data(), 40);
  std::memmove(ref.data() + 1, ref.data(), 40);
  EXPECT_EQ(mine, ref);
  // Each newline of the message arrives as carriage return and line feed.
  const std::string warning = "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n";
  EXPECT_EQ(serial.text, warning);

  // The destination is 3 above the source and 8 bytes are copied, so the ranges overlap again and
  // a second warning must follow.
  boot_memcpy(mine.data() + 3, mine.data(), 8);
  EXPECT_EQ(serial.text, warning + warning);

  serial.text.clear();
  boot_memcpy(mine.data(), mine.data() + 1, 40);  // destination below the source
  boot_memcpy(mine.data(), mine.data(), 40);      // destination equal to it
  EXPECT_EQ(serial.text, "");
}

}  // namespace
