// The UEFI stub's levelled messages: the level prefix of a format text, the
// log level that filters them, the bounded message buffer with its "EFI stub: "
// prefix, and the console's UTF-8 to UTF-16 conversion with CR before LF. The
// firmware console itself sits behind stub_console, which the stub's entry
// fills at run time (host tests put their own sink there).
#pragma once

#include <cstdint>

// A levelled format starts with SOH and one level digit; the text then starts
// with the word of its level ("ERROR: ", "WARNING: ", none, "DEBUG: ").
#define STUB_LOG_SOH "\001"
#define STUB_LOG_ERROR STUB_LOG_SOH "3"
#define STUB_LOG_WARNING STUB_LOG_SOH "4"
#define STUB_LOG_INFO STUB_LOG_SOH "6"
#define STUB_LOG_DEBUG STUB_LOG_SOH "7"

// The level of a format without a level digit: always printed.
inline constexpr int LOG_LEVEL_NONE = -1;
// Bytes of the message buffer, NUL included.
inline constexpr int STUB_LOG_BUFFER = 256;

inline constexpr std::int32_t stub_log_level_default = 7;
inline constexpr std::int32_t stub_log_level_quiet = 3;
inline constexpr std::int32_t stub_log_level_debug = 10;

// Messages of a level at or above this one are not printed. 7 at load; the
// stub's option parse sets 3 ("quiet") or 10 (the "efi" list element "debug").
extern std::int32_t stub_log_level;

// Where the console's UTF-16 text goes: the firmware's ConOut OutputString,
// natively or through the 32-bit gate. Null until the stub's entry sets it;
// text written then is dropped. Zero in the file, in initialised data.
struct stub_console_hooks {
  std::uint64_t (*output_string)(const char16_t* text);
};
extern stub_console_hooks stub_console;

// Filters by level, prints "EFI stub: " before a levelled message and the
// text formatted into STUB_LOG_BUFFER bytes. 0 when filtered out, -1 when the
// text did not fit (it is followed by "[Message truncated]\n"), else the
// length of the text without the prefix.
int stub_log_message(const char* format, ...);

// A NUL-terminated UTF-8 text to the console in chunks of at most 126 units
// and a 0 unit; invalid UTF-8 bytes go through one unit each.
void console_out_utf8(const char* text);

// One NUL-terminated UTF-16 text to the sink; its status, 0 without a sink.
std::uint64_t console_out_utf16(const char16_t* text);
