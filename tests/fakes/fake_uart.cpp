// The fake 16550 UART (see fake_uart.h).
#include "tests/fakes/fake_uart.h"

#include "tests/fakes/fake_cpu.h"

namespace fake {

// Emulates a serial port's registers on the fake CPU's port bus. Accesses inside the eight-port
// window reach read and write, which share the line control byte: its top bit turns offsets 0 and
// 1 into the two halves of the divisor. The handlers capture this, so the object must stay in
// place while they are installed.
void uart::attach() {
  auto& state = cpu();
  auto earlier_in = state.on_in8;
  auto earlier_out = state.on_out8;
  state.on_in8 = [this, earlier_in](std::uint16_t port) -> std::uint8_t {
    if (owns(port)) return read(port);
    return earlier_in ? earlier_in(port) : 0xff;
  };
  state.on_out8 = [this, earlier_out](std::uint16_t port, std::uint8_t value) {
    if (owns(port))
      write(port, value);
    else if (earlier_out)
      earlier_out(port, value);
  };
}

std::uint8_t uart::read(std::uint16_t port) {
  const bool latch = line & divisor_latch;
  switch (port - base) {
    case data: return latch ? static_cast<std::uint8_t>(divisor & 0xff) : 0;
    case interrupts: return latch ? static_cast<std::uint8_t>(divisor >> 8) : interrupt_enable;
    case fifo: return 0x01;  // no interrupt pending
    case line_control: return line;
    case modem_control: return modem;
    case line_status: ++status_reads; return never_ready ? 0 : transmit_empty;
    case modem_status: return 0;
    default: return scratch_byte;
  }
}

void uart::write(std::uint16_t port, std::uint8_t value) {
  const std::uint16_t offset = static_cast<std::uint16_t>(port - base);
  // Logged before decoding, so writes to the read-only status offsets are recorded too.
  writes.emplace_back(offset, value);
  // With line at 0x80, writing 0x01 to offset 0 and 0x00 to offset 1 gives divisor 1; once line is
  // 0x03, offset 0 transmits instead.
  const bool latch = line & divisor_latch;
  switch (offset) {
    case data:
      if (latch)
        divisor = static_cast<std::uint16_t>((divisor & 0xff00) | value);
      else
        transmitted.push_back(static_cast<char>(value));
      break;
    case interrupts:
      if (latch)
        divisor = static_cast<std::uint16_t>((divisor & 0x00ff) | value << 8);
      else
        interrupt_enable = value;
      break;
    case fifo: fifo_control = value; break;
    case line_control: line = value; break;
    case modem_control: modem = value; break;
    case scratch: scratch_byte = value; break;
    default: break;  // status registers are read-only
  }
}

}  // namespace fake
