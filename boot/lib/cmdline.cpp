// The kernel command line: character classes, number and size parsers, option
// search in the raw line, and in-place argument splitting of a private copy.
#include "boot/lib/cmdline.h"

#include <cstdint>
#include <limits>

#include "boot/image/boot_param_page.h"

namespace {

constexpr bool in(unsigned c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; }

// Classes overlap, so the bits are collected rather than chosen: 'A' is upper and hex letter
// (0x41), a tab is control and space (0x28). Bytes 0x80 to 0x9f get no class.
constexpr std::uint8_t char_class_of(unsigned c) {
  std::uint8_t bits = 0;
  if (in(c, 0x41, 0x5a) || in(c, 0xc0, 0xd6) || in(c, 0xd8, 0xde)) bits |= char_class_upper;
  if (in(c, 0x61, 0x7a) || in(c, 0xdf, 0xf6) || in(c, 0xf8, 0xff)) bits |= char_class_lower;
  if (in(c, 0x30, 0x39)) bits |= char_class_digit;
  if (in(c, 0x00, 0x1f) || c == 0x7f) bits |= char_class_control;
  if (in(c, 0x21, 0x2f) || in(c, 0x3a, 0x40) || in(c, 0x5b, 0x60) || in(c, 0x7b, 0x7e) ||
      in(c, 0xa1, 0xbf) || c == 0xd7 || c == 0xf7)
    bits |= char_class_punct;
  if (in(c, 0x09, 0x0d) || c == 0x20 || c == 0xa0) bits |= char_class_space;
  if (in(c, 0x41, 0x46) || in(c, 0x61, 0x66)) bits |= char_class_hex_letter;
  if (c == 0x20 || c == 0xa0) bits |= char_class_hard_space;
  return bits;
}

constexpr char_class_map make_char_class_map() {
  char_class_map map{};
  for (unsigned c = 0; c < 256; ++c) map.bits[c] = char_class_of(c);
  return map;
}

// Differs from ends_word: 0xa0 is white space here but does not end a word there, while a control
// byte such as 0x01 does the opposite.
bool is_space(char c) { return char_class_table[c] & char_class_space; }

// Bytes up to 0x20 end a word in the raw-line searches.
bool ends_word(unsigned char c) { return c <= 0x20; }

// Above every base, so that no byte outside '0'-'9', 'a'-'f' and 'A'-'F' is
// ever a digit.
constexpr unsigned not_a_digit = ~0u;

unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  // Setting bit 0x20 folds upper case onto lower: 'F' (0x46) becomes 0x66 and yields 15. A NUL
  // becomes 0x20, no digit, which is what stops the number loops at the end of the text.
  unsigned lower = static_cast<unsigned char>(c) | 0x20;
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return not_a_digit;
}

// text[1] is read only after a '0', so an empty string is not read past its NUL.
bool is_hex_prefix(const char* text) { return text[0] == '0' && (text[1] | 0x20) == 'x'; }

// Resolves base 0 and skips a "0x" prefix where the base allows one.
unsigned choose_base(const char** text, unsigned base) {
  const char* p = *text;
  if (base == 0) {
    // Without a hexadecimal digit after it the prefix does not count: "0xg" is read in base 8 as 0
    // and parsing stops at the 'x'.
    if (is_hex_prefix(p) && digit_value(p[2]) < 16) {
      *text = p + 2;
      return 16;
    }
    return p[0] == '0' ? 8 : 10;
  }
  // An explicit base 16 drops the prefix even when no digit follows, so "0xg" leaves the text at
  // 'g' with nothing to consume.
  if (base == 16 && is_hex_prefix(p)) *text = p + 2;
  return base;
}

// The scan window: nothing at or beyond this address is read.
const char* window_end(const char* line) {
  // Rounding down makes the window 0xfff1 to 0x10000 bytes long, depending on the line's
  // alignment: a line at 0x12345 ends at 0x22340.
  auto start = reinterpret_cast<std::uintptr_t>(line) & ~std::uintptr_t{15};
  return reinterpret_cast<const char*>(start + 0x10000);
}

