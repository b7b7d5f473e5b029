// The probe's serial report: a 16550 on COM1 at 115200 8N1 set up by the
// probe itself, hexadecimal and decimal output, and the end of the run
// through QEMU's isa-debug-exit port.
#include "tests/probe/probe.h"

namespace {

constexpr std::uint16_t com1 = 0x3f8;
constexpr std::uint16_t debug_exit_port = 0xf4;
// Bound of the wait for the transmitter: a missing UART must not hang the probe.
constexpr unsigned transmit_wait_bound = 100000;

void outb(std::uint16_t port, std::uint8_t value) { asm volatile("outb %0, %1" ::"a"(value), "Nd"(port)); }

std::uint8_t inb(std::uint16_t port) {
  std::uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

}  // namespace

namespace report {

void init() {
  outb(com1 + 1, 0x00);  // no interrupts
  outb(com1 + 3, 0x80);  // divisor latch
  outb(com1 + 0, 0x01);  // 115200 baud
  outb(com1 + 1, 0x00);
  outb(com1 + 3, 0x03);  // 8N1
  outb(com1 + 2, 0xc7);  // FIFO on and cleared
  outb(com1 + 4, 0x03);  // DTR, RTS
}

void put_char(char c) {
  for (unsigned i = 0; i < transmit_wait_bound && !(inb(com1 + 5) & 0x20); ++i) {
  }
  outb(com1, static_cast<std::uint8_t>(c));
}

void put(const char* text) {
  for (; *text; ++text) put_char(*text);
}

void put_hex(std::uint64_t value) {
  put("0x");
  int shift = 60;
  while (shift > 0 && ((value >> shift) & 0xf) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) put_char("0123456789abcdef"[(value >> shift) & 0xf]);
}

void put_signed_hex(std::int64_t value) {
  if (value < 0) {
    put_char('-');
    put_hex(-static_cast<std::uint64_t>(value));
  } else {
    put_hex(static_cast<std::uint64_t>(value));
  }
}

void put_decimal(std::uint64_t value) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) put_char(digits[--n]);
}

void key_hex(const char* key, std::uint64_t value) {
  put(key);
  put_char('=');
  put_hex(value);
  put_char('\n');
}

void exit_qemu(std::uint32_t code) {
  asm volatile("outl %0, %1" ::"a"(code), "Nd"(debug_exit_port));
  for (;;) asm volatile("cli; hlt");
}

}  // namespace report
