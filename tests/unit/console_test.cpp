// The early console against a fake 16550 and a fake text screen: serial line
// ends, screen writing, wrapping and scrolling within the guard bytes, the
// CRT cursor registers, the bounded transmitter poll, numbers, and the exact
// text of warnings and halts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "boot/image/boot_param_page.h"
#include "boot/lib/console.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/fakes/fake_screen.h"
#include "tests/fakes/fake_uart.h"

namespace {

// The console reaches ports through this table, which is zero after a reset. Tests need it filled
// before anything is printed to a serial port or screen.
void install_default_hooks() {
  port_io_hooks.in_byte = port_in_byte;
  port_io_hooks.out_byte = port_out_byte;
  port_io_hooks.out_word = port_out_word;
}

// Each test starts with a cleared console, a zeroed boot page and an attached UART, but with no
// output chosen: use_serial and use_screen turn on one device each, and a test may use both.
class console : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset_cpu();
    console_reset_for_tests();
    page = {};
    boot_param_ref = &page;
    install_default_hooks();
    uart.attach();
  }
  void TearDown() override {
    fake::reset_cpu();
    console_reset_for_tests();
    // The page is a member of the fixture, so the global must not keep pointing at it once the
    // test is over.
    boot_param_ref = nullptr;
  }

  void use_serial() { serial_console_port = uart.base; }
  // video_memory points into the screen's own cells, so the screen has to live as long as the test
  // prints. Size and port are copied, which lets a test change them afterwards.
  void use_screen(fake::text_screen& screen) {
    screen.attach();
    video_memory = screen.cells();
    video_port = screen.crt_port;
    screen_cols = screen.cols;
    screen_lines = screen.rows;
  }

  fake::uart uart{0x3f8};
  boot_param_page page{};
};

TEST_F(console, serial_sends_carriage_return_before_each_line_feed) {
  use_serial();
  console_put_string("ab\n\nc");
  EXPECT_EQ(uart.transmitted, "ab\r\n\r\nc");
  // Five characters plus two added carriage returns make seven bytes.
  EXPECT_EQ(uart.status_reads, 7u);  // one poll per byte: the UART is ready at once
  EXPECT_EQ(fake::cpu().pauses, 0u);
}

// Each byte is polled for at most 0xffff times, 65535 reads with 65534 pauses between them, and is
// then sent regardless. A dead UART therefore slows the output but cannot hang it.
TEST_F(console, never_ready_uart_costs_a_bounded_poll_and_still_gets_the_byte) {
  use_serial();
  uart.never_ready = true;
  console_put_string("ok");
  EXPECT_EQ(uart.transmitted, "ok");
  EXPECT_EQ(uart.status_reads, 2u * 0xffff);
  EXPECT_EQ(fake::cpu().pauses, 2u * 0xfffe);  // a pause between two polls
}

TEST_F(console, no_serial_port_and_zero_screen_columns_stay_silent) {
  fake::text_screen screen(80, 25);
  use_screen(screen);
  // Zero columns mean no screen, although the video memory and port are still set. The cursor in
  // the page must then stay where it was, as checked at the end.
  screen_cols = 0;
  page.screen.cursor_column = 3;
  page.screen.cursor_row = 4;
  console_put_string("hidden\n");
  EXPECT_TRUE(uart.writes.empty());
  EXPECT_EQ(uart.status_reads, 0u);
  EXPECT_TRUE(screen.crt_writes.empty());
  for (int row = 0; row < 25; ++row) EXPECT_EQ(screen.row_text(row), std::string(80, ' '));
  EXPECT_EQ(page.screen.cursor_column, 3);
  EXPECT_EQ(page.screen.cursor_row, 4);
}

// One print on a small screen. The cursor is given and expected as column first, then row, and
// after lists the full screen, blank rows included.
struct screen_case {
  std::string name;
  int cols, rows;
  std::uint16_t crt_port;
  std::vector<std::string> before;  // rows before (missing rows blank)
  int column, row;                  // cursor in the page
  std::string text;
  std::vector<std::string> after;   // every row afterwards
  int end_column, end_row;
};

// GoogleTest finds this overload by argument type and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const screen_case& c, std::ostream* os) { *os << c.name; }

