// A fake VGA text screen: cells of (character, attribute) between guard bytes
// that must stay untouched, and the CRT controller's index/data ports with the
// registers written through them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fake {

struct text_screen {
  static constexpr std::size_t guard_bytes = 256;
  static constexpr std::uint8_t guard_value = 0xa5;
  static constexpr std::uint8_t blank_attribute = 0x07;

  // A screen of blanks with attribute 0x07; CRT index port crt_port, data
  // port crt_port + 1.
  text_screen(int cols, int rows, std::uint16_t crt_port = 0x3d4);

  // Puts the CRT ports on the fake CPU's port bus in front of what is already
  // there. Call after fake::reset_cpu().
  void attach();

  std::uint8_t* cells() { return memory.data() + guard_bytes; }
  char char_at(int col, int row) const { return static_cast<char>(memory[guard_bytes + 2 * cell(col, row)]); }
  std::uint8_t attribute_at(int col, int row) const { return memory[guard_bytes + 2 * cell(col, row) + 1]; }
  // The characters of one row.
  std::string row_text(int row) const;
  // Every character set to c (attributes left alone).
  void fill(char c);
  bool guards_intact() const;
  // The cursor position held in CRT registers 14 (high) and 15 (low).
  unsigned cursor_position() const { return unsigned{crt_registers[14]} << 8 | crt_registers[15]; }

  int cols, rows;
  std::uint16_t crt_port;
  std::vector<std::uint8_t> memory;  // guard, cells, guard
  std::uint8_t crt_index = 0;
  std::uint8_t crt_registers[256] = {};
  std::vector<std::pair<std::uint16_t, std::uint8_t>> crt_writes;  // (port, value) in order

 private:
  std::size_t cell(int col, int row) const { return static_cast<std::size_t>(row) * cols + col; }
};

}  // namespace fake
