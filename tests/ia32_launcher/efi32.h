// The few UEFI records the IA32 launcher uses, in their 32-bit layouts: the
// system table, the boot services it calls, the console, the loaded-image,
// simple-file-system and file protocols, and the file information record.
// Every firmware function is EFIAPI, which on IA32 is cdecl (arguments on the
// stack, 64-bit values as two words); each member keeps its place by offset,
// and members the launcher never calls are plain words.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace efi32 {

using status = uint32_t;
using handle = void*;
using uintn = uint32_t;

inline constexpr status success = 0;
// UEFI marks an error with the top bit of a native-width status. On IA32 that is bit 31, so
// buffer_too_small is 0x80000005.
inline constexpr status error_bit = 0x80000000u;
inline constexpr status load_error = error_bit | 1;
inline constexpr status unsupported = error_bit | 3;
inline constexpr status buffer_too_small = error_bit | 5;
inline constexpr status out_of_resources = error_bit | 9;
inline constexpr status not_found = error_bit | 14;

// Sixteen bytes without padding (4 + 2 + 2 + 8), which must match the firmware's layout because
// the launcher passes it by pointer.
struct guid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};

inline constexpr guid loaded_image_protocol_guid{
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr guid simple_file_system_protocol_guid{
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr guid file_info_guid{
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// Both the system table and the boot services start with this header, so their first own member
// lies at offset 0x18.
struct table_header {
  uint64_t Signature;
  uint32_t Revision;
  uint32_t HeaderSize;
  uint32_t CRC32;
  uint32_t Reserved;
};
static_assert(sizeof(table_header) == 24);

struct simple_text_output_protocol {
  uint32_t Reset;
  status (*OutputString)(simple_text_output_protocol* self, const char16_t* text);
};
// This holds only with 4-byte pointers: a 64-bit build would align OutputString to 8 and stop here
// instead of calling through a wrong slot.
static_assert(offsetof(simple_text_output_protocol, OutputString) == 0x04);

// EFI_ALLOCATE_TYPE and EFI_MEMORY_TYPE values the launcher asks for.
inline constexpr uint32_t allocate_any_pages = 0;
inline constexpr uint32_t loader_code = 1;
inline constexpr uint32_t loader_data = 2;

// The plain words hold places, so none may be dropped or reordered: the 24-byte header and two
// words put AllocatePages at 0x20.
struct boot_services {
  table_header Hdr;
  uint32_t RaiseTPL;
  uint32_t RestoreTPL;
  // `memory` stays 64 bits wide on IA32 and carries the address back. `pages` counts units of 4
  // KiB.
  status (*AllocatePages)(uint32_t type, uint32_t memory_type, uintn pages, uint64_t* memory);
  status (*FreePages)(uint64_t memory, uintn pages);
  uint32_t GetMemoryMap;
  status (*AllocatePool)(uint32_t pool_type, uintn size, void** buffer);
  status (*FreePool)(void* buffer);
  uint32_t CreateEvent;
  uint32_t SetTimer;
  uint32_t WaitForEvent;
  uint32_t SignalEvent;
  uint32_t CloseEvent;
  uint32_t CheckEvent;
  uint32_t InstallProtocolInterface;
  uint32_t ReinstallProtocolInterface;
  uint32_t UninstallProtocolInterface;
  status (*HandleProtocol)(handle h, const guid* protocol, void** interface);
};
static_assert(offsetof(boot_services, AllocatePages) == 0x20);
static_assert(offsetof(boot_services, FreePages) == 0x24);
static_assert(offsetof(boot_services, AllocatePool) == 0x2c);
static_assert(offsetof(boot_services, FreePool) == 0x30);
// FreePool at 0x30 and the nine words from 0x34 to 0x54 lead here; one word too few would call
// UninstallProtocolInterface's neighbour instead.
static_assert(offsetof(boot_services, HandleProtocol) == 0x58);

struct system_table {
  table_header Hdr;
  uint32_t FirmwareVendor;
  uint32_t FirmwareRevision;
  uint32_t ConsoleInHandle;
  uint32_t ConIn;
  uint32_t ConsoleOutHandle;
  simple_text_output_protocol* ConOut;
  uint32_t StandardErrorHandle;
  uint32_t StdErr;
  uint32_t RuntimeServices;
  boot_services* BootServices;
  uint32_t NumberOfTableEntries;
  uint32_t ConfigurationTable;
};
static_assert(offsetof(system_table, ConOut) == 0x2c);
static_assert(offsetof(system_table, BootServices) == 0x3c);
// The last word ends at 0x44 + 4 = 0x48, a multiple of 8, so no tail padding arises even where
// 64-bit members align to 8.
static_assert(sizeof(system_table) == 0x48);

struct loaded_image_protocol {
  uint32_t Revision;
  handle ParentHandle;
  system_table* SystemTable;
  handle DeviceHandle;
  void* FilePath;
  void* Reserved;
  // Counted in bytes, not in char16_t units, so code that walks the options must divide by two.
  uint32_t LoadOptionsSize;
  void* LoadOptions;
  void* ImageBase;
  // ImageBase ends at 0x24 but this field belongs at 0x28, so the layout relies on 64-bit integers
  // aligning to 8. An ABI that aligns them to 4 inside structs would fail the ImageSize assertion
  // below.
  uint64_t ImageSize;
  uint32_t ImageCodeType;
  uint32_t ImageDataType;
  uint32_t Unload;
};
static_assert(offsetof(loaded_image_protocol, DeviceHandle) == 0x0c);
static_assert(offsetof(loaded_image_protocol, LoadOptionsSize) == 0x18);
static_assert(offsetof(loaded_image_protocol, LoadOptions) == 0x1c);
static_assert(offsetof(loaded_image_protocol, ImageSize) == 0x28);
static_assert(offsetof(loaded_image_protocol, Unload) == 0x38);

inline constexpr uint64_t file_mode_read = 1;

struct file_protocol {
  uint64_t Revision;
  status (*Open)(file_protocol* self, file_protocol** opened, const char16_t* name, uint64_t mode,
                 uint64_t attributes);
  status (*Close)(file_protocol* self);
  uint32_t Delete;
  // `size` goes in as the buffer's capacity and comes back as the bytes read, with zero at the end
  // of the file.
  status (*Read)(file_protocol* self, uintn* size, void* buffer);
  uint32_t Write;
  uint32_t GetPosition;
  uint32_t SetPosition;
  // `size` works both ways here too: when the buffer is too small, the call fails with
  // buffer_too_small and stores the length it needs.
  status (*GetInfo)(file_protocol* self, const guid* type, uintn* size, void* buffer);
};
static_assert(offsetof(file_protocol, Open) == 0x08);
static_assert(offsetof(file_protocol, Close) == 0x0c);
static_assert(offsetof(file_protocol, Read) == 0x14);
static_assert(offsetof(file_protocol, GetInfo) == 0x24);

struct simple_file_system_protocol {
  uint64_t Revision;
  status (*OpenVolume)(simple_file_system_protocol* self, file_protocol** root);
};
static_assert(offsetof(simple_file_system_protocol, OpenVolume) == 0x08);

struct time {
  uint16_t Year;
  uint8_t Month;
  uint8_t Day;
  uint8_t Hour;
  uint8_t Minute;
  uint8_t Second;
  // Fills offset 7 so that Nanosecond starts at 8.
  uint8_t Pad1;
  uint32_t Nanosecond;
  int16_t TimeZone;
  uint8_t Daylight;
  uint8_t Pad2;
};
static_assert(sizeof(time) == 16);

// EFI_FILE_INFO; the file name follows the fixed part.
struct file_info {
  // The length of this record including the name, not of the file's contents; those are counted by
  // FileSize.
  uint64_t Size;
  uint64_t FileSize;
  uint64_t PhysicalSize;
  time CreateTime;
  time LastAccessTime;
  time ModificationTime;
  uint64_t Attribute;
};
static_assert(offsetof(file_info, FileSize) == 0x08);
static_assert(offsetof(file_info, Attribute) == 0x48);
// Three sizes, three 16-byte times and the attribute give 24 + 48 + 8 = 80 bytes. A buffer of just
// this size has no room for the name.
static_assert(sizeof(file_info) == 0x50);

}  // namespace efi32