// The single-line case traces the scroll best: x lands in the last column and scrolls its own row
// away, then y and z start the blank row, leaving "yz " with the cursor at column 2. A cursor
// outside the screen is not clamped to the nearest cell but moved to column 0 of the last line.
const screen_case screen_cases[] = {
    {"line_feed_moves_to_the_next_line", 6, 3, 0x3d4, {}, 0, 0, "ab\ncd",
     {"ab    ", "cd    ", "      "}, 2, 1},
    {"full_line_wraps", 4, 3, 0x3d4, {}, 1, 0, "abcdef",
     {" abc", "def ", "    "}, 3, 1},
    {"line_feed_on_the_last_line_scrolls", 4, 3, 0x3d4, {"1111", "2222", "3333"}, 2, 2, "x\ny",
     {"2222", "33x3", "y   "}, 1, 2},
    {"last_cell_stores_then_scrolls", 4, 3, 0x3d4, {"1111", "2222", "3333"}, 3, 2, "x",
     {"2222", "333x", "    "}, 0, 2},
    {"monochrome_controller_port", 6, 3, 0x3b4, {}, 0, 1, "m", {"      ", "m     ", "      "}, 1, 1},
    {"empty_text_still_programs_the_cursor", 6, 3, 0x3d4, {}, 4, 1, "", {"      ", "      ", "      "}, 4, 1},
    {"cursor_column_off_the_screen_starts_the_last_line", 6, 3, 0x3d4, {}, 200, 0, "ab",
     {"      ", "      ", "ab    "}, 2, 2},
    {"cursor_row_off_the_screen_starts_the_last_line", 6, 3, 0x3d4, {"aaaaaa", "bbbbbb", "cccccc"}, 1, 3, "\nz",
     {"bbbbbb", "cccccc", "z     "}, 1, 2},
    {"single_line_screen_scrolls_into_itself", 3, 1, 0x3d4, {"abc"}, 2, 0, "xyz",
     {"yz "}, 2, 0},
};

class console_screen : public console, public testing::WithParamInterface<screen_case> {};

TEST_P(console_screen, writes_characters_moves_the_cursor_and_stays_on_the_screen) {
  const screen_case& c = GetParam();
  fake::text_screen screen(c.cols, c.rows, c.crt_port);
  // A cell is two bytes, character first and attribute second. Only the characters are written
  // here, so the attributes stay as the fake screen set them.
  for (std::size_t r = 0; r < c.before.size(); ++r)
    for (int col = 0; col < c.cols; ++col)
      screen.cells()[2 * (r * c.cols + col)] = static_cast<std::uint8_t>(c.before[r][col]);
  use_screen(screen);
  page.screen.cursor_column = static_cast<std::uint8_t>(c.column);
  page.screen.cursor_row = static_cast<std::uint8_t>(c.row);

  console_put_string(c.text.c_str());

  for (int r = 0; r < c.rows; ++r) {
    EXPECT_EQ(screen.row_text(r), c.after[r]) << "row " << r;
    // Cells that were written, moved or cleared by a scroll must carry the same attribute as
    // untouched ones.
    for (int col = 0; col < c.cols; ++col) EXPECT_EQ(screen.attribute_at(col, r), fake::text_screen::blank_attribute);
  }
  EXPECT_TRUE(screen.guards_intact());
  EXPECT_EQ(page.screen.cursor_column, c.end_column);
  EXPECT_EQ(page.screen.cursor_row, c.end_row);
  const unsigned position = static_cast<unsigned>(c.end_row * c.cols + c.end_column);
  // The cell number goes out in two halves, high byte to register 14 and low byte to register 15,
  // each chosen through the port and written at port + 1. Comparing the full list also proves that
  // the cursor is programmed once per string, not once per character.
  const std::vector<std::pair<std::uint16_t, std::uint8_t>> crt = {
      {c.crt_port, 14}, {c.crt_port + 1, position >> 8}, {c.crt_port, 15}, {c.crt_port + 1, position & 0xff}};
  EXPECT_EQ(screen.crt_writes, crt);
  EXPECT_TRUE(uart.writes.empty());
}

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(console, console_screen, testing::ValuesIn(screen_cases),
                         [](const testing::TestParamInfo<screen_case>& info) { return info.param.name; });

// These small screens never need the high cursor byte, but 1920, row 24 times 80 columns, is 0x780
// and does. Z is stored in the last cell first and then moves up to row 23 with the scroll.
TEST_F(console, last_cell_of_an_80_by_25_screen_scrolls_to_position_1920) {
  fake::text_screen screen(80, 25);
  use_screen(screen);
  use_serial();
  page.screen.cursor_column = 79;
  page.screen.cursor_row = 24;
  console_put_string("Z");
  EXPECT_EQ(screen.char_at(79, 23), 'Z');
  EXPECT_EQ(screen.row_text(24), std::string(80, ' '));
  EXPECT_EQ(page.screen.cursor_column, 0);
  EXPECT_EQ(page.screen.cursor_row, 24);
  EXPECT_EQ(screen.cursor_position(), 1920u);
  EXPECT_TRUE(screen.guards_intact());
  EXPECT_EQ(uart.transmitted, "Z");
}

