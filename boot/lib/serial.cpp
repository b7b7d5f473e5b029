// Serial console set-up: 16550 programming and the "earlyprintk" and
// "console" forms that name a UART.
//
//   earlyprintk=serial[,0xPORT | ,ttySn][,BAUD]   earlyprintk=[,]ttySn[,BAUD]
//   console=uart8250,io,PORT[,BAUD]               console=uart,io,PORT[,BAUD]
//
// A missing or unusable rate gives 9600; the "console" forms without a rate
// keep the rate the UART already runs at.
#include "boot/lib/serial.h"

#include "boot/lib/cmdline.h"
#include "boot/lib/console.h"

namespace {

// 16550 registers, offsets from the base port.
constexpr int uart_data = 0;         // transmit; divisor low with the latch on
constexpr int uart_interrupts = 1;   // interrupt enable; divisor high with the latch on
constexpr int uart_fifo = 2;
constexpr int uart_line_control = 3;
constexpr int uart_modem_control = 4;

constexpr std::uint8_t line_8n1 = 0x03;
constexpr std::uint8_t line_divisor_latch = 0x80;
constexpr std::uint8_t modem_dtr_rts = 0x03;

constexpr std::int32_t uart_clock = 115200;
constexpr std::int32_t default_baud = 9600;
constexpr std::int32_t default_port = 0x3f8;

std::uint8_t uart_in(std::int32_t port, int reg) {
  return port_io_hooks.in_byte(static_cast<std::uint16_t>(port + reg));
}
void uart_out(std::int32_t port, int reg, std::uint8_t value) {
  port_io_hooks.out_byte(value, static_cast<std::uint16_t>(port + reg));
}

bool starts_with(const char* text, const char* prefix, unsigned length) {
  return __builtin_strncmp(text, prefix, length) == 0;
}

std::int32_t parse_low32(const char* text, const char** end, unsigned base) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(parse_unsigned_number(text, end, base)));
}

// "ttyS" at value + at names ttyS1 (digit '1') or ttyS0 (anything else); the
// rate text follows the digit. Returns 0 when "ttyS" is not there.
std::int32_t ttys_port(const char* value, int at, const char** baud_text) {
  if (!starts_with(value + at, "ttyS", 4)) return 0;
  const char* unit = value + at + 4;
  *baud_text = *unit ? unit + 1 : unit;
  return static_cast<std::int32_t>(ttys_port_table[*unit == '1' ? 1 : 0]);
}

// Port and rate text of an "earlyprintk" value; port 0 when it names no UART.
std::int32_t earlyprintk_port(const char* value, const char** baud_text) {
  if (!starts_with(value, "serial", 6)) return ttys_port(value, value[0] == ',' ? 1 : 0, baud_text);
  if (value[6] == ',' && value[7] == '0' && value[8] == 'x') {
    const char* end;
    const std::int32_t port = parse_low32(value + 7, &end, 16);
    if (port != 0) {
      *baud_text = end;
      return port;
    }
    *baud_text = value + 7;
    return default_port;
  }
  const int at = value[6] == ',' ? 7 : 6;
  if (const std::int32_t port = ttys_port(value, at, baud_text)) return port;
  *baud_text = value + at;
  return default_port;
}

// The rate the UART runs at, from its divisor latch.
std::int32_t current_baud(std::int32_t port) {
  const std::uint8_t line = uart_in(port, uart_line_control);
  uart_out(port, uart_line_control, static_cast<std::uint8_t>(line | line_divisor_latch));
  const std::uint32_t low = uart_in(port, uart_data);
  const std::uint32_t high = uart_in(port, uart_interrupts);
  uart_out(port, uart_line_control, line);
  const std::uint32_t divisor = high << 8 | low;
  return divisor ? static_cast<std::int32_t>(uart_clock / divisor) : default_baud;
}

}  // namespace

void serial_port_setup(std::int32_t port, std::int32_t baud) {
  if (baud == 0) baud = default_baud;
  uart_out(port, uart_line_control, line_8n1);
  uart_out(port, uart_interrupts, 0);
  uart_out(port, uart_fifo, 0);
  uart_out(port, uart_modem_control, modem_dtr_rts);

  const std::int32_t divisor = uart_clock / baud;
  const std::uint8_t line = uart_in(port, uart_line_control);
  uart_out(port, uart_line_control, static_cast<std::uint8_t>(line | line_divisor_latch));
  uart_out(port, uart_data, static_cast<std::uint8_t>(divisor & 0xff));
  uart_out(port, uart_interrupts, static_cast<std::uint8_t>((divisor >> 8) & 0xff));
  uart_out(port, uart_line_control, static_cast<std::uint8_t>(line & ~line_divisor_latch));

  serial_console_port = port;
}

void serial_console_from_cmdline() {
  char value[64];

  if (boot_find_option_value("earlyprintk", value, 32) > 0) {
    const char* baud_text = value;
    const std::int32_t port = earlyprintk_port(value, &baud_text);
    if (port != 0) {
      if (*baud_text == ',') ++baud_text;
      serial_port_setup(port, parse_low32(baud_text, nullptr, 0));
      return;
    }
  }

  if (serial_console_port != 0) return;
  if (boot_find_option_value("console", value, 64) <= 0) return;
  const char* port_text;
  if (starts_with(value, "uart8250,io,", 12))
    port_text = value + 12;
  else if (starts_with(value, "uart,io,", 8))
    port_text = value + 8;
  else
    return;
  const char* end;
  const std::int32_t port = parse_low32(port_text, &end, 0);
  if (port == 0) return;
  const std::int32_t baud = *end == ',' ? parse_low32(end + 1, nullptr, 0) : current_baud(port);
  serial_port_setup(port, baud);
}