// Shared by both raw-line searches; find_option_word never enters value.
enum class scan_state { between_words, comparing, skipping, value };

}  // namespace

constexpr char_class_map char_class_table = make_char_class_map();

std::uint64_t parse_unsigned_number(const char* text, const char** end, unsigned base) {
  base = choose_base(&text, base);
  std::uint64_t value = 0;
  for (unsigned d; (d = digit_value(*text)) < base; ++text) value = value * base + d;
  if (end) *end = text;
  return value;
}

std::int64_t parse_signed_number(const char* text, const char** end, unsigned base) {
  if (*text == '-') {
    // The subtraction is unsigned, so it wraps instead of overflowing: "-5" gives 2^64 - 5, which
    // converts to -5.
    return static_cast<std::int64_t>(0 - parse_unsigned_number(text + 1, end, base));
  }
  return static_cast<std::int64_t>(parse_unsigned_number(text, end, base));
}

int parse_unsigned_strict(const char* text, unsigned base, std::uint64_t* result) {
  // Up to 2^60 - 1 no digit of a base up to 16 can overflow, so only larger
  // values need the exact check; larger bases would break that shortcut.
  if (base > 16) return cmdline_invalid;
  // The largest unchecked step is (2^60 - 1) * 16 + 15 = 2^64 - 1, which just fits.
  constexpr std::uint64_t unchecked_limit = (std::uint64_t{1} << 60) - 1;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();

  if (*text == '+') ++text;
  base = choose_base(&text, base);
  std::uint64_t value = 0;
  bool overflow = false;
  bool any_digit = false;
  for (unsigned d; (d = digit_value(*text)) < base; ++text) {
    any_digit = true;
    if (overflow) continue;
    // The cheap comparison comes first, so the division runs only for large values. The second
    // test is true exactly when value * base + d would exceed max.
    if (value > unchecked_limit && value > (max - d) / base) {
      overflow = true;
      continue;
    }
    value = value * base + d;
  }
  // Tested before the trailing bytes, so a number that is too large reports out of range even when
  // other text follows it.
  if (overflow) return cmdline_out_of_range;
  if (!any_digit) return cmdline_invalid;
  if (*text == '\n') ++text;
  if (*text != '\0') return cmdline_invalid;
  *result = value;
  return 0;
}

std::uint32_t parse_decimal_prefix(const char* text) {
  std::uint32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + static_cast<std::uint32_t>(*text - '0');
  return value;
}

int find_option_value(const char* line, const char* option, char* buffer, int size) {
  if (!line) return -1;
  const char* const end = window_end(line);
  const char* opt = option;
  scan_state state = scan_state::between_words;
  // Stays -1 until "option=" has been seen, which keeps a missing option apart from an empty value
  // (0).
  int length = -1;
  char* out = buffer;

  for (const char* p = line; p < end && *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    switch (state) {
      case scan_state::between_words:
        if (ends_word(c)) break;
        opt = option;
        // The first byte is compared here, so opt already points at the second one when comparing
        // starts. An empty option never matches.
        state = c == static_cast<unsigned char>(*opt) ? (++opt, scan_state::comparing) : scan_state::skipping;
        break;
      case scan_state::comparing:
        // This test must precede the byte comparison, since the '=' is not part of option. A word
        // that equals option but has no '=' falls through to the next branch and is ignored.
        if (c == '=' && *opt == '\0') {
          // A later occurrence replaces an earlier one.
          out = buffer;
          length = 0;
          state = scan_state::value;
        } else if (ends_word(c)) {
          state = scan_state::between_words;
        } else if (c == static_cast<unsigned char>(*opt)) {
          ++opt;
        } else {
          state = scan_state::skipping;
        }
        break;
      case scan_state::skipping:
        if (ends_word(c)) state = scan_state::between_words;
        break;
      case scan_state::value:
        if (ends_word(c)) {
          state = scan_state::between_words;
        } else {
          // length goes on counting after the buffer is full, so a result of size or more means
          // truncation: "abcdef" with size 4 stores "abc" and returns 6.
          if (length < size - 1) *out++ = static_cast<char>(c);
          ++length;
        }
        break;
    }
  }
  // Also runs when nothing matched, leaving an empty string in the buffer.
  if (size > 0) *out = '\0';
  return length;
}

