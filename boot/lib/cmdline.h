// The kernel command line: character classes, number and size parsers, option
// search in the raw line, and in-place argument splitting of a private copy.
#pragma once

#include <cstdint>

// Class bits of char_class_table (ISO 8859-1).
inline constexpr std::uint8_t char_class_upper = 0x01;
inline constexpr std::uint8_t char_class_lower = 0x02;
inline constexpr std::uint8_t char_class_digit = 0x04;
inline constexpr std::uint8_t char_class_control = 0x08;
inline constexpr std::uint8_t char_class_punct = 0x10;
inline constexpr std::uint8_t char_class_space = 0x20;
inline constexpr std::uint8_t char_class_hex_letter = 0x40;
inline constexpr std::uint8_t char_class_hard_space = 0x80;

// One entry of class bits per byte value; char_class_table[c] takes a byte of
// either signedness.
struct char_class_map {
  std::uint8_t bits[256];
  constexpr std::uint8_t operator[](unsigned char c) const { return bits[c]; }
};
static_assert(sizeof(char_class_map) == 256);

extern const char_class_map char_class_table;

// Status codes of parse_unsigned_strict.
inline constexpr int cmdline_invalid = -22;
inline constexpr int cmdline_out_of_range = -34;

// Digits '0'-'9', 'a'-'f', 'A'-'F'; no white space, no sign. Base 0 picks 16
// for "0x" followed by a hexadecimal digit, 8 for a leading "0", else 10; base
// 16 skips a leading "0x". The value wraps modulo 2^64. *end (when end is not
// null) receives the first byte not consumed.
std::uint64_t parse_unsigned_number(const char* text, const char** end, unsigned base);
// A leading '-' negates the rest.
std::int64_t parse_signed_number(const char* text, const char** end, unsigned base);
// The whole text must be one number (an optional '+', the digits, one optional
// '\n'). 0 and *result set, cmdline_invalid or cmdline_out_of_range (result
// untouched). Bases above 16 are refused as invalid.
int parse_unsigned_strict(const char* text, unsigned base, std::uint64_t* result);
// Leading decimal digits modulo 2^32; 0 without a digit.
std::uint32_t parse_decimal_prefix(const char* text);

// Searches of the raw line; a word ends at any byte up to 0x20, and nothing
// from (line rounded down to 16) + 0x10000 on is read.
//
// The length of the value of the last word option=value, or -1 (none, or a
// null line). Copies at most size - 1 bytes of it and a NUL when size > 0.
int find_option_value(const char* line, const char* option, char* buffer, int size);
// The 1-based position of the first word equal to option; 0 when there is
// none, -1 for a null line.
int find_option_word(const char* line, const char* option);

// The command line of the page that boot_param_ref designates.
std::uint64_t boot_cmdline_address();
int boot_find_option_value(const char* option, char* buffer, int size);
int boot_find_option_word(const char* option);

// The first byte that is not white space.
char* skip_whitespace(char* text);
// Cuts the argument at text in place into *name and *value (null without '=')
// honouring double quotes; returns where the next argument starts. text must
// not start with white space.
char* split_next_argument(char* text, char** name, char** value);
// Whether one element of the comma-separated list equals word.
bool option_list_contains(const char* list, const char* word);
// A base-0 number with one optional suffix K, M, G, T, P or E (either case).
std::uint64_t parse_size_suffix(const char* text, const char** end);

// Codes of parse_int_item: what follows the number.
inline constexpr int int_item_none = 0;
inline constexpr int int_item_last = 1;
inline constexpr int int_item_comma = 2;
inline constexpr int int_item_range = 3;

// One integer (optional '-', base 0, truncated to 32 bits) at *cursor.
int parse_int_item(const char** cursor, std::int32_t* value);
// Comma-separated integers and ranges a-b into values[1..count-1]; values[0]
// receives how many were stored (count 0: only count them, up to INT32_MAX).
// Returns where parsing stopped.
const char* parse_int_list(const char* text, int count, std::int32_t* values);
