// The EFI system table and its configuration tables as the boot parameter
// page's EFI hand-over record names them: the firmware's word size, the two
// layouts of the system table and of a configuration entry, and the lookup of
// a configuration table by GUID. No firmware service is called; the tables are
// read in memory (a physical address is used as a pointer: identity map).
#pragma once

#include <cstddef>
#include <cstdint>

#include "boot/image/boot_param_page.h"

// What the loader tag of the hand-over record says about the firmware.
enum class firmware_kind : std::uint32_t {
  uefi_64 = 0,  // "EL64"
  uefi_32 = 1,  // "EL32"
  none = 2,     // any other tag
};

// A GUID by value: bytes 0-7 of its memory form as a little-endian u64, then
// bytes 8-15.
struct efi_guid_halves {
  std::uint64_t first;
  std::uint64_t second;
};

// The halves of the GUID written {data1-data2-data3-d0d1-d2d3d4d5d6d7}.
constexpr efi_guid_halves efi_guid_from_parts(std::uint32_t data1, std::uint16_t data2, std::uint16_t data3,
                                              std::uint16_t data4_high, std::uint64_t data4_low) {
  std::uint64_t second = 0;
  // Memory order: d0, d1, then d2 to d7, each its own byte.
  second |= std::uint64_t{static_cast<std::uint8_t>(data4_high >> 8)};
  second |= std::uint64_t{static_cast<std::uint8_t>(data4_high)} << 8;
  for (unsigned i = 0; i < 6; ++i)
    second |= ((data4_low >> (8 * (5 - i))) & 0xff) << (8 * (2 + i));
  return {std::uint64_t{data1} | std::uint64_t{data2} << 32 | std::uint64_t{data3} << 48, second};
}