int find_option_word(const char* line, const char* option) {
  if (!line) return -1;
  const char* const end = window_end(line);
  const char* opt = option;
  const char* word = line;
  scan_state state = scan_state::between_words;

  // The loop does not stop at the NUL itself, because the NUL may be the byte that completes a
  // match on the last word.
  for (const char* p = line; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    // In "ro quiet" the match on quiet is decided at the byte after the 't'; word is at index 3,
    // so the result is 4.
    if (state == scan_state::comparing && *opt == '\0') {
      // The whole option matched: the word must end here.
      if (ends_word(c)) return static_cast<int>(word - line) + 1;
      state = scan_state::skipping;
      continue;
    }
    if (c == '\0') return 0;
    switch (state) {
      case scan_state::between_words:
        if (ends_word(c)) break;
        word = p;
        opt = option;
        state = c == static_cast<unsigned char>(*opt) ? (++opt, scan_state::comparing) : scan_state::skipping;
        break;
      case scan_state::comparing:
        if (ends_word(c)) {
          state = scan_state::between_words;
        } else if (c == static_cast<unsigned char>(*opt)) {
          ++opt;
        } else {
          state = scan_state::skipping;
        }
        break;
      case scan_state::skipping:
      case scan_state::value:
        if (ends_word(c)) state = scan_state::between_words;
        break;
    }
  }
  return 0;
}

// boot_param_ref must already point to a page. If the address in it is 0, the two searches below
// get a null line and return -1.
std::uint64_t boot_cmdline_address() { return page_cmdline_address(*boot_param_ref); }

int boot_find_option_value(const char* option, char* buffer, int size) {
  return find_option_value(reinterpret_cast<const char*>(boot_cmdline_address()), option, buffer, size);
}

int boot_find_option_word(const char* option) {
  return find_option_word(reinterpret_cast<const char*>(boot_cmdline_address()), option);
}

// Stops at the end of the text because NUL has the control class but not the space class.
char* skip_whitespace(char* text) {
  while (is_space(*text)) ++text;
  return text;
}

char* split_next_argument(char* text, char** name, char** value) {
  bool quoted = false;
  bool in_quotes = false;
  if (*text == '"') {
    ++text;
    quoted = in_quotes = true;
  }

  char* p = text;
  char* split = nullptr;
  if (*p != '\0' && (in_quotes || !is_space(*p))) {
    for (; *p != '\0'; ++p) {
      // Only the first '=' splits, even inside quotes, and one at the very start belongs to the
      // name: "=x" is a name without a value.
      if (*p == '=' && !split && p != text) {
        split = p;
      } else if (*p == '"') {
        // Quotes only switch the state here and stay in the text; the code below removes just the
        // outer ones. An unclosed quote makes the argument run to the NUL.
        in_quotes = !in_quotes;
      } else if (!in_quotes && is_space(*p)) {
        break;
      }
    }
  }

  // p is the byte that ended the argument: its NUL or a white-space byte.
  *name = text;
  *value = nullptr;
  // Null for an empty argument, where there is no last byte to examine.
  char* const last = p > text ? p - 1 : nullptr;
  bool value_quoted = false;
  if (split) {
    *split = '\0';
    *value = split + 1;
    // For name="a b" the value becomes a b: the start moves past the opening quote and the closing
    // one is overwritten.
    if (**value == '"') {
      value_quoted = true;
      ++*value;
      if (*last == '"') *last = '\0';
    }
  }
  // For an argument quoted as a whole, "a b=c d", the opening quote was skipped at the start, and
  // the closing one is cut from the value c d.
  if (quoted && !value_quoted && last && *last == '"') *last = '\0';

  // Returning the NUL itself, not the byte after it, lets the caller see an empty text as the end.
  if (*p == '\0') return p;
  *p = '\0';
  return skip_whitespace(p + 1);
}

