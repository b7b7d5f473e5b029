// The bounded printf-style formatter: conversions c, s, d, i, u, o, x, X, p
// and %%, flags "-+ #0", width, precision, the length modifiers h, hh, l, ll,
// and UTF-16 strings and units through %ls and %lc.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Stores byte i of the output only when i < size and NUL-terminates it at
// min(count, size - 1) when size > 0; returns the length the whole output has
// (at most INT32_MAX). A conversion it does not know ends the output there.
int format_bounded(char* buffer, std::size_t size, const char* format, va_list args);
int format_to_buffer(char* buffer, std::size_t size, const char* format, ...);

// A width or precision field at *cursor: decimal digits (saturating at
// INT32_MAX) or '*' (the next int argument); 0 with the cursor unchanged when
// there is neither.
int parse_width_field(const char** cursor, va_list* args);

// Writes the four decimal digits of value % 10000 into the four bytes before
// end and returns value / 10000 (exact for values below 1,128,869,999).
std::uint32_t emit_digit_block(char* end, std::uint32_t value);
// Writes value (below 10000) as exactly four decimal digits before end.
void emit_four_digits(char* end, std::uint32_t value);
