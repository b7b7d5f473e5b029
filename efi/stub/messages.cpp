// The UEFI stub's levelled messages and the UTF-8 to UTF-16 console
// conversion in front of the firmware console sink.
#include "efi/stub/messages.h"

#include <cstdarg>
#include <cstddef>

#include "boot/image/sections.h"
#include "boot/lib/format.h"

std::int32_t stub_log_level = stub_log_level_default;
BOOT_PERSISTENT stub_console_hooks stub_console;

namespace {

constexpr char log_soh = '\001';
constexpr char log_continue = 'c';

// Units of the console buffer; it is sent once it holds more than
// console_flush_after units, so one character (CR and a surrogate pair at
// most) and the 0 unit always fit.
constexpr int console_buffer_units = 132;
constexpr int console_flush_after = 125;

bool is_level_digit(char c) { return c >= '0' && c <= '7'; }

// Bytes of a sequence by the leading one bits of its first byte; 0 for a
// continuation byte or 5 and more leading ones.
unsigned sequence_length(unsigned lead) {
  if (lead >= 0xc0 && lead < 0xe0) return 2;
  if (lead >= 0xe0 && lead < 0xf0) return 3;
  if (lead >= 0xf0 && lead < 0xf8) return 4;
  return 0;
}

// The code point of the sequence at text, or -1 when it is not valid UTF-8
// (a continuation byte missing, beyond U+10FFFF, a surrogate, an overlong
// form). Never reads past a NUL.
std::int32_t decode_sequence(const unsigned char* text, unsigned length) {
  constexpr std::uint32_t lead_bits[5] = {0, 0, 0x1f, 0x0f, 0x07};
  constexpr std::uint32_t shortest[5] = {0, 0, 0x80, 0x800, 0x10000};
  std::uint32_t code = text[0] & lead_bits[length];
  for (unsigned i = 1; i < length; ++i) {
    if ((text[i] & 0xc0) != 0x80) return -1;
    code = (code << 6) | (text[i] & 0x3fu);
  }
  if (code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) || code < shortest[length]) return -1;
  return static_cast<std::int32_t>(code);
}

}  // namespace

std::uint64_t console_out_utf16(const char16_t* text) {
  if (!stub_console.output_string) return 0;
  return stub_console.output_string(text);
}

void console_out_utf8(const char* text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  char16_t buffer[console_buffer_units];
  int used = 0;
  while (*p) {
    if (*p == '\n') buffer[used++] = u'\r';
    const unsigned length = *p < 0x80 ? 1 : sequence_length(*p);
    const std::int32_t code = length > 1 ? decode_sequence(p, length) : length == 1 ? *p : -1;
    if (code < 0) {
      buffer[used++] = static_cast<char16_t>(*p++);
    } else if (code <= 0xffff) {
      buffer[used++] = static_cast<char16_t>(code);
      p += length;
    } else {
      const std::uint32_t above = static_cast<std::uint32_t>(code) - 0x10000;
      buffer[used++] = static_cast<char16_t>(0xd800 + (above >> 10));
      buffer[used++] = static_cast<char16_t>(0xdc00 + (above & 0x3ff));
      p += length;
    }
    if (*p == 0 || used > console_flush_after) {
      buffer[used] = 0;
      console_out_utf16(buffer);
      used = 0;
    }
  }
}

int stub_log_message(const char* format, ...) {
  int level = LOG_LEVEL_NONE;
  bool prefixed = false;
  if (format[0] == log_soh) {
    if (is_level_digit(format[1])) {
      level = format[1] - '0';
      prefixed = true;
    } else if (format[1] == log_continue) {
      prefixed = true;
    }
  }
  if (stub_log_level <= level) return 0;
  if (level != LOG_LEVEL_NONE) console_out_utf8("EFI stub: ");
  if (prefixed) format += 2;

  char buffer[STUB_LOG_BUFFER];
  va_list args;
  va_start(args, format);
  const int count = format_bounded(buffer, sizeof buffer, format, args);
  va_end(args);
  console_out_utf8(buffer);
  if (count > STUB_LOG_BUFFER - 1) {
    console_out_utf8("[Message truncated]\n");
    return -1;
  }
  return count;
}
