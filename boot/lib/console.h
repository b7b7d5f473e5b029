// The early console of the protected-mode image: port I/O through
// port_io_hooks, output to a 16550 UART and the VGA text screen, and the
// warning and the fatal halts built on it.
#pragma once

#include <cstdint>

// The three operations through which console and timer port I/O goes:
// processor IN/OUT by default, TDX module calls in a TDX guest. Null until
// the legacy-road main routine installs them.
struct port_io_hooks {
  std::uint8_t (*in_byte)(std::uint16_t port);
  void (*out_byte)(std::uint8_t value, std::uint16_t port);
  void (*out_word)(std::uint16_t value, std::uint16_t port);
};

// The defaults: the processor's own port I/O.
std::uint8_t port_in_byte(std::uint16_t port);
void port_out_byte(std::uint8_t value, std::uint16_t port);
void port_out_word(std::uint16_t value, std::uint16_t port);

// Console state. All of it lies in initialised data, zero in the file, so a
// halt issued before the zero-initialised data is cleared prints nothing and
// touches no hook.
extern "C" struct port_io_hooks port_io_hooks;
extern std::int32_t serial_console_port;  // UART base port; 0 = no serial output
extern std::int32_t screen_lines;         // text rows; 0 = no screen output
extern std::int32_t screen_cols;          // text columns; 0 = no screen output
extern std::uint8_t* video_memory;        // text screen: 2-byte cells (character, attribute)
extern std::int32_t video_port;           // CRT controller index port; data port is the next

inline constexpr int format_error_buffer_size = 1024;
extern "C" char format_error_buffer[format_error_buffer_size];  // text of halt_with_format

// One byte to the UART, after waiting a bounded time for its transmitter.
void serial_console_put_char(char c);
// The text screen's contents up one line; the last line becomes blank.
void text_screen_scroll();
// Text to the serial port (a line feed goes out as CR LF) and to the screen at
// the cursor kept in the boot parameter page.
void console_put_string(const char* text);
// Unsigned value in base 2-16, lower-case, at least min_digits digits (at most 79).
void console_put_number(std::uint64_t value, std::uint32_t base, std::int32_t min_digits);
// Exactly 16 hexadecimal digits.
void console_put_hex(std::uint64_t value);
// Decimal, at least one digit.
void console_put_decimal(std::uint64_t value);

// The text framed by blank lines.
void report_warning(const char* text);
// The warning, then " -- System halted", then the processor stops for good.
[[noreturn]] void halt_with_message(const char* text);
// halt_with_message of the formatted text (at most 1023 characters, one
// trailing line feed removed).
[[noreturn]] [[gnu::format(printf, 1, 2)]] void halt_with_format(const char* format, ...);

#if defined(BOOT_HOST)
// Host tests: every console global back to zero.
void console_reset_for_tests();
#endif
