// Host tests of the bounded formatter: against the C library's snprintf on
// their common ground (generated combinations of conversion, flags, width,
// precision and length modifier over boundary values, also truncated), then
// the places where it differs from C, the UTF-16 conversions, and the digit
// helpers.
#include "boot/lib/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat"

constexpr std::size_t area = 256;
constexpr char sentinel = '#';

// Compares one format with snprintf: the count, the bytes in a roomy buffer,
// and the whole buffer area when the buffer is one byte short and when it is
// tiny. Returns a description of the first mismatch, or an empty string.
template <class... A>
std::string compare_with_c(const std::string& format, A... args) {
  char theirs[area], mine[area];
  const int n = std::snprintf(theirs, area, format.c_str(), args...);
  const int m = format_to_buffer(mine, area, format.c_str(), args...);
  if (n < 0 || n >= static_cast<int>(area)) return "oracle output does not fit: " + format;
  if (m != n || std::memcmp(mine, theirs, static_cast<std::size_t>(n) + 1) != 0) {
    return "\"" + format + "\": C gives " + std::to_string(n) + " \"" + std::string(theirs, n) + "\", ours " +
           std::to_string(m) + " \"" + std::string(mine, m > 0 && m < static_cast<int>(area) ? m : 0) + "\"";
  }
  for (std::size_t size : {static_cast<std::size_t>(n), std::size_t{1}}) {
    std::memset(theirs, sentinel, area);
    std::memset(mine, sentinel, area);
    std::snprintf(theirs, size, format.c_str(), args...);
    if (format_to_buffer(mine, size, format.c_str(), args...) != n || std::memcmp(mine, theirs, area) != 0) {
      return "\"" + format + "\" truncated to " + std::to_string(size);
    }
  }
  return {};
}

// Collects mismatches; a handful is enough to see what is wrong.
struct mismatches {
  std::vector<std::string> seen;
  unsigned cases = 0;
  void add(std::string m) {
    ++cases;
    if (!m.empty() && seen.size() < 20) seen.push_back(std::move(m));
  }
  void expect_none() {
    for (const std::string& m : seen) ADD_FAILURE() << m;
    EXPECT_TRUE(seen.empty());
  }
};

// A width or precision field and the '*' argument it takes, if any.
struct field {
  const char* text;
  bool star;
  int argument;
};

const field widths[] = {{"", false, 0}, {"1", false, 0}, {"6", false, 0},
                        {"24", false, 0}, {"*", true, -9}, {"*", true, 7}};
const field precisions[] = {{"", false, 0},    {".", false, 0},   {".0", false, 0}, {".1", false, 0},
                            {".5", false, 0},  {".22", false, 0}, {".*", true, -1}, {".*", true, 3}};

std::vector<std::string> flag_sets(const char* flags) {
  const std::size_t n = std::strlen(flags);
  std::vector<std::string> sets;
  for (unsigned mask = 0; mask < (1u << n); ++mask) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
      if (mask & (1u << i)) s += flags[i];
    sets.push_back(s);
  }
  return sets;
}

// Calls compare_with_c with the '*' arguments of width and precision first.
template <class V>
std::string compare_fields(const std::string& format, const field& w, const field& p, V value) {
  if (w.star && p.star) return compare_with_c(format, w.argument, p.argument, value);
  if (w.star) return compare_with_c(format, w.argument, value);
  if (p.star) return compare_with_c(format, p.argument, value);
  return compare_with_c(format, value);
}