bool option_list_contains(const char* list, const char* word) {
  while (*list) {
    const char* p = list;
    const char* w = word;
    while (*w && *p == *w) ++p, ++w;
    // Both must end together, so "ab" does not match the element "abc".
    if (*w == '\0' && (*p == ',' || *p == '\0')) return true;
    while (*list && *list != ',') ++list;
    if (*list == ',') ++list;
  }
  return false;
}

std::uint64_t parse_size_suffix(const char* text, const char** end) {
  const char* p;
  std::uint64_t value = parse_unsigned_number(text, &p, 0);
  unsigned shift = 0;
  // Letters the number parser took as digits are no suffix: "0x1e" is 30, not 1 shifted by 60.
  switch (*p | 0x20) {
    case 'k': shift = 10; break;
    case 'm': shift = 20; break;
    case 'g': shift = 30; break;
    case 't': shift = 40; break;
    case 'p': shift = 50; break;
    case 'e': shift = 60; break;
  }
  if (shift) {
    // Bits above 2^64 are lost: "16M" gives 16777216, but "16E" gives 0.
    value <<= shift;
    ++p;
  }
  if (end) *end = p;
  return value;
}

int parse_int_item(const char** cursor, std::int32_t* value) {
  const char* p = *cursor;
  if (!p || *p == '\0') return int_item_none;
  const char* digits = *p == '-' ? p + 1 : p;
  // The parser would return 0 for text without digits, so this check is what tells "no number"
  // from a real 0. The cursor stays where it was.
  if (*digits < '0' || *digits > '9') {
    if (value) *value = 0;
    return int_item_none;
  }
  const char* end;
  auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(parse_signed_number(p, &end, 0)));
  if (value) *value = v;
  *cursor = end;
  // A comma is consumed, but the '-' of a range is left for the caller to step over.
  if (*end == ',') {
    ++*cursor;
    return int_item_comma;
  }
  return *end == '-' ? int_item_range : int_item_last;
}

const char* parse_int_list(const char* text, int count, std::int32_t* values) {
  const bool counting = count == 0;
  // Index of the next free slot, hence one more than the number of values so far.
  std::int64_t next = 1;
  const char* cursor = text;
  std::int64_t stored;

  for (;;) {
    if (!counting && next >= count) {
      stored = count - 1;
      break;
    }
    // When only counting, slot 0 serves as scratch space, so values needs one element even with
    // count 0.
    std::int32_t* slot = counting ? &values[0] : &values[next];
    int code = parse_int_item(&cursor, slot);
    if (code == int_item_none) {
      stored = next - 1;
      break;
    }
    if (code == int_item_last) {
      stored = next;
      break;
    }
    if (code == int_item_comma) {
      ++next;
      continue;
    }
    // A range a-b: a is stored; b is read again as the next item.
    const std::int64_t a = *slot;
    ++cursor;
    const auto b = static_cast<std::int32_t>(static_cast<std::uint32_t>(parse_signed_number(cursor, nullptr, 0)));
    // A descending range ends the list, and its first number is not counted although it was
    // written to its slot.
    if (b < a) {
      stored = next - 1;
      break;
    }
    if (!counting) {
      // For "3-6" at slot 1 this writes 3, 4, 5 to slots 1 to 3 and next becomes 4; the following
      // pass reads the 6 into slot 4. Values beyond count are dropped, and next may then pass
      // count, which the test at the top of the loop catches.
      for (std::int64_t k = 0; k < b - a && next + k < count; ++k) {
        values[next + k] = static_cast<std::int32_t>(a + k);
      }
    }
    next += b - a;
  }
  // Ranges can add up to more values than slot 0 can count.
  constexpr std::int64_t most = std::numeric_limits<std::int32_t>::max();
  values[0] = static_cast<std::int32_t>(stored < most ? stored : most);
  return cursor;
}
