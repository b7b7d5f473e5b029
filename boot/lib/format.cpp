// The bounded printf-style formatter: conversions c, s, d, i, u, o, x, X, p
// and %%, flags "-+ #0", width, precision, the length modifiers h, hh, l, ll,
// and UTF-16 strings and units through %ls and %lc.
#include "boot/lib/format.h"

#include <cstdint>
#include <limits>

namespace {

// The formatter walks the format string, copying plain characters and handing each specification
// first to a parser, which fills a conversion record, and then to the number, string or character
// routine. The argument list is passed by pointer, so '*' fields and converted values are taken
// from one sequence in order. Output goes through a single output object whose count keeps rising
// after the buffer is full; that count gives both the returned length and the place of the final
// NUL.
enum class length_modifier { none, hh, h, l, ll };

// The caller's buffer: every byte is counted, stored only below size.
struct output {
  char* buffer;
  std::size_t size;
  std::size_t count;

  void put(char c) {
    if (count < size) buffer[count] = c;
    ++count;
  }

  void fill(char c, std::int64_t n) {
    // Once the buffer is full, the rest of the padding is counted in one step, so a huge width
    // does not cost a huge loop. A negative n adds nothing, which lets callers pass width minus
    // length unchecked.
    for (; n > 0 && count < size; --n) put(c);
    if (n > 0) count += static_cast<std::size_t>(n);
  }