TEST(FormatLikeC, IntegerConversions) {
  const std::vector<long long> int_values = {0,    1,     -1,    7,      8,      10,     15,      16,
                                             99,   127,   128,   255,    256,    -128,   -129,    32767,
                                             32768, 65535, 65536, -32768, INT_MAX, INT_MIN, 1234567890};
  const std::vector<long long> wide_values = {0,
                                              1,
                                              -1,
                                              8,
                                              10,
                                              16,
                                              4294967295LL,
                                              4294967296LL,
                                              (1LL << 48) - 1,
                                              1LL << 48,
                                              10000000000000000LL,
                                              999999999999999999LL,
                                              1000000000000000000LL,
                                              LLONG_MAX,
                                              LLONG_MIN,
                                              LLONG_MIN + 1,
                                              static_cast<long long>(0x123456789abcdef0ULL),
                                              static_cast<long long>(10000000000000000000ULL),
                                              static_cast<long long>(9999999999999999999ULL)};
  const char* const lengths[] = {"", "hh", "h", "l", "ll"};
  const auto flags = flag_sets("-+ #0");
  mismatches found;

  for (char conversion : std::string("diuoxX")) {
    for (const char* length : lengths) {
      const bool wide = length[0] == 'l';
      for (const std::string& f : flags) {
        for (const field& w : widths) {
          for (const field& p : precisions) {
            const std::string format = "%" + f + w.text + p.text + length + conversion;
            for (long long v : wide ? wide_values : int_values) {
              // C prints no "0x" for a zero value; see FormatDiffersFromC.
              const std::uint64_t kept = length == std::string("hh")  ? static_cast<std::uint8_t>(v)
                                         : length == std::string("h") ? static_cast<std::uint16_t>(v)
                                         : wide                       ? static_cast<std::uint64_t>(v)
                                                                      : static_cast<std::uint32_t>(v);
              if (f.find('#') != std::string::npos && (conversion == 'x' || conversion == 'X') && kept == 0)
                continue;
              if (length == std::string("l"))
                found.add(compare_fields(format, w, p, static_cast<long>(v)));
              else if (wide)
                found.add(compare_fields(format, w, p, v));
              else
                found.add(compare_fields(format, w, p, static_cast<int>(v)));
            }
          }
        }
      }
    }
  }
  EXPECT_GT(found.cases, 500000u);
  found.expect_none();
}

TEST(FormatLikeC, CharacterAndStringConversions) {
  // '0' with c and s is outside C's definition; see FormatDiffersFromC.
  const auto flags = flag_sets("-+ #");
  const int chars[] = {'A', ' ', 0, 0x1e9, -1};
  const char* const strings[] = {"", "a", "hello", "twenty-five characters...", "\xc3\xa9t\xc3\xa9"};
  mismatches found;
  for (const std::string& f : flags) {
    for (const field& w : widths) {
      for (const field& p : precisions) {
        const std::string prefix = "%" + f + w.text + p.text;
        for (int c : chars) found.add(compare_fields(prefix + "c", w, p, c));
        for (const char* s : strings) found.add(compare_fields(prefix + "s", w, p, s));
      }
    }
  }
  found.expect_none();
}

TEST(FormatLikeC, TextAndSeveralConversions) {
  mismatches found;
  found.add(compare_with_c(""));
  found.add(compare_with_c("plain text"));
  found.add(compare_with_c("100%% sure%%"));
  found.add(compare_with_c("%d%%%s", 5, "x"));
  found.add(compare_with_c("[%5d|%-5s|%c|%x]", 42, "ab", 'z', 255));
  found.add(compare_with_c("%s=%lu; %hhd %hu %lld", "key", 7ul, 300, 70000, -5LL));
  found.add(compare_with_c("%*.*d|%-*s|", 8, 4, -3, 6, "ab"));
  found.add(compare_with_c("%.3s%.0s%.10s", "abcdef", "gone", "xy"));
  found.expect_none();
}

// The decimal digits come from four-digit blocks; compare many 64-bit values.
TEST(FormatLikeC, DecimalDigitsOfManyValues) {
  std::mt19937_64 rng(3);
  std::vector<unsigned long long> values;
  for (unsigned long long p = 1; p <= 10000000000000000000ULL; p *= 10) {
    values.insert(values.end(), {p - 1, p, p + 1});
    if (p > ULLONG_MAX / 10) break;
  }
  for (unsigned k = 0; k < 64; ++k) values.insert(values.end(), {(1ULL << k) - 1, 1ULL << k, (1ULL << k) + 1});
  for (int i = 0; i < 20000; ++i) values.push_back(rng() >> (rng() % 64));
  values.push_back(ULLONG_MAX);
  mismatches found;
  for (unsigned long long v : values) {
    found.add(compare_with_c("%llu", v));
    found.add(compare_with_c("%lld", static_cast<long long>(v)));
  }
  found.expect_none();
}

