// The boot entropy word: one 64-bit value for address randomisation, mixed
// from the build version text, the boot parameter page and whatever the
// processor or the timer offers (RDRAND, the time-stamp counter, the i8254).
#pragma once

#include <cstdint>

// Read-back attempts on the i8254 before its counter is taken as absent; a
// machine without the timer reads 0xff (null count) for ever.
inline constexpr unsigned pit_readback_attempts = 1000;

// RDRAND attempts before that source is dropped.
inline constexpr unsigned rdrand_attempts = 10;

// A fresh value on every call; purpose names the caller ("Physical",
// "Virtual", "EFI") and does not change the value. Reads the page at
// boot_param_ref.
std::uint64_t random_boot_word(const char* purpose);
