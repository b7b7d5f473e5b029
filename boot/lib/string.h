// The image's one set of memory and string routines, used by all of it: the
// entry and unpack code, placement and paging, the confidential-guest code, the
// UEFI stub and the zstd library. No state; bytes compare as unsigned values.
//
// In the image these are the C names themselves. The host build gives them a
// prefix so that they stay apart from the C library's (tests call them as
// boot_memcpy and so on; other boot code on the host uses the C library's).
#pragma once

#include <cstddef>

#if defined(BOOT_IMAGE)
#define BOOT_STRING_NAME(name) name
#else
#define BOOT_STRING_NAME(name) boot_##name
#endif

extern "C" {
// 0 when equal, 1 as soon as a byte differs (no ordering).
int BOOT_STRING_NAME(memcmp)(const void* a, const void* b, std::size_t n);
// Difference of the first differing bytes, a's minus b's.
int BOOT_STRING_NAME(strcmp)(const char* a, const char* b);
// -1, 0 or 1 over at most n bytes.
int BOOT_STRING_NAME(strncmp)(const char* a, const char* b, std::size_t n);
std::size_t BOOT_STRING_NAME(strnlen)(const char* s, std::size_t max);
std::size_t BOOT_STRING_NAME(strlen)(const char* s);
char* BOOT_STRING_NAME(strstr)(const char* haystack, const char* needle);
char* BOOT_STRING_NAME(strchr)(const char* s, int c);
void* BOOT_STRING_NAME(memset)(void* dst, int value, std::size_t n);
void* BOOT_STRING_NAME(memmove)(void* dst, const void* src, std::size_t n);
// Warns ("Avoiding potentially unsafe overlapping memcpy()!") and copies as
// memmove when the destination starts inside the source.
void* BOOT_STRING_NAME(memcpy)(void* dst, const void* src, std::size_t n);
}