struct result {
  int count;
  std::string text;  // up to the NUL
};

template <class... A>
result format(const char* f, A... args) {
  char buffer[area];
  std::memset(buffer, sentinel, sizeof buffer);
  const int count = format_to_buffer(buffer, sizeof buffer, f, args...);
  return {count, buffer};
}

// The whole area around a buffer of the given size after formatting.
template <class... A>
std::string stored(std::size_t size, int* count, const char* f, A... args) {
  std::string buffer(16, sentinel);
  *count = format_to_buffer(buffer.data(), size, f, args...);
  return buffer;
}

void expect_result(const result& r, const std::string& text, int count) {
  EXPECT_EQ(r.text, text);
  EXPECT_EQ(r.count, count);
}

TEST(FormatDiffersFromC, Table) {
  // '#' gives the prefix whenever the precision is above 0, also for zero.
  expect_result(format("%#x", 0), "0x0", 3);
  expect_result(format("%#X", 0), "0X0", 3);
  expect_result(format("%#5x", 0), "  0x0", 5);
  expect_result(format("%#05x", 0), "0x000", 5);
  expect_result(format("%#.0x", 0), "", 0);
  // %p: 16 lower-case digits by default, "0x" only with '#'.
  expect_result(format("%p", reinterpret_cast<void*>(0x1234)), "0000000000001234", 16);
  expect_result(format("%#p", reinterpret_cast<void*>(0x1234)), "0x0000000000001234", 18);
  expect_result(format("%p", nullptr), "0000000000000000", 16);
  expect_result(format("%p", reinterpret_cast<void*>(~std::uintptr_t{0} - 0x4f)), "ffffffffffffffb0", 16);
  expect_result(format("%.4p", reinterpret_cast<void*>(0x12)), "0012", 4);
  expect_result(format("%20p", reinterpret_cast<void*>(0x12)), "    0000000000000012", 20);
  expect_result(format("%#020p", reinterpret_cast<void*>(0x12)), "0x000000000000000012", 20);
  // A conversion it does not know ends the output, plain text after it too.
  expect_result(format("ab%5%cd"), "ab", 2);
  expect_result(format("%-%x"), "", 0);
  expect_result(format("x%zu y", std::size_t{5}), "x", 1);
  expect_result(format("x%jd y", 5), "x", 1);
  expect_result(format("x%td y", 5), "x", 1);
  expect_result(format("x%Lf y", 5), "x", 1);
  expect_result(format("x%f y", 5), "x", 1);
  expect_result(format("x%qd y", 5), "x", 1);
  expect_result(format("abc%"), "abc", 3);
  int written = 7;
  expect_result(format("n%n!", &written), "n", 1);
  EXPECT_EQ(written, 7);
  // '0' means nothing to c and s.
  expect_result(format("%05s|%05c", "ab", 'x'), "   ab|    x", 11);
  // "ll" with s and c is no UTF-16 source.
  expect_result(format("%lls|%llc", "ab", 'x'), "ab|x", 4);
  // A width beyond the int range saturates; the output is counted, not stored.
  int count = 0;
  const std::string area16 = stored(4, &count, "%99999999999d", 1);
  EXPECT_EQ(count, INT_MAX);
  EXPECT_EQ(area16.substr(0, 5), std::string("   \0#", 5));
  // So does a count beyond the int range: it still shows the output did not fit.
  EXPECT_EQ(format_to_buffer(nullptr, 0, "%2147483647d%2147483647d", 1, 2), INT_MAX);
  // A null string prints "(null)" when the precision leaves room for all of it.
  expect_result(format("%s", static_cast<const char*>(nullptr)), "(null)", 6);
  expect_result(format("%.6s", static_cast<const char*>(nullptr)), "(null)", 6);
  expect_result(format("%.5s|", static_cast<const char*>(nullptr)), "|", 1);
  expect_result(format("%8s", static_cast<const char*>(nullptr)), "  (null)", 8);
}

