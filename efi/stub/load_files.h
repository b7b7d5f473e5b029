// The files that a word of the load options names ("initrd=" for the RAM
// disk): the scan of the UTF-16 load options for the word and the names
// behind it, the volume that holds each file (the one a device-path text in
// front of the name names, else the boot device's), and the files read back
// to back into one buffer of loader-data pages.
#pragma once

#include <cstdint>

#include "efi/stub/efi_types.h"

// UTF-16 units of a name with its terminating zero.
inline constexpr std::uint32_t load_file_name_units = 256;
// Bytes per Read call, unless the "efi" list holds "nochunk".
inline constexpr std::uint64_t load_file_chunk_bytes = 0x100000;

// The firmware's EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL: 0 until first needed,
// then kept for the rest of the boot.
extern std::uint64_t text_to_path_ref;

// The part of the load options still to be scanned: UTF-16 units,
// little-endian, at any alignment.
struct option_text {
  const std::uint8_t* bytes;
  std::uint32_t units;
};

// The name behind the next occurrence of the word (word_units units,
// compared byte by byte, wherever it stands) that has at least one unit
// behind it: leading '/' and '\' dropped, then at most 255 units up to a 0
// unit, a line feed or a space, which is consumed but not copied. The name
// is zero-terminated (it may be empty) and the text moves behind what was
// taken: the rest of a name cut at 255 units is scanned again. False when
// the word does not occur so.
bool next_option_name(option_text& text, const char16_t* word, std::uint32_t word_units,
                      char16_t (&name)[load_file_name_units]);

// Reads the file named behind each occurrence of the word (word_bytes bytes
// of UTF-16) in the load options of the loaded image (its 64-bit or 32-bit
// layout, as firmware_is_64bit says) and concatenates them, without padding,
// into loader-data pages below soft_limit when the firmware has room there,
// else below hard_limit. Empty names are skipped. EFI_SUCCESS with the
// pages' address and the total in *address and *size; EFI_NOT_READY when no
// name was found or every file was empty (*address and *size 0);
// EFI_INVALID_PARAMETER when an out reference is null or the word is empty;
// else the failing status (EFI_LOAD_ERROR for a device path that does not end
// in a usable file node, for a directory, or for a Read that makes no
// progress; EFI_OUT_OF_RESOURCES when the total would pass the hard limit),
// with nothing left allocated.
efi_status load_files_from_option(std::uint64_t loaded_image, const char16_t* word, std::int32_t word_bytes,
                                  std::uint64_t soft_limit, std::uint64_t hard_limit, std::uint64_t* address,
                                  std::uint64_t* size);
