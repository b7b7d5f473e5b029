// The main routine of the legacy roads.
#pragma once

#include <cstdint>

#include "boot/image/boot_param_page.h"

// Prepares the page and the early console, chooses and checks the kernel's
// addresses, unpacks it and returns its absolute entry address. Every failure
// halts with a message. Called once by relocated_entry.
extern "C" std::uint64_t boot_unpack_main(boot_param_page* page, std::uint64_t output);

// The memory the kernel needs from its output address: the unpacked image or
// the kernel's own extent, whichever is larger, in 2 MiB units.
constexpr std::uint64_t kernel_needed_size(std::uint64_t unpacked_size, std::uint64_t kernel_min_area) {
  const std::uint64_t larger = unpacked_size > kernel_min_area ? unpacked_size : kernel_min_area;
  return (larger + 0x1fffff) & ~std::uint64_t{0x1fffff};
}