TEST_F(console, long_text_fills_and_scrolls_the_screen_within_bounds) {
  fake::text_screen screen(80, 25);
  use_screen(screen);
  std::string text;
  for (int line = 0; line < 40; ++line)
    text += "line " + std::to_string(line) + (line % 3 ? "\n" : std::string(90, '.'));
  text += "\nend";
  console_put_string(text.c_str());
  EXPECT_TRUE(screen.guards_intact());
  EXPECT_EQ(screen.row_text(24), "end" + std::string(77, ' '));
  EXPECT_EQ(screen.row_text(23), std::string(17, '.') + std::string(63, ' '));  // the wrapped end of line 39
  EXPECT_EQ(screen.row_text(22).substr(0, 8), "line 39.");
  EXPECT_EQ(page.screen.cursor_column, 3);
  EXPECT_EQ(page.screen.cursor_row, 24);
}

struct number_case {
  std::uint64_t value;
  std::uint32_t base;
  std::int32_t min_digits;
  std::string text;
};

// The minimum width pads with zeros and never cuts a longer number. Zero still prints one digit
// when the width is 0, and a width of 100 is held to 79 digits.
TEST_F(console, numbers_in_bases_2_to_16_with_minimum_width) {
  use_serial();
  const number_case cases[] = {
      {0x1f, 16, 16, "000000000000001f"},
      {0, 10, 1, "0"},
      {0, 10, 0, "0"},
      {1234, 10, 2, "1234"},
      {255, 16, 4, "00ff"},
      {0xabcdef, 16, 1, "abcdef"},
      {5, 2, 8, "00000101"},
      {~0ull, 10, 1, "18446744073709551615"},
      {~0ull, 2, 1, std::string(64, '1')},
      {7, 8, 100, std::string(78, '0') + "7"},  // at most 79 digits
  };
  for (const number_case& c : cases) {
    uart.transmitted.clear();
    console_put_number(c.value, c.base, c.min_digits);
    EXPECT_EQ(uart.transmitted, c.text) << c.value << " base " << c.base << " min " << c.min_digits;
  }
  uart.transmitted.clear();
  console_put_hex(0x1f);
  console_put_decimal(0);
  // The hex form is padded to 16 digits and the decimal form not at all; the last 0 is the decimal
  // number.
  EXPECT_EQ(uart.transmitted, "000000000000001f0");
}

TEST_F(console, numbers_agree_with_printf) {
  use_serial();
  std::mt19937_64 random(7);
  for (int i = 0; i < 2000; ++i) {
    // The random shift gives numbers of many lengths, so the width, 0 to 23, is sometimes larger
    // and sometimes smaller than the digits need.
    const std::uint64_t value = random() >> (random() % 64);
    const int width = static_cast<int>(random() % 24);
    char expected[3][64];
    std::snprintf(expected[0], sizeof expected[0], "%0*llo", width, static_cast<unsigned long long>(value));
    std::snprintf(expected[1], sizeof expected[1], "%0*llu", width, static_cast<unsigned long long>(value));
    std::snprintf(expected[2], sizeof expected[2], "%0*llx", width, static_cast<unsigned long long>(value));
    // The order has to match the octal, decimal and hex strings built above.
    const std::uint32_t bases[3] = {8, 10, 16};
    for (int b = 0; b < 3; ++b) {
      uart.transmitted.clear();
      console_put_number(value, bases[b], width);
      ASSERT_EQ(uart.transmitted, expected[b]) << value << " base " << bases[b] << " width " << width;
    }
  }
}

// Two line feeds go out on each side of the text, and the processor is not halted, so the caller
// carries on.
TEST_F(console, warning_is_framed_by_blank_lines) {
  use_serial();
  report_warning("careful");
  EXPECT_EQ(uart.transmitted, "\r\n\r\ncareful\r\n\r\n");
  EXPECT_EQ(fake::cpu().halts, 0u);
}

