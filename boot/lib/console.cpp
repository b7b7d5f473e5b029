// The early console: port I/O hooks, serial and text-screen output, numbers,
// the warning and the fatal halts.
#include "boot/lib/console.h"

#include <cstdarg>
#include <cstddef>

#include "boot/arch/cpu.h"
#include "boot/image/boot_param_page.h"
#include "boot/image/sections.h"
#include "boot/lib/format.h"

extern "C" {
// Everything printed passes through console_put_string, which offers the same text to the serial
// port and to the text screen, each gated by globals that stay zero while that output is unused.
// Numbers are built on the stack and fatal messages in a static buffer before they are handed on.
// Both outputs reach ports through port_io_hooks, so the hooks must be installed before a serial
// port or screen size is set.
BOOT_PERSISTENT struct port_io_hooks port_io_hooks;
BOOT_PERSISTENT char format_error_buffer[format_error_buffer_size];
}
BOOT_PERSISTENT std::int32_t serial_console_port;
BOOT_PERSISTENT std::int32_t screen_lines;
BOOT_PERSISTENT std::int32_t screen_cols;
BOOT_PERSISTENT std::uint8_t* video_memory;
BOOT_PERSISTENT std::int32_t video_port;

namespace {

constexpr std::uint16_t uart_line_status = 5;
constexpr std::uint8_t line_status_transmit_empty = 0x20;
constexpr unsigned transmit_poll_limit = 0xffff;

constexpr std::uint8_t crt_cursor_high = 14;
constexpr std::uint8_t crt_cursor_low = 15;

void serial_put_string(const char* text) {
  for (const char* p = text; *p; ++p) {
    if (*p == '\n') serial_console_put_char('\r');
    serial_console_put_char(*p);
  }
}

void screen_put_string(const char* text) {
  const std::int32_t cols = screen_cols, lines = screen_lines;
  screen_record& screen = boot_param_ref->screen;
  // The cursor is read from the boot parameter page and written back at the end, so successive
  // calls continue on the same line.
  std::int32_t x = screen.cursor_column, y = screen.cursor_row;
  // A loader may leave a cursor off the screen: start on the last line.
  if (x >= cols || y >= lines) {
    x = 0;
    y = lines - 1;
  }
  for (const char* p = text; *p; ++p) {
    if (*p != '\n') {
      // Only the character byte is stored; the cell keeps its attribute. With 80 columns, row 2,
      // column 5 is cell 165, at byte 330.
      video_memory[2 * (y * cols + x)] = static_cast<std::uint8_t>(*p);
      // A full line falls through to the same line advance as a line feed: in 80 columns, writing
      // column 79 makes x 80, so the next character starts a new line.
      if (++x < cols) continue;
    }
    if (y + 1 < lines)
      ++y;
    else
      text_screen_scroll();
    x = 0;
  }
  screen.cursor_column = static_cast<std::uint8_t>(x);
  screen.cursor_row = static_cast<std::uint8_t>(y);

  const std::uint32_t position = static_cast<std::uint32_t>(y * cols + x);
  const auto index = static_cast<std::uint16_t>(video_port);
  const auto data = static_cast<std::uint16_t>(video_port + 1);
  // The index port selects a cursor register before the data port receives its byte, so the order
  // of each pair matters. Position 1925 (0x785) goes out as 0x07, then 0x85.
  port_io_hooks.out_byte(crt_cursor_high, index);
  port_io_hooks.out_byte(static_cast<std::uint8_t>(position >> 8), data);
  port_io_hooks.out_byte(crt_cursor_low, index);
  port_io_hooks.out_byte(static_cast<std::uint8_t>(position & 0xff), data);
}

}  // namespace

std::uint8_t port_in_byte(std::uint16_t port) { return arch::port_in8(port); }
void port_out_byte(std::uint8_t value, std::uint16_t port) { arch::port_out8(port, value); }
void port_out_word(std::uint16_t value, std::uint16_t port) { arch::port_out16(port, value); }

void serial_console_put_char(char c) {
  const auto port = static_cast<std::uint16_t>(serial_console_port);
  unsigned polls = 0;
  // The byte is sent even when the poll limit is reached, so a UART that never reports ready
  // delays output but cannot hang it.
  while (!(port_io_hooks.in_byte(static_cast<std::uint16_t>(port + uart_line_status)) & line_status_transmit_empty) &&
         ++polls < transmit_poll_limit)
    arch::pause();
  port_io_hooks.out_byte(static_cast<std::uint8_t>(c), port);
}

void text_screen_scroll() {
  const std::size_t line_bytes = 2 * static_cast<std::size_t>(screen_cols);
  // Source and destination overlap, hence memmove. At least one line is required, since the
  // unsigned subtraction would wrap at zero; console_put_string checks this before printing to the
  // screen.
  __builtin_memmove(video_memory, video_memory + line_bytes, (static_cast<std::size_t>(screen_lines) - 1) * line_bytes);
  std::uint8_t* last = video_memory + (static_cast<std::size_t>(screen_lines) - 1) * line_bytes;
  for (std::size_t cell = 0; cell < line_bytes; cell += 2) last[cell] = ' ';
}

void console_put_string(const char* text) {
  if (serial_console_port != 0) serial_put_string(text);
  if (screen_lines > 0 && screen_cols > 0) screen_put_string(text);
}

void console_put_number(std::uint64_t value, std::uint32_t base, std::int32_t min_digits) {
  constexpr std::int32_t max_digits = 79;
  char digits[max_digits + 1];
  // Without this cap, the zero padding would run past the front of the buffer. Even 64 binary
  // digits fit in 79.
  if (min_digits > max_digits) min_digits = max_digits;
  char* at = digits + max_digits;
  *at = '\0';
  std::int32_t produced = 0;
  for (;;) {
    const std::uint64_t before = value;
    const auto digit = static_cast<unsigned>(value % base);
    *--at = static_cast<char>(digit < 10 ? '0' + digit : 'a' + (digit - 10));
    value /= base;
    ++produced;
    // Testing the value from before the division prints one digit for zero. Once the value is used
    // up, further rounds yield leading zeros: 0x2a in base 16 with four digits becomes "002a".
    if (before < base && produced >= min_digits) break;
  }
  console_put_string(at);
}

void console_put_hex(std::uint64_t value) { console_put_number(value, 16, 16); }
void console_put_decimal(std::uint64_t value) { console_put_number(value, 10, 1); }

void report_warning(const char* text) {
  console_put_string("\n\n");
  console_put_string(text);
  console_put_string("\n\n");
}

void halt_with_message(const char* text) {
  report_warning(text);
  console_put_string(" -- System halted");
  arch::halt_loop();
}

void halt_with_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = format_bounded(format_error_buffer, format_error_buffer_size, format, args);
  va_end(args);
  // The formatter returns the untruncated length; look at what it stored.
  const int stored = length < 0 ? 0 : (length < format_error_buffer_size ? length : format_error_buffer_size - 1);
  // The trailing line feed goes because report_warning adds its own.
  if (stored > 0 && format_error_buffer[stored - 1] == '\n') format_error_buffer[stored - 1] = '\0';
  halt_with_message(format_error_buffer);
}

#if defined(BOOT_HOST)
// Clearing the port and screen sizes along with the hooks keeps later printing from calling a null
// hook.
void console_reset_for_tests() {
  port_io_hooks = {};
  serial_console_port = 0;
  screen_lines = 0;
  screen_cols = 0;
  video_memory = nullptr;
  video_port = 0;
  for (char& c : format_error_buffer) c = '\0';
}
#endif
