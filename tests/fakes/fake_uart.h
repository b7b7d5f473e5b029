// A fake 16550 UART on the fake CPU's port bus: register file, divisor latch,
// the bytes transmitted, every register write in order, and a mode in which
// the transmitter never reports ready.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fake {

struct uart {
  // Register offsets from the base port.
  static constexpr std::uint16_t data = 0, interrupts = 1, fifo = 2, line_control = 3, modem_control = 4,
                                 line_status = 5, modem_status = 6, scratch = 7;
  static constexpr std::uint8_t divisor_latch = 0x80;
  static constexpr std::uint8_t transmit_empty = 0x60;  // holding register and shift register empty

  explicit uart(std::uint16_t base = 0x3f8) : base(base) {}

  // Puts the UART on the fake CPU's port bus in front of what is already
  // there (other ports go on to the earlier handlers). Call after
  // fake::reset_cpu(); a later reset_cpu() takes it off again.
  void attach();

  bool owns(std::uint16_t port) const { return port >= base && port < base + 8; }
  std::uint8_t read(std::uint16_t port);
  void write(std::uint16_t port, std::uint8_t value);

  std::uint16_t base;
  bool never_ready = false;  // the line status never shows an empty transmitter

  std::uint8_t interrupt_enable = 0, fifo_control = 0, line = 0, modem = 0, scratch_byte = 0;
  std::uint16_t divisor = 0;

  std::string transmitted;                                    // bytes written to the data register
  std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;  // (offset, value) of every write
  unsigned status_reads = 0;                                  // reads of the line status register
};

}  // namespace fake