// UEFI EFI_GUID.
struct efi_guid {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
static_assert(sizeof(efi_guid) == 16);
static_assert(offsetof(efi_guid, Data2) == 4);
static_assert(offsetof(efi_guid, Data3) == 6);
static_assert(offsetof(efi_guid, Data4) == 8);

// UEFI EFI_TABLE_HEADER: the same in both layouts.
struct efi_table_header {
  std::uint64_t Signature;
  std::uint32_t Revision;
  std::uint32_t HeaderSize;
  std::uint32_t CRC32;
  std::uint32_t Reserved;
};
static_assert(sizeof(efi_table_header) == 24);
static_assert(offsetof(efi_table_header, Revision) == 0x08);
static_assert(offsetof(efi_table_header, HeaderSize) == 0x0c);
static_assert(offsetof(efi_table_header, CRC32) == 0x10);
static_assert(offsetof(efi_table_header, Reserved) == 0x14);

// Hdr.Signature of the system table: "IBI SYST".
inline constexpr std::uint64_t efi_system_table_signature = 0x5453595320494249;

// UEFI EFI_SYSTEM_TABLE for firmware whose pointers and UINTN are Word wide
// (std::uint64_t or std::uint32_t). Pointers are kept as integers: the table
// may belong to firmware of the other word size. Natural alignment, as UEFI
// lays it out.
template <typename Word>
struct efi_systab_view {
  static_assert(sizeof(Word) == 8 || sizeof(Word) == 4);
  efi_table_header Hdr;
  Word FirmwareVendor;  // UTF-16 text
  std::uint32_t FirmwareRevision;
  Word ConsoleInHandle;
  Word ConIn;
  Word ConsoleOutHandle;
  Word ConOut;
  Word StandardErrorHandle;
  Word StdErr;
  Word RuntimeServices;
  Word BootServices;
  Word NumberOfTableEntries;
  Word ConfigurationTable;
};

// UEFI EFI_CONFIGURATION_TABLE, one entry of the array that the system table's
// ConfigurationTable designates.
template <typename Word>
struct efi_config_entry {
  static_assert(sizeof(Word) == 8 || sizeof(Word) == 4);
  efi_guid VendorGuid;
  Word VendorTable;
};

using efi_systab_view64 = efi_systab_view<std::uint64_t>;
using efi_systab_view32 = efi_systab_view<std::uint32_t>;
using efi_config_entry64 = efi_config_entry<std::uint64_t>;
using efi_config_entry32 = efi_config_entry<std::uint32_t>;

static_assert(offsetof(efi_systab_view64, Hdr) == 0x00);
static_assert(offsetof(efi_systab_view64, FirmwareVendor) == 0x18);
static_assert(offsetof(efi_systab_view64, FirmwareRevision) == 0x20);
static_assert(offsetof(efi_systab_view64, ConsoleInHandle) == 0x28);
static_assert(offsetof(efi_systab_view64, ConIn) == 0x30);
static_assert(offsetof(efi_systab_view64, ConsoleOutHandle) == 0x38);
static_assert(offsetof(efi_systab_view64, ConOut) == 0x40);
static_assert(offsetof(efi_systab_view64, StandardErrorHandle) == 0x48);
static_assert(offsetof(efi_systab_view64, StdErr) == 0x50);
static_assert(offsetof(efi_systab_view64, RuntimeServices) == 0x58);
static_assert(offsetof(efi_systab_view64, BootServices) == 0x60);
static_assert(offsetof(efi_systab_view64, NumberOfTableEntries) == 0x68);
static_assert(offsetof(efi_systab_view64, ConfigurationTable) == 0x70);
static_assert(sizeof(efi_systab_view64) == 0x78);

static_assert(offsetof(efi_systab_view32, Hdr) == 0x00);
static_assert(offsetof(efi_systab_view32, FirmwareVendor) == 0x18);
static_assert(offsetof(efi_systab_view32, FirmwareRevision) == 0x1c);
static_assert(offsetof(efi_systab_view32, ConsoleInHandle) == 0x20);
static_assert(offsetof(efi_systab_view32, ConIn) == 0x24);
static_assert(offsetof(efi_systab_view32, ConsoleOutHandle) == 0x28);
static_assert(offsetof(efi_systab_view32, ConOut) == 0x2c);
static_assert(offsetof(efi_systab_view32, StandardErrorHandle) == 0x30);
static_assert(offsetof(efi_systab_view32, StdErr) == 0x34);
static_assert(offsetof(efi_systab_view32, RuntimeServices) == 0x38);
static_assert(offsetof(efi_systab_view32, BootServices) == 0x3c);
static_assert(offsetof(efi_systab_view32, NumberOfTableEntries) == 0x40);
static_assert(offsetof(efi_systab_view32, ConfigurationTable) == 0x44);
static_assert(sizeof(efi_systab_view32) == 0x48);

static_assert(offsetof(efi_config_entry64, VendorTable) == 16);
static_assert(sizeof(efi_config_entry64) == 24);
static_assert(offsetof(efi_config_entry32, VendorTable) == 16);
static_assert(sizeof(efi_config_entry32) == 20);

// Status of efi_config_array_get.
inline constexpr int efi_tables_invalid = -22;

// 64-bit or 32-bit UEFI firmware by the loader tag, else none.
firmware_kind efi_kind_from_boot_params(const boot_param_page& page);
// The system table's address from its two halves in the hand-over record; 0 = none.
std::uint64_t efi_systab_from_boot_params(const boot_param_page& page);
// The configuration-table array and its entry count: from the system table,
// except that on 64-bit firmware the first chain node of type chain_efi_data
// with a non-zero u64 at data + 0x10 supplies the array (the count still comes
// from the system table). A chain_efi_data node whose data is too short to hold
// that u64 is passed over. 0 and both outputs set, or efi_tables_invalid
// (an output missing, no system table, no UEFI tag) with the outputs untouched.
int efi_config_array_get(const boot_param_page& page, std::uint64_t* array, std::uint32_t* count);
// VendorTable of the first entry of the array whose VendorGuid is the GUID
// (guid_first, guid_second); entries laid out as the loader tag says. 0 when
// none matches, the count is 0 or the tag is no UEFI tag.
std::uint64_t efi_config_table_lookup(const boot_param_page& page, std::uint64_t array, std::uint32_t count,
                                      std::uint64_t guid_first, std::uint64_t guid_second);
