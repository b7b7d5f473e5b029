// Serial console set-up: a table of command lines (given through a boot
// parameter page) against two fake UARTs at 0x3f8 and 0x2f8, checking the
// chosen port and every register write in order.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "boot/image/boot_param_page.h"
#include "boot/lib/console.h"
#include "boot/lib/serial.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/fakes/fake_uart.h"

namespace {

using register_writes = std::vector<std::pair<std::uint16_t, std::uint8_t>>;

// What serial_port_setup writes for a divisor, the line control reading 3.
register_writes programming(std::uint16_t divisor) {
  // Bit 7 of line control is the divisor latch: 0x83 is 0x03 with it set, and while it is set the
  // data and interrupts offsets take the divisor's low and high byte. Divisor 12 therefore gives
  // 12 then 0 between the 0x83 and the closing 0x03, which turns the latch off again.
  return {{fake::uart::line_control, 0x03}, {fake::uart::interrupts, 0},    {fake::uart::fifo, 0},
          {fake::uart::modem_control, 0x03}, {fake::uart::line_control, 0x83},
          {fake::uart::data, static_cast<std::uint8_t>(divisor & 0xff)},
          {fake::uart::interrupts, static_cast<std::uint8_t>(divisor >> 8)}, {fake::uart::line_control, 0x03}};
}

// The read-back of the running rate (line control 3 before), then the programming.
register_writes read_back_then_programming(std::uint16_t divisor) {
  // Only writes are recorded, so the two divisor reads between latch on and latch off leave no
  // trace here.
  register_writes w = {{fake::uart::line_control, 0x83}, {fake::uart::line_control, 0x03}};
  const register_writes p = programming(divisor);
  w.insert(w.end(), p.begin(), p.end());
  return w;
}

// One row of the table. Members with defaults come last, so most rows can stop after the writes.
struct serial_case {
  std::string name;
  std::string cmdline;
  // With 0 the test expects serial_console_port to keep the value it had before the call.
  std::int32_t port;                         // expected console port; 0 = none
  register_writes writes;                    // to the UART at that port; none elsewhere
  // An empty optional leaves the fake as constructed, while 0 is a real case: a running divisor of
  // 0 must end in divisor 12. The value is loaded into the UART at 0x2f8 only, so a row that uses
  // it has to name that port.
  std::optional<std::uint16_t> running_divisor = {};  // the UART is already running with it
  std::int32_t console_port_before = 0;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// serial_case.
void PrintTo(const serial_case& c, std::ostream* os) { *os << c.name; }

// The divisor is 115200 / rate: 9600 gives 12, 19200 (0x4b00) gives 6, 38400 gives 3 and 57600
// gives 2. Rows with a missing, zero or unreadable rate expect 12, except where a console= option
// without a rate takes over a running nonzero divisor.
const serial_case serial_cases[] = {
    {"serial_alone", "earlyprintk=serial", 0x3f8, programming(12)},
    {"serial_ttys1_with_rate", "earlyprintk=serial,ttyS1,115200", 0x2f8, programming(1)},
    {"serial_ttys1_without_rate", "earlyprintk=serial,ttyS1", 0x2f8, programming(12)},
    {"serial_ttys_without_digit", "earlyprintk=serial,ttyS", 0x3f8, programming(12)},
    {"ttys0_alone", "earlyprintk=ttyS0", 0x3f8, programming(12)},
    {"comma_ttys1", "earlyprintk=,ttyS1", 0x2f8, programming(12)},
    {"ttys_digit_other_than_1", "earlyprintk=ttyS2,19200", 0x3f8, programming(6)},
    {"ttys1_hexadecimal_rate", "earlyprintk=ttyS1,0x4b00", 0x2f8, programming(6)},
    {"serial_port_and_rate", "earlyprintk=serial,0x2f8,115200", 0x2f8, programming(1)},
    {"serial_port_without_rate", "earlyprintk=serial,0x2f8", 0x2f8, programming(12)},
    {"serial_rate_only", "earlyprintk=serial,115200", 0x3f8, programming(1)},
    {"serial_port_zero", "earlyprintk=serial,0x0", 0x3f8, programming(12)},
    {"serial_rate_zero", "earlyprintk=serial,0", 0x3f8, programming(12)},
    {"serial_rate_not_a_number", "earlyprintk=serial,fast", 0x3f8, programming(12)},
    {"last_earlyprintk_counts", "earlyprintk=serial,ttyS1 earlyprintk=serial,38400", 0x3f8, programming(3)},
    {"vga_falls_through_to_console", "earlyprintk=vga console=uart8250,io,0x3f8,115200", 0x3f8, programming(1)},
    {"earlyprintk_wins_over_console", "console=uart,io,0x3f8,9600 earlyprintk=serial,ttyS1,115200", 0x2f8,
     programming(1)},
    {"console_uart8250", "console=uart8250,io,0x2f8,57600", 0x2f8, programming(2)},
    {"console_decimal_port", "console=uart,io,1016,115200", 0x3f8, programming(1)},
    {"console_rate_read_back_divisor_1", "console=uart,io,0x2f8", 0x2f8, read_back_then_programming(1), 1},
    {"console_rate_read_back_divisor_12", "console=uart,io,0x2f8", 0x2f8, read_back_then_programming(12), 12},
    {"console_rate_read_back_divisor_0", "console=uart,io,0x2f8", 0x2f8, read_back_then_programming(12), 0},
    {"console_rate_zero", "console=uart,io,0x2f8,0", 0x2f8, programming(12)},
    {"console_rate_not_a_number", "console=uart,io,0x2f8,fast", 0x2f8, programming(12)},
    {"console_not_a_uart", "console=ttyS0,115200", 0, {}},
    {"console_port_zero", "console=uart,io,0,115200", 0, {}},
    {"console_without_io", "console=uart8250,mmio,0x3f8", 0, {}},
    {"earlyprintk_vga_only", "earlyprintk=vga", 0, {}},
    {"empty_earlyprintk_value", "earlyprintk= console=uart,io,0x3f8,115200", 0x3f8, programming(1)},
    {"console_not_read_when_a_port_is_set", "console=uart,io,0x3f8,115200", 0x2f8, {}, {}, 0x2f8},
    {"no_options", "quiet nokaslr", 0, {}},
};

class serial_setup : public testing::TestWithParam<serial_case> {
 protected:
  // Both UARTs are attached for every row, so that a write to the port that was not chosen is
  // caught as well.
  void SetUp() override {
    fake::reset_cpu();
    console_reset_for_tests();
    port_io_hooks.in_byte = port_in_byte;
    port_io_hooks.out_byte = port_out_byte;
    port_io_hooks.out_word = port_out_word;
    com1.attach();
    com2.attach();
  }
  // boot_param_ref points into this fixture, which is destroyed after each test, so it must not
  // keep the address.
  void TearDown() override {
    fake::reset_cpu();
    console_reset_for_tests();
    boot_param_ref = nullptr;
  }