TEST(FormatBounds, CountsWhatDoesNotFit) {
  int count = 0;
  EXPECT_EQ(stored(8, &count, "hello, world"), std::string("hello, \0########", 16));
  EXPECT_EQ(count, 12);
  EXPECT_EQ(stored(0, &count, "hello, world"), std::string(16, sentinel));
  EXPECT_EQ(count, 12);
  EXPECT_EQ(format_to_buffer(nullptr, 0, "%d-%s", 12345, "abc"), 9);
  EXPECT_EQ(stored(1, &count, "%d", 5), std::string("\0###############", 16));
  EXPECT_EQ(count, 1);
  // A NUL from %c is output, counted and stored like any byte.
  EXPECT_EQ(stored(8, &count, "a%cb", 0), std::string("a\0b\0############", 16));
  EXPECT_EQ(count, 3);
}

TEST(FormatUtf16, StringsAndUnits) {
  const char16_t e_euro[] = u"\u00e9\u20ac";
  const char16_t smile[] = u"\U0001F600";
  const char16_t lone_low[] = {0xdc00, 0};
  const char16_t lone_high[] = {0xd800, 0};
  const char16_t high_then_a[] = {0xd800, 'A', 0};
  const char16_t a_pair[] = {'a', 0xd800, 0xdc00, 0};
  const char16_t a_high_b[] = {'a', 0xd800, 'b', 0};
  const char16_t ascii[] = u"abc";
  const char16_t* const null16 = nullptr;

  struct row {
    result r;
    std::string text;
    int count;
  };
  const row rows[] = {
      {format("%ls", e_euro), "\xc3\xa9\xe2\x82\xac", 5},
      {format("%.4ls|", e_euro), "\xc3\xa9|", 3},  // the precision counts bytes; the euro does not fit
      {format("%.5ls", e_euro), "\xc3\xa9\xe2\x82\xac", 5},
      {format("%.1ls|", e_euro), "|", 1},
      {format("%ls", lone_low), "\xef\xbf\xbd", 3},
      {format("%ls", lone_high), "\xef\xbf\xbd", 3},
      {format("%ls", high_then_a), "\xef\xbf\xbd" "A", 4},
      {format("%ls", smile), "\xf0\x9f\x98\x80", 4},
      {format("%.3ls|", smile), "|", 1},
      {format("%.4ls", smile), "\xf0\x9f\x98\x80", 4},
      {format("%.4ls|", a_pair), "a|", 2},
      {format("%.5ls", a_pair), "a\xf0\x90\x80\x80", 5},
      // No high surrogate is started with exactly 3 bytes left, not even a lone one.
      {format("%.4ls|", a_high_b), "a|", 2},
      {format("%.3ls|", lone_high), "|", 1},
      {format("%.5ls|", a_high_b), "a\xef\xbf\xbd" "b|", 6},
      {format("%.4ls|", lone_high), "\xef\xbf\xbd|", 4},
      {format("%ls", ascii), "abc", 3},
      {format("%6ls|", e_euro + 0), " \xc3\xa9\xe2\x82\xac|", 7},  // the width counts bytes
      {format("%-4.2ls|", e_euro), "\xc3\xa9  |", 5},
      {format("%ls", null16), "(null)", 6},
      {format("%.5ls|", null16), "|", 1},
      {format("%lc", 0xe9), "\xc3\xa9", 2},
      {format("%lc", 'A'), "A", 1},
      {format("%lc", 0x20ac), "\xe2\x82\xac", 3},
      {format("%lc", 0xd800), "\xef\xbf\xbd", 3},
      {format("%lc", 0x100e9), "\xc3\xa9", 2},  // the low 16 bits are the unit
      {format("%.1lc", 0xe9), "\xc3\xa9", 2},    // the precision is ignored
      {format("%3lc|%-3lc|", 0xe9, 0xe9), " \xc3\xa9|\xc3\xa9 |", 8},
      {format("%05lc", 'x'), "    x", 5},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    expect_result(rows[i].r, rows[i].text, rows[i].count);
  }
}

