// The IA32 launcher's messages on the firmware console (ConOut, which OVMF
// also copies to the serial port), and the memory routines the compiler may
// call in a freestanding build.
#include "tests/ia32_launcher/launcher.h"

namespace launcher {

efi32::system_table* system;

void print(const char16_t* text) { system->ConOut->OutputString(system->ConOut, text); }

void print_hex(uint64_t value) {
  char16_t digits[19] = u"0x";
  int shift = 60;
  while (shift > 0 && ((value >> shift) & 0xf) == 0) shift -= 4;
  unsigned at = 2;
  for (; shift >= 0; shift -= 4) digits[at++] = u"0123456789abcdef"[(value >> shift) & 0xf];
  digits[at] = 0;
  print(digits);
}

void begin() { print(u"ia32 launcher: "); }

void end() { print(u"\r\n"); }

efi32::status end_failed(efi32::status status) {
  print(u", status ");
  print_hex(status);
  end();
  return status;
}

void say(const char16_t* text) {
  begin();
  print(text);
  end();
}

efi32::status fail(const char16_t* text, efi32::status status) {
  begin();
  print(text);
  return end_failed(status);
}

}  // namespace launcher

extern "C" void* memset(void* dest, int c, size_t n) {
  auto* d = static_cast<unsigned char*>(dest);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(c);
  return dest;
}

extern "C" void* memcpy(void* dest, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dest);
  const auto* s = static_cast<const unsigned char*>(src);
  for (size_t i = 0; i < n; ++i) d[i] = s[i];
  return dest;
}
