// The fake VGA text screen (see fake_screen.h).
#include "tests/fakes/fake_screen.h"

#include "tests/fakes/fake_cpu.h"

namespace fake {

// Models a text screen as one buffer of two-byte cells between two guards, plus a register file
// behind a CRT index/data port pair. The port handlers touch only the registers and the write log,
// not the cells, so cursor state and screen contents are checked separately.
text_screen::text_screen(int cols, int rows, std::uint16_t crt_port)
    : cols(cols), rows(rows), crt_port(crt_port),
      memory(2 * guard_bytes + 2 * static_cast<std::size_t>(cols) * rows, guard_value) {
  for (std::size_t i = 0; i < static_cast<std::size_t>(cols) * rows; ++i) {
    cells()[2 * i] = ' ';
    cells()[2 * i + 1] = blank_attribute;
  }
}

// The handlers capture this, so the screen must stay at its address while they are installed.
void text_screen::attach() {
  auto& state = cpu();
  auto earlier_in = state.on_in8;
  auto earlier_out = state.on_out8;
  state.on_in8 = [this, earlier_in](std::uint16_t port) -> std::uint8_t {
    if (port == crt_port) return crt_index;
    if (port == crt_port + 1) return crt_registers[crt_index];
    return earlier_in ? earlier_in(port) : 0xff;
  };
  state.on_out8 = [this, earlier_out](std::uint16_t port, std::uint8_t value) {
    if (port == crt_port || port == crt_port + 1) {
      crt_writes.emplace_back(port, value);
      if (port == crt_port)
        crt_index = value;
      else
        crt_registers[crt_index] = value;
    } else if (earlier_out) {
      earlier_out(port, value);
    }
  };
}

std::string text_screen::row_text(int row) const {
  std::string text;
  for (int col = 0; col < cols; ++col) text.push_back(char_at(col, row));
  return text;
}

void text_screen::fill(char c) {
  for (std::size_t i = 0; i < static_cast<std::size_t>(cols) * rows; ++i) cells()[2 * i] = static_cast<std::uint8_t>(c);
}

bool text_screen::guards_intact() const {
  const std::size_t screen_bytes = 2 * static_cast<std::size_t>(cols) * rows;
  // For 80 by 25 cells the second guard starts at byte 256 + 4000 = 4256; a stray write beyond
  // either guard goes unnoticed here.
  for (std::size_t i = 0; i < guard_bytes; ++i)
    if (memory[i] != guard_value || memory[guard_bytes + screen_bytes + i] != guard_value) return false;
  return true;
}

}  // namespace fake