  // The page's command line points to text (a host pointer is the physical address).
  void use_cmdline(const std::string& text) {
    // The page holds only an address, so the text is copied into a member that lives as long as
    // the fixture. Clearing the page has to come before the address is set, or it would wipe it.
    cmdline = text;
    page = {};
    const auto address = reinterpret_cast<std::uintptr_t>(cmdline.c_str());
    set_page_cmdline_address(page, address);
    boot_param_ref = &page;
  }

  fake::uart com1{0x3f8}, com2{0x2f8};
  boot_param_page page{};
  std::string cmdline;
};

TEST_P(serial_setup, picks_the_port_and_programs_it) {
  const serial_case& c = GetParam();
  use_cmdline(c.cmdline);
  // Set before the call, because a port that is already chosen must keep console= from being read.
  serial_console_port = c.console_port_before;
  // Line control 3 is the value that read_back_then_programming expects to see restored after the
  // latch is turned off.
  if (c.running_divisor) {
    com2.line = 0x03;
    com2.divisor = *c.running_divisor;
  }

  serial_console_from_cmdline();

  // A row with port 0 expects no change, and both UARTs must then have an empty write list.
  EXPECT_EQ(serial_console_port, c.port ? c.port : c.console_port_before);
  EXPECT_EQ(com1.writes, c.port == 0x3f8 ? c.writes : register_writes{});
  EXPECT_EQ(com2.writes, c.port == 0x2f8 ? c.writes : register_writes{});
  // The row whose port was set beforehand expects no programming, so its registers have no state
  // to check.
  if (c.port && !c.writes.empty()) {
    fake::uart& chosen = c.port == 0x3f8 ? com1 : com2;
    EXPECT_EQ(chosen.line, 0x03);  // 8N1, divisor latch off
    EXPECT_EQ(chosen.modem, 0x03);
    // The divisor's low byte goes through the data register, so a character here would mean it was
    // written with the latch off.
    EXPECT_TRUE(chosen.transmitted.empty());
  }
}

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(serial, serial_setup, testing::ValuesIn(serial_cases),
                         [](const testing::TestParamInfo<serial_case>& info) { return info.param.name; });

// Calls serial_port_setup directly, without a command line: the set-up alone must make 0x2f8 the
// port that console_put_string writes to. Rate 115200 gives divisor 1, and the newline goes out as
// carriage return and line feed.
TEST(serial_console, messages_reach_the_chosen_uart) {
  fake::reset_cpu();
  console_reset_for_tests();
  port_io_hooks.in_byte = port_in_byte;
  port_io_hooks.out_byte = port_out_byte;
  fake::uart com2{0x2f8};
  com2.attach();
  serial_port_setup(0x2f8, 115200);
  console_put_string("hi\n");
  EXPECT_EQ(com2.divisor, 1);
  EXPECT_EQ(com2.transmitted, "hi\r\n");
  // There is no fixture to clean up here. The checks above are EXPECT, not ASSERT, so a failed one
  // still reaches these resets.
  fake::reset_cpu();
  console_reset_for_tests();
}

}  // namespace
