// libFuzzer target: the number parsers, the size parser and the integer
// lists over text from the input, checked against each other and against
// 128-bit arithmetic.
//
// Input: one byte choosing the base (mod 40) and the list's slot count
// (its high bits), then the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "boot/image/boot_param_page.h"
#include "boot/lib/cmdline.h"

// The command-line unit reads the page reference; this target never sets it.
extern "C" {
boot_param_page* boot_param_ref;
}

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

unsigned digit_of(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 99;
}

bool hex_prefix(const char* text) { return text[0] == '0' && (text[1] == 'x' || text[1] == 'X'); }

// The status parse_unsigned_strict must give, with the digits evaluated in
// 128 bits.
int expected_strict(const char* text, unsigned base, std::uint64_t* value) {
  if (base > 16) return -22;
  if (*text == '+') ++text;
  const char* digits = text;
  if (base == 0) {
    if (hex_prefix(text) && digit_of(text[2]) < 16) {
      base = 16;
      digits = text + 2;
    } else {
      base = text[0] == '0' ? 8 : 10;
    }
  } else if (base == 16 && hex_prefix(text)) {
    digits = text + 2;
  }
  const char* end = digits;
  unsigned __int128 wide = 0;
  bool overflow = false;
  for (; digit_of(*end) < base; ++end) {
    if (!overflow) wide = wide * base + digit_of(*end);
    overflow |= wide > UINT64_MAX;
  }
  if (overflow) return -34;
  if (end == digits) return -22;
  *value = static_cast<std::uint64_t>(wide);
  if (*end == '\n') ++end;
  return *end == '\0' ? 0 : -22;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned base = data[0] % 40;
  const int count = data[0] >> 4;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string text_string = bytes.c_str();
  const char* const text = text_string.c_str();
  const char* const text_end = text + text_string.size();

  const char* end = nullptr;
  const std::uint64_t u = parse_unsigned_number(text, &end, base);
  check(end >= text && end <= text_end);

  const char* signed_end = nullptr;
  const std::int64_t s = parse_signed_number(text, &signed_end, base);
  if (*text == '-') {
    const char* rest_end = nullptr;
    check(static_cast<std::uint64_t>(s) == 0 - parse_unsigned_number(text + 1, &rest_end, base));
    check(signed_end == rest_end);
  } else {
    check(static_cast<std::uint64_t>(s) == u && signed_end == end);
  }

  std::uint64_t expected_value = 0;
  const int expected_status = expected_strict(text, base % 20, &expected_value);
  std::uint64_t result = 0x5a5a5a5a;
  const int status = parse_unsigned_strict(text, base % 20, &result);
  check(status == expected_status);
  check(result == (status == 0 ? expected_value : 0x5a5a5a5a));

  const char* decimal_end = nullptr;
  check(parse_decimal_prefix(text) == static_cast<std::uint32_t>(parse_unsigned_number(text, &decimal_end, 10)));

  const char* number_end = nullptr;
  const std::uint64_t number = parse_unsigned_number(text, &number_end, 0);
  const char* size_end = nullptr;
  const std::uint64_t sized = parse_size_suffix(text, &size_end);
  check(size_end == number_end || size_end == number_end + 1);
  if (size_end == number_end) {
    check(sized == number);
  } else {
    const std::string suffixes = "KkMmGgTtPpEe";
    const std::size_t at = suffixes.find(*number_end);
    check(at != std::string::npos && sized == number << (10 * (at / 2 + 1)));
  }

  // The list writes only the slots it is given.
  std::vector<std::int32_t> values(count > 0 ? count : 1);
  const char* rest = parse_int_list(text, count, values.data());
  check(rest >= text && rest <= text_end);
  check(values[0] >= 0 && (count == 0 || values[0] <= count - 1));

  const char* cursor = text;
  for (int guard = 0; guard < 1000; ++guard) {
    std::int32_t item = 0;
    const char* before = cursor;
    const int code = parse_int_item(&cursor, &item);
    check(code >= 0 && code <= 3 && cursor >= before && cursor <= text_end);
    if (code == 0 || code == 1) break;
    if (code == 3) ++cursor;  // step over the range's '-'
  }

  (void)option_list_contains(text, "debug");
  return 0;
}
