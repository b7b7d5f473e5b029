// Memory and string routines of the image. The forward copies move eight
// bytes at a time; everything else works byte by byte.
#include "boot/lib/string.h"

#include <cstdint>

// Memory routines take byte counts, while the string routines stop at a zero byte or at a given
// maximum. One overlap test picks the copy direction for both memmove and memcpy, so both give a
// correct result when the ranges overlap; memcpy also reports a warning in the case that needs the
// backward copy. strstr is built on strlen and memcmp.
void report_warning(const char* text);

namespace {

using u8 = unsigned char;

// The order test comes first, so d - s cannot wrap. With s = 0x1000 and d = 0x1008, n = 16
// overlaps (8 < 16), but n = 8 only touches and may go forward.
bool destination_inside_source(const void* dst, const void* src, std::size_t n) {
  auto d = reinterpret_cast<std::uintptr_t>(dst);
  auto s = reinterpret_cast<std::uintptr_t>(src);
  return s < d && d - s < n;
}

void copy_forward(u8* d, const u8* s, std::size_t n) {
  std::size_t units = n / 8;
  for (std::size_t i = 0; i < units; ++i) {
    // The whole unit is read before any of it is written, so a destination even one byte below the
    // source overwrites only bytes already read.
    std::uint64_t v;
    __builtin_memcpy(&v, s, 8);
    __builtin_memcpy(d, &v, 8);
    d += 8;
    s += 8;
  }
  // Both pointers are past the full units here: n = 20 leaves bytes 16 to 19.
  for (std::size_t i = 0; i < n % 8; ++i) d[i] = s[i];
}

// Starts at the last byte, so the source's tail is read before the overlapping destination
// overwrites it.
void copy_backward(u8* d, const u8* s, std::size_t n) {
  while (n != 0) {
    --n;
    d[n] = s[n];
  }
}

}  // namespace

extern "C" {

int BOOT_STRING_NAME(memcmp)(const void* a, const void* b, std::size_t n) {
  auto pa = static_cast<const u8*>(a);
  auto pb = static_cast<const u8*>(b);
  for (std::size_t i = 0; i < n; ++i)
    if (pa[i] != pb[i]) return 1;
  return 0;
}

int BOOT_STRING_NAME(strcmp)(const char* a, const char* b) {
  auto pa = reinterpret_cast<const u8*>(a);
  auto pb = reinterpret_cast<const u8*>(b);
  while (*pa != 0 && *pa == *pb) {
    ++pa;
    ++pb;
  }
  return int{*pa} - int{*pb};
}

int BOOT_STRING_NAME(strncmp)(const char* a, const char* b, std::size_t n) {
  auto pa = reinterpret_cast<const u8*>(a);
  auto pb = reinterpret_cast<const u8*>(b);
  for (std::size_t i = 0; i < n; ++i) {
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
    // The bytes are equal here, so a zero ends both strings.
    if (pa[i] == 0) break;
  }
  return 0;
}

std::size_t BOOT_STRING_NAME(strnlen)(const char* s, std::size_t max) {
  std::size_t n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}

std::size_t BOOT_STRING_NAME(strlen)(const char* s) {
  std::size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

char* BOOT_STRING_NAME(strstr)(const char* haystack, const char* needle) {
  std::size_t needle_len = BOOT_STRING_NAME(strlen)(needle);
  if (needle_len == 0) return const_cast<char*>(haystack);
  std::size_t hay_len = BOOT_STRING_NAME(strlen)(haystack);
  // Keeps the unsigned subtraction below from wrapping.
  if (hay_len < needle_len) return nullptr;
  for (std::size_t at = 0; at <= hay_len - needle_len; ++at)
    if (BOOT_STRING_NAME(memcmp)(haystack + at, needle, needle_len) == 0)
      return const_cast<char*>(haystack + at);
  return nullptr;
}

char* BOOT_STRING_NAME(strchr)(const char* s, int c) {
  const char wanted = static_cast<char>(c);
  for (;; ++s) {
    // Tested before the terminator, so c = 0 finds the terminator itself.
    if (*s == wanted) return const_cast<char*>(s);
    if (*s == 0) return nullptr;
  }
}

void* BOOT_STRING_NAME(memset)(void* dst, int value, std::size_t n) {
  auto d = static_cast<u8*>(dst);
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<u8>(value);
  return dst;
}

void* BOOT_STRING_NAME(memmove)(void* dst, const void* src, std::size_t n) {
  if (destination_inside_source(dst, src, n))
    copy_backward(static_cast<u8*>(dst), static_cast<const u8*>(src), n);
  else
    copy_forward(static_cast<u8*>(dst), static_cast<const u8*>(src), n);
  return dst;
}

void* BOOT_STRING_NAME(memcpy)(void* dst, const void* src, std::size_t n) {
  if (destination_inside_source(dst, src, n)) {
    report_warning("Avoiding potentially unsafe overlapping memcpy()!");
    copy_backward(static_cast<u8*>(dst), static_cast<const u8*>(src), n);
  } else {
    copy_forward(static_cast<u8*>(dst), static_cast<const u8*>(src), n);
  }
  return dst;
}

}  // extern "C"
