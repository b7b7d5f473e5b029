// The IA32 launcher's parts: its console messages, reading the image file
// from the launcher's own volume, and laying the image out in pages.
#pragma once

#include "tests/ia32_launcher/efi32.h"

// The compiler's memory routines, ours in a freestanding build.
extern "C" void* memset(void* dest, int c, size_t n);
extern "C" void* memcpy(void* dest, const void* src, size_t n);

namespace launcher {

// Set once by the entry before anything else runs.
extern efi32::system_table* system;

// One message line on the firmware console: begin() writes "ia32 launcher: ",
// print and print_hex ("0x1f") the parts, end() the line's end; end_failed
// ends it with ", status 0x..." and returns that status.
void begin();
void print(const char16_t* text);
void print_hex(uint64_t value);
void end();
efi32::status end_failed(efi32::status status);
// A whole line: the text; the text with its status.
void say(const char16_t* text);
efi32::status fail(const char16_t* text, efi32::status status);

struct file_contents {
  const uint8_t* data;
  uint32_t size;
};
// Reads `path` from the volume the launcher itself was loaded from into pool
// memory; prints why and returns an error status when it cannot.
efi32::status read_image_file(const efi32::loaded_image_protocol* self, const char16_t* path,
                              file_contents* out);

struct laid_out_image {
  uint64_t base;          // page aligned, below 4 GiB
  uint32_t pages;         // allocated for SizeOfImage
  uint32_t compat_entry;  // RVA of the IA-32 entry named by .compat
};
// Checks the PE32+ headers, lays headers and sections out at their RVAs in
// fresh pages (all bytes beyond each section's raw data zero) and finds the
// .compat entry; prints why and returns an error status when it cannot.
efi32::status lay_out_image(const file_contents& file, laid_out_image* out);

}  // namespace launcher