  // A multi-byte UTF-8 sequence is stored whole only when it ends before the
  // buffer's last byte; otherwise a NUL takes its first byte's place.
  void put_sequence(const char* bytes, unsigned n) {
    if (n == 1) {
      put(bytes[0]);
      return;
    }
    // With size 10 and count 7, a three-byte sequence would leave no room for the NUL, so byte 7
    // becomes NUL instead. The count then reaches 10, and nothing later is stored.
    if (count + n < size) {
      for (unsigned i = 0; i < n; ++i) buffer[count + i] = bytes[i];
    } else if (count < size) {
      buffer[count] = '\0';
    }
    count += n;
  }
};

struct conversion {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  bool lower = false, utf16 = false;
  int width = 0;
  int precision = -1;  // -1: none given
  length_modifier length = length_modifier::none;
  unsigned base = 10;
  // Zero means that no sign is printed and no column is reserved for one.
  char sign = 0;
};

constexpr char hex_digits[] = "0123456789ABCDEF";
// OR-ing this bit turns 'A'-'F' into 'a'-'f' and leaves '0'-'9' unchanged, because the digits
// already have it set.
constexpr char lower_case = 0x20;

// The digits of a non-zero value, built from the right; returns the first.
char* decimal_digits(char* end, std::uint64_t value) {
  // Sixteen-bit parts recombined in base 10^4 with 2^16, 2^32 and 2^48
  // written in four-digit blocks; no 64-bit division.
  const auto a0 = static_cast<std::uint32_t>(value & 0xffff);
  const auto a1 = static_cast<std::uint32_t>((value >> 16) & 0xffff);
  const auto a2 = static_cast<std::uint32_t>((value >> 32) & 0xffff);
  const auto a3 = static_cast<std::uint32_t>(value >> 48);
  // The factors are four-digit blocks of the powers: 2^16 is 6|5536, 2^32 is 42|9496|7296 and 2^48
  // is 281|4749|7671|0656. For 65536 only a1 is 1, giving block 5536 and then block 0006. The
  // largest sum here, 884,001,615, stays within the exact range of emit_digit_block.
  std::uint32_t carry = emit_digit_block(end, a0 + 5536 * a1 + 7296 * a2 + 656 * a3);
  carry = emit_digit_block(end - 4, carry + 6 * a1 + 9496 * a2 + 7671 * a3);
  carry = emit_digit_block(end - 8, carry + 42 * a2 + 4749 * a3);
  carry = emit_digit_block(end - 12, carry + 281 * a3);
  // The last carry is at most 1844, the leading digits of 2^64 - 1, so it fits one block.
  emit_four_digits(end - 16, carry);
  // All 20 positions have been written, so the caller needs that much room before end. The scan
  // for the first digit stops only because the value is not zero.
  char* first = end - 20;
  while (*first == '0') ++first;
  return first;
}

char* digits_of(char* end, std::uint64_t value, const conversion& cv) {
  char* p = end;
  // Zero yields no digits; format_number's default precision of 1 supplies the "0", while an
  // explicit precision of 0 prints none.
  if (value == 0) return p;
  if (cv.base == 10) return decimal_digits(end, value);
  const unsigned shift = cv.base == 16 ? 4 : 3;
  const char mask = cv.lower ? lower_case : 0;
  for (; value; value >>= shift) *--p = static_cast<char>(hex_digits[value & (cv.base - 1)] | mask);
  return p;
}

void format_number(output& out, const conversion& cv, std::uint64_t value) {
  char scratch[22];  // 22 octal digits make the longest number
  char* const end = scratch + sizeof scratch;
  const char* const digits = digits_of(end, value, cv);
  const std::int64_t digit_count = end - digits;

  std::int64_t width = cv.width - (cv.sign ? 1 : 0);
  std::int64_t precision = cv.precision < 0 ? 1 : cv.precision;
  if (precision < digit_count) precision = digit_count;
  bool prefix = false;
  // The octal prefix is one more leading zero, added only when the precision has not already
  // supplied one: 8 prints as "010", but 0 stays "0".
  if (cv.alt && cv.base == 8 && precision == digit_count) {
    ++precision;
  } else if (cv.alt && cv.base == 16 && precision > 0) {
    prefix = true;
    width -= 2;
  }
  // Zero padding is treated as a larger precision after the sign and prefix have taken their
  // columns. For "%05d" and -42, width is 4, so precision becomes 4 and the result is "-0042".
  if (cv.zero && precision < width) precision = width;
  // What remains is space padding; it may be negative, which fill ignores.
  width -= precision;

  if (!cv.left) out.fill(' ', width);
  if (cv.sign) out.put(cv.sign);
  if (prefix) {
    out.put('0');
    out.put(cv.lower ? 'x' : 'X');
  }
  out.fill('0', precision - digit_count);
  for (const char* p = digits; p < end; ++p) out.put(*p);
  if (cv.left) out.fill(' ', width);
}

bool is_high_surrogate(std::uint32_t u) { return u >= 0xd800 && u <= 0xdbff; }
bool is_low_surrogate(std::uint32_t u) { return u >= 0xdc00 && u <= 0xdfff; }

// Returns the number of bytes written, so the buffer must hold four. U+20AC takes the three-byte
// form: e2 82 ac.
unsigned encode_utf8(std::uint32_t code, char* bytes) {
  if (code < 0x80) {
    bytes[0] = static_cast<char>(code);
    return 1;
  }
  if (code < 0x800) {
    bytes[0] = static_cast<char>(0xc0 | (code >> 6));
    bytes[1] = static_cast<char>(0x80 | (code & 0x3f));
    return 2;
  }
  if (code < 0x10000) {
    bytes[0] = static_cast<char>(0xe0 | (code >> 12));
    bytes[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    bytes[2] = static_cast<char>(0x80 | (code & 0x3f));
    return 3;
  }
  bytes[0] = static_cast<char>(0xf0 | (code >> 18));
  bytes[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3f));
  bytes[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
  bytes[3] = static_cast<char>(0x80 | (code & 0x3f));
  return 4;
}

// UTF-8 bytes of a UTF-16 string, at most limit of them, never splitting a
// character.
std::int64_t utf16_output_length(const char16_t* s, std::int64_t limit) {
  std::int64_t length = 0;
  while (length < limit && *s) {
    const std::uint32_t unit = *s;
    // A lone surrogate counts as three bytes, the length of the U+FFFD that put_utf16 writes for
    // it. The two functions must agree on every length, or the padding and the end of the text
    // would be wrong.
    unsigned need = unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
    unsigned units = 1;
    if (is_high_surrogate(unit)) {
      // A surrogate pair needs four bytes, so with three left the text ends here without reading
      // the next unit.
      if (limit - length == 3) break;
      // Reading s[1] stays inside a terminated string, because the current unit is not the
      // terminator.
      if (is_low_surrogate(s[1])) {
        need = 4;
        units = 2;
      }
    }
    if (length + need > limit) break;
    length += need;
    s += units;
  }
  return length;
}

// The first `length` bytes of the UTF-8 form of s; a lone surrogate is U+FFFD.
void put_utf16(output& out, const char16_t* s, std::int64_t length) {
  for (std::int64_t done = 0; done < length;) {
    std::uint32_t code = *s++;
    if (is_high_surrogate(code) && is_low_surrogate(*s)) {
      // Each half carries ten bits: d83d de00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600.
      code = 0x10000 + ((code - 0xd800) << 10) + (*s++ - 0xdc00u);
    } else if (is_high_surrogate(code) || is_low_surrogate(code)) {
      code = 0xfffd;
    }
    char bytes[4];
    const unsigned n = encode_utf8(code, bytes);
    out.put_sequence(bytes, n);
    done += n;
  }
}

void pad_before(output& out, const conversion& cv, std::int64_t body) {
  if (!cv.left) out.fill(' ', cv.width - body);
}
void pad_after(output& out, const conversion& cv, std::int64_t body) {
  if (cv.left) out.fill(' ', cv.width - body);
}

void format_string(output& out, const conversion& cv, const void* address) {
  constexpr std::int64_t unlimited = std::numeric_limits<std::int64_t>::max();
  const std::int64_t limit = cv.precision < 0 ? unlimited : cv.precision;
  // A null UTF-16 string takes the byte path below, which handles null for both kinds.
  if (cv.utf16 && address) {
    const auto* s = static_cast<const char16_t*>(address);
    const std::int64_t length = utf16_output_length(s, limit);
    pad_before(out, cv, length);
    put_utf16(out, s, length);
    pad_after(out, cv, length);
    return;
  }
  const char* s = static_cast<const char*>(address);
  // The placeholder appears whole or not at all: a precision below 6 prints an empty string.
  if (!s) s = limit >= 6 ? "(null)" : "";
  // The limit is tested before each byte is read, so a string with a precision needs no terminator
  // within that many bytes.
  std::int64_t length = 0;
  while (length < limit && s[length]) ++length;
  pad_before(out, cv, length);
  for (std::int64_t i = 0; i < length; ++i) out.put(s[i]);
  pad_after(out, cv, length);
}

void format_char(output& out, const conversion& cv, unsigned argument) {
  char bytes[4];
  unsigned n = 1;
  if (cv.utf16) {
    std::uint32_t unit = argument & 0xffff;
    // One unit cannot hold a pair, so either half on its own becomes U+FFFD.
    if (is_high_surrogate(unit) || is_low_surrogate(unit)) unit = 0xfffd;
    n = encode_utf8(unit, bytes);
  } else {
    bytes[0] = static_cast<char>(argument);
  }
  // Padding counts encoded bytes, not characters: a three-byte character in width 5 gets two
  // spaces.
  pad_before(out, cv, n);
  out.put_sequence(bytes, n);
  pad_after(out, cv, n);
}

// Narrow arguments arrive promoted to int size, so they are fetched at that size and then cut
// down: 300 with "hh" gives 44.
std::uint64_t fetch_unsigned(va_list* args, length_modifier length) {
  switch (length) {
    case length_modifier::hh: return static_cast<std::uint8_t>(va_arg(*args, unsigned));
    case length_modifier::h: return static_cast<std::uint16_t>(va_arg(*args, unsigned));
    case length_modifier::l: return va_arg(*args, unsigned long);
    case length_modifier::ll: return va_arg(*args, unsigned long long);
    case length_modifier::none: break;
  }
  return va_arg(*args, unsigned);
}

// The narrowing cast also restores the sign: 200 with "hh" gives -56.
std::int64_t fetch_signed(va_list* args, length_modifier length) {
  switch (length) {
    case length_modifier::hh: return static_cast<std::int8_t>(va_arg(*args, int));
    case length_modifier::h: return static_cast<std::int16_t>(va_arg(*args, int));
    case length_modifier::l: return va_arg(*args, long);
    case length_modifier::ll: return va_arg(*args, long long);
    case length_modifier::none: break;
  }
  return va_arg(*args, int);
}

// Flags, width, precision and length modifier of the specification at
// *cursor (just after its '%'); the cursor ends at the conversion byte.
conversion parse_specification(const char** cursor, va_list* args) {
  conversion cv;
  const char* f = *cursor;
  for (;; ++f) {
    if (*f == '-') cv.left = true;
    else if (*f == '+') cv.plus = true;
    else if (*f == ' ') cv.space = true;
    else if (*f == '#') cv.alt = true;
    else if (*f == '0') cv.zero = true;
    else break;
  }
  cv.width = parse_width_field(&f, args);
  if (cv.width < 0) {
    // Only a '*' argument can be negative: left-justify with its magnitude.
    cv.left = true;
    // The most negative int has no positive counterpart, so it becomes the largest width instead
    // of overflowing.
    cv.width = cv.width == std::numeric_limits<int>::min() ? std::numeric_limits<int>::max() : -cv.width;
  }
  if (*f == '.') {
    ++f;
    // A '.' with no digits after it gives precision 0, unlike a missing '.', which leaves -1.
    cv.precision = parse_width_field(&f, args);
    if (cv.precision < 0) cv.precision = -1;
  }
  // Left-justification or an explicit precision overrides the '0' flag, so format_number need not
  // check for the conflict.
  if (cv.left || cv.precision >= 0) cv.zero = false;
  if (*f == 'h') {
    ++f;
    cv.length = length_modifier::h;
    if (*f == 'h') {
      ++f;
      cv.length = length_modifier::hh;
    }
  } else if (*f == 'l') {
    ++f;
    cv.length = length_modifier::l;
    if (*f == 'l') {
      ++f;
      cv.length = length_modifier::ll;
    }
  }
  *cursor = f;
  return cv;
}

// One conversion; false for a conversion byte that ends the output.
bool format_conversion(output& out, conversion& cv, char byte, va_list* args) {
  switch (byte) {
    case 'c':
      cv.utf16 = cv.length == length_modifier::l;
      format_char(out, cv, va_arg(*args, unsigned));
      return true;
    case 's':
      cv.utf16 = cv.length == length_modifier::l;
      format_string(out, cv, va_arg(*args, const void*));
      return true;
    case 'd':
    case 'i': {
      const std::int64_t v = fetch_signed(args, cv.length);
      auto magnitude = static_cast<std::uint64_t>(v);
      if (v < 0) {
        // Negating in unsigned arithmetic also works for the most negative value, whose magnitude
        // 2^63 does not fit the signed type.
        magnitude = 0 - magnitude;
        cv.sign = '-';
      } else if (cv.plus) {
        cv.sign = '+';
      } else if (cv.space) {
        cv.sign = ' ';
      }
      format_number(out, cv, magnitude);
      return true;
    }
    case 'u':
      format_number(out, cv, fetch_unsigned(args, cv.length));
      return true;
    case 'o':
      cv.base = 8;
      format_number(out, cv, fetch_unsigned(args, cv.length));
      return true;
    case 'x':
    case 'X':
      cv.base = 16;
      cv.lower = byte == 'x';
      format_number(out, cv, fetch_unsigned(args, cv.length));
      return true;
    case 'p':
      cv.base = 16;
      cv.lower = true;
      // Pointers print all 16 digits, with leading zeros, unless a precision is given.
      if (cv.precision < 0) cv.precision = 16;
      format_number(out, cv, reinterpret_cast<std::uintptr_t>(va_arg(*args, const void*)));
      return true;
    default:
      // This also catches a format that ends inside a specification, where the byte is the NUL;
      // the caller stops before stepping past it.
      return false;
  }
}

}  // namespace

void emit_four_digits(char* end, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    // The multiplier over 2^15 is just above one tenth: 9999 * 3277 >> 15 is 999, leaving digit 9.
    const std::uint32_t tenth = (value * 0xccd) >> 15;  // value / 10 below 16389
    *--end = static_cast<char>('0' + (value - tenth * 10));
    value = tenth;
  }
}