// A multi-byte sequence is stored whole only when it ends before the buffer's
// last byte; otherwise a NUL stands at its first byte and the rest is dropped.
TEST(FormatUtf16, TruncationNeverSplitsACharacter) {
  const char16_t euro[] = u"\u20ac";
  const char16_t e_acute[] = u"\u00e9";
  const char16_t smile[] = u"\U0001F600";
  const char16_t ascii[] = u"ab";
  struct row {
    std::size_t size;
    const char* format;
    const char16_t* text;
    std::string area;
    int count;
  };
  const row rows[] = {
      {5, "a%ls", euro, std::string("a\xe2\x82\xac\0", 5), 4},
      {4, "a%ls", euro, std::string("a\0#\0", 4), 4},
      {3, "a%ls", euro, std::string("a\0\0", 3), 4},
      {2, "a%ls", euro, std::string("a\0", 2), 4},
      {1, "a%ls", euro, std::string("\0#", 2), 4},
      {4, "a%ls", e_acute, std::string("a\xc3\xa9\0", 4), 3},
      {3, "a%ls", e_acute, std::string("a\0\0", 3), 3},
      {5, "%ls", smile, std::string("\xf0\x9f\x98\x80\0", 5), 4},
      {4, "%ls", smile, std::string("\0##\0", 4), 4},
      {2, "%ls", ascii, std::string("a\0", 2), 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.format) + " size " + std::to_string(r.size));
    int count = 0;
    const std::string area16 = stored(r.size, &count, r.format, r.text);
    EXPECT_EQ(area16.substr(0, r.area.size()), r.area);
    EXPECT_EQ(area16.substr(r.size), std::string(16 - r.size, sentinel));
    EXPECT_EQ(count, r.count);
  }

  int count = 0;
  EXPECT_EQ(stored(4, &count, "x%lcy", 0x20ac), std::string("x\0#\0############", 16));
  EXPECT_EQ(count, 5);
  EXPECT_EQ(stored(6, &count, "x%lcy", 0x20ac), std::string("x\xe2\x82\xacy\0##########", 16));
  EXPECT_EQ(count, 5);
}

int width_field(const char* text, const char** cursor, ...) {
  va_list args;
  va_start(args, cursor);
  *cursor = text;
  const int value = parse_width_field(cursor, &args);
  va_end(args);
  return value;
}

TEST(FormatFields, WidthFieldTakesDigitsOrStar) {
  const char* cursor = nullptr;
  EXPECT_EQ(width_field("123x", &cursor, 0), 123);
  EXPECT_STREQ(cursor, "x");
  EXPECT_EQ(width_field("*x", &cursor, -42), -42);
  EXPECT_STREQ(cursor, "x");
  EXPECT_EQ(width_field("x", &cursor, 5), 0);
  EXPECT_STREQ(cursor, "x");
  EXPECT_EQ(width_field("99999999999d", &cursor, 0), INT_MAX);
  EXPECT_STREQ(cursor, "d");
}

TEST(FormatFields, DigitBlocks) {
  char digits[5] = {};
  for (std::uint32_t v = 0; v < 10000; ++v) {
    emit_four_digits(digits + 4, v);
    char expected[5];
    std::snprintf(expected, sizeof expected, "%04u", v);
    ASSERT_STREQ(digits, expected);
  }
  // The reciprocal division is exact over the whole range the blocks use.
  std::vector<std::uint32_t> values = {0, 9999, 10000, 1125520955, 1128869998};
  for (std::uint32_t v = 0; v < 1128869999u - 7919; v += 7919) values.push_back(v);
  for (std::uint32_t v : values) {
    const std::uint32_t quotient = emit_digit_block(digits + 4, v);
    char expected[5];
    std::snprintf(expected, sizeof expected, "%04u", v % 10000);
    ASSERT_EQ(quotient, v / 10000) << v;
    ASSERT_STREQ(digits, expected) << v;
  }
}

}  // namespace