TEST_F(console, halt_with_message_prints_and_stops) {
  use_serial();
  // The fake processor throws where a real one would stop, which lets the test look at the output
  // afterwards.
  EXPECT_THROW(halt_with_message("X"), fake::halted);
  EXPECT_EQ(uart.transmitted, "\r\n\r\nX\r\n\r\n -- System halted");
  EXPECT_EQ(fake::cpu().halts, 1u);
}

TEST_F(console, halt_goes_to_the_screen_too) {
  fake::text_screen screen(40, 4);
  use_screen(screen);
  EXPECT_THROW(halt_with_message("bad"), fake::halted);
  // From the top-left corner: two blank lines, the text, two line feeds.
  EXPECT_EQ(screen.row_text(0), std::string(40, ' '));
  // The message is first written on row 2. The second line feed after it is issued on row 3, the
  // last one, and moves it up to row 1.
  EXPECT_EQ(screen.row_text(1).substr(0, 3), "bad");  // scrolled up by one
  EXPECT_EQ(screen.row_text(3).substr(0, 17), " -- System halted");
  EXPECT_TRUE(screen.guards_intact());
}

TEST_F(console, halt_before_any_set_up_touches_no_port) {
  // All console state is zero, as in the file: no hook may be called.
  console_reset_for_tests();
  // These handlers report a failure if a port is touched after all, while the halt itself still
  // has to happen.
  fake::cpu().on_in8 = [](std::uint16_t port) -> std::uint8_t {
    ADD_FAILURE() << "port read " << port;
    return 0xff;
  };
  fake::cpu().on_out8 = [](std::uint16_t port, std::uint8_t) { ADD_FAILURE() << "port write " << port; };
  EXPECT_THROW(halt_with_message("early"), fake::halted);
  EXPECT_EQ(fake::cpu().halts, 1u);
}

struct format_case {
  std::string name;
  std::string text;     // formatted through "%s"
  std::string printed;  // what halt_with_message receives
};

// The text is first cut to the 1023 characters the buffer keeps, and only then is one line feed
// removed from its end. With 1022 letters, a line feed and more text, the cut makes that line feed
// the last character, so it goes; with 1023 letters before it, it is already lost to the cut.
TEST_F(console, halt_with_format_drops_one_trailing_line_feed_of_the_stored_text) {
  use_serial();
  const std::string long_text = std::string(1023, 'a') + "\n";  // 1024 characters, only the last is a line feed
  const format_case cases[] = {
      {"ten_characters", "123456789\n", "123456789"},
      {"only_one_removed", "abc\n\n", "abc\n"},
      {"no_line_feed", "abc", "abc"},
      {"empty", "", ""},
      {"just_a_line_feed", "\n", ""},
      {"truncated_before_the_line_feed", long_text, std::string(1023, 'a')},
      {"truncated_after_a_line_feed", std::string(1022, 'a') + "\n" + std::string(1000, 'b'), std::string(1022, 'a')},
  };
  for (const format_case& c : cases) {
    SCOPED_TRACE(c.name);
    uart.transmitted.clear();
    EXPECT_THROW(halt_with_format("%s", c.text.c_str()), fake::halted);
    EXPECT_STREQ(format_error_buffer, c.printed.c_str());
    std::string serial;
    // Repeats the serial port's rule of a carriage return before each line feed, needed for the
    // case that keeps one of its two.
    for (char ch : c.printed) serial += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    EXPECT_EQ(uart.transmitted, "\r\n\r\n" + serial + "\r\n\r\n -- System halted");
  }
}

TEST_F(console, halt_with_format_formats_its_arguments) {
  use_serial();
  EXPECT_THROW(halt_with_format("bad %s at %#x: %d\n", "segment", 0x2000u, -3), fake::halted);
  EXPECT_EQ(uart.transmitted, "\r\n\r\nbad segment at 0x2000: -3\r\n\r\n -- System halted");
}

// Calls the port functions directly instead of through the hook table. They take the value first
// and the port second, the reverse of the fake's handler, so swapped arguments would show up here.
TEST_F(console, default_hooks_are_the_processor_port_operations) {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> words;
  fake::cpu().on_out16 = [&](std::uint16_t port, std::uint16_t value) { words.emplace_back(port, value); };
  port_out_word(0x1234, 0x604);
  port_out_byte(0x41, 0x3f8);
  EXPECT_EQ(words, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{0x604, 0x1234}}));
  EXPECT_EQ(uart.transmitted, "A");
  EXPECT_EQ(port_in_byte(0x3f8 + 5), fake::uart::transmit_empty);
}

}  // namespace