std::uint32_t emit_digit_block(char* end, std::uint32_t value) {
  // The multiplier is 2^43 / 10000 rounded up, and the product needs 64 bits. 123456789 gives
  // quotient 12345 and block 6789.
  const auto quotient = static_cast<std::uint32_t>((std::uint64_t{value} * 0x346dc5d7) >> 43);
  emit_four_digits(end, value - quotient * 10000);
  return quotient;
}

int parse_width_field(const char** cursor, va_list* args) {
  const char* f = *cursor;
  if (*f == '*') {
    *cursor = f + 1;
    // The argument is returned as it is, so a negative value reaches parse_specification, which
    // interprets it differently for width and precision.
    return va_arg(*args, int);
  }
  constexpr int max = std::numeric_limits<int>::max();
  int value = 0;
  for (; *f >= '0' && *f <= '9'; ++f) {
    const int digit = *f - '0';
    // The test runs before the multiplication, so the int never overflows: after 214748364, digit
    // 7 still fits and digit 8 saturates. Further digits are consumed and leave the maximum in
    // place.
    value = value > (max - digit) / 10 ? max : value * 10 + digit;
  }
  *cursor = f;
  return value;
}

int format_bounded(char* buffer, std::size_t size, const char* format, va_list args) {
  va_list ap;
  // Working on a copy leaves the caller's list where it was. It also gives a true va_list object
  // to take the address of, since a va_list parameter may have decayed to a pointer.
  va_copy(ap, args);
  output out{buffer, size, 0};
  const char* f = format;
  while (*f) {
    if (*f != '%') {
      out.put(*f++);
      continue;
    }
    ++f;
    if (*f == '%') {
      out.put('%');
      ++f;
      continue;
    }
    conversion cv = parse_specification(&f, &ap);
    if (!format_conversion(out, cv, *f, &ap)) break;
    ++f;
  }
  va_end(ap);
  // Output that does not fit loses its last stored byte to the NUL. With size 0 the buffer is not
  // touched, so a call can serve just to measure.
  if (size > 0) buffer[out.count < size ? out.count : size - 1] = '\0';
  // A count beyond the int range (widths near INT32_MAX) saturates rather
  // than wraps, so a caller still sees that the output did not fit.
  constexpr std::size_t most = std::numeric_limits<int>::max();
  return static_cast<int>(out.count < most ? out.count : most);
}

int format_to_buffer(char* buffer, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int count = format_bounded(buffer, size, format, args);
  va_end(args);
  return count;
}
