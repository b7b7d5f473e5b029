// The test loader's console on COM1 (115200 8N1, set up here), its memory
// routines, and its fatal-error path: a message, then QEMU ends with
// isa-debug-exit value 2 (exit status 5).
#include "tests/loader/loader.h"

namespace {

constexpr std::uint16_t com1 = 0x3f8;
// Bounds the polling, so a UART that never reports ready slows the output but cannot hang the
// loader.
constexpr unsigned transmit_wait_bound = 100000;
// QEMU's exit status is (value << 1) | 1, so 2 gives 5.
constexpr std::uint32_t exit_loader_error = 2;

void outb(std::uint16_t port, std::uint8_t value) { asm volatile("outb %0, %1" ::"a"(value), "Nd"(port)); }

std::uint8_t inb(std::uint16_t port) {
  std::uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

void put_char(char c) {
  // Bit 0x20 of the line status register means the transmitter can take a byte; after the bound
  // the byte is written regardless.
  for (unsigned i = 0; i < transmit_wait_bound && !(inb(com1 + 5) & 0x20); ++i) {
  }
  outb(com1, static_cast<std::uint8_t>(c));
}

}  // namespace

extern "C" void* memset(void* dest, int c, std::size_t n) {
  auto* d = static_cast<unsigned char*>(dest);
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(c);
  return dest;
}

// The copy direction follows the address order, so overlapping source bytes are read before they
// are overwritten.
extern "C" void* memmove(void* dest, const void* src, std::size_t n) {
  auto* d = static_cast<unsigned char*>(dest);
  const auto* s = static_cast<const unsigned char*>(src);
  if (d < s) {
    for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
  } else {
    for (std::size_t i = n; i > 0; --i) d[i - 1] = s[i - 1];
  }
  return dest;
}

extern "C" void* memcpy(void* dest, const void* src, std::size_t n) { return memmove(dest, src, n); }

namespace console {

void init() {
  outb(com1 + 1, 0x00);
  // Sets the divisor latch bit: the next two writes set the divisor, 1 for 115200 baud.
  outb(com1 + 3, 0x80);
  outb(com1 + 0, 0x01);
  outb(com1 + 1, 0x00);
  // Selects 8N1 and clears the latch bit, without which put_char would write into the divisor.
  outb(com1 + 3, 0x03);
  outb(com1 + 2, 0xc7);
  outb(com1 + 4, 0x03);
  put_char('\n');  // the firmware may have left a line unfinished
}

void put(const char* text) {
  for (; *text; ++text) put_char(*text);
}

void put_hex(std::uint64_t value) {
  put("0x");
  // Skips leading zero digits but stops at shift 0, so 0 prints as 0x0 and 0x9f000 starts at shift
  // 16.
  int shift = 60;
  while (shift > 0 && ((value >> shift) & 0xf) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) put_char("0123456789abcdef"[(value >> shift) & 0xf]);
}

void put_decimal(std::uint32_t value) {
  // Ten digits hold the largest 32-bit value, 4294967295; they are stored lowest first and printed
  // backwards.
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) put_char(digits[--n]);
}

void line(const char* text) {
  put("loader: ");
  put(text);
  put("\n");
}

void fatal(const char* text, const char* detail) {
  put("loader: error: ");
  put(text);
  if (detail) put(detail);
  put("\n");
  exit_qemu(exit_loader_error);
}

}  // namespace console
