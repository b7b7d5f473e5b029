// Serial console set-up: the UART programming and the choice of port and
// rate from the "earlyprintk" and "console" options.
#pragma once

#include <cstdint>

// Base ports of ttyS0 and ttyS1.
inline constexpr std::uint32_t ttys_port_table[2] = {0x3f8, 0x2f8};

// Programs the 16550 at port for 8N1 at baud (0 counts as 9600) and makes it
// the console port.
void serial_port_setup(std::int32_t port, std::int32_t baud);

// Picks the console UART from the command line, if it names one, and sets it up.
void serial_console_from_cmdline();
