// The UEFI and ACPI layouts that the test loader writes for its "efi=" boots
// and that the probe kernel reads back: the EFI system table in its 64-bit and
// 32-bit forms, configuration-table entries, memory descriptors, the ACPI
// GUIDs and the RSDP signature. Shared by the 32-bit loader and the 64-bit
// probe: fixed-width fields with explicit padding, so that both compilers lay
// the structures out alike.
#pragma once

#include <cstdint>

namespace efi_layout {

inline constexpr std::uint64_t system_table_signature = 0x5453595320494249;  // "IBI SYST"
inline constexpr std::uint32_t system_table_revision = (2u << 16) | 70;       // 2.70

struct table_header {
  std::uint64_t signature;
  std::uint32_t revision;
  std::uint32_t header_size;
  std::uint32_t crc32;
  std::uint32_t reserved;
};

// EFI_SYSTEM_TABLE of 64-bit firmware.
struct system_table64 {
  table_header header;
  std::uint64_t firmware_vendor;
  std::uint32_t firmware_revision;
  std::uint32_t pad;
  std::uint64_t console_in_handle, con_in, console_out_handle, con_out, standard_error_handle, std_err;
  std::uint64_t runtime_services, boot_services;
  std::uint64_t number_of_table_entries;
  std::uint64_t configuration_table;
};

// EFI_SYSTEM_TABLE of 32-bit firmware.
struct system_table32 {
  table_header header;
  std::uint32_t firmware_vendor;
  std::uint32_t firmware_revision;
  std::uint32_t console_in_handle, con_in, console_out_handle, con_out, standard_error_handle, std_err;
  std::uint32_t runtime_services, boot_services;
  std::uint32_t number_of_table_entries;
  std::uint32_t configuration_table;
};

// EFI_CONFIGURATION_TABLE entries: the GUID in its memory form, then the table.
struct config_entry64 {
  std::uint8_t guid[16];
  std::uint64_t table;
};
struct [[gnu::packed]] config_entry32 {
  std::uint8_t guid[16];
  std::uint32_t table;
};

// EFI_MEMORY_DESCRIPTOR, version 1; the loader spaces them descriptor_size apart.
struct memory_descriptor {
  std::uint32_t type;
  std::uint32_t pad;
  std::uint64_t physical_start;
  std::uint64_t virtual_start;
  std::uint64_t number_of_pages;  // 4 KiB pages
  std::uint64_t attribute;
};
inline constexpr std::uint32_t descriptor_size = 48;
inline constexpr std::uint32_t descriptor_version = 1;
inline constexpr std::uint64_t page_size = 0x1000;

// Memory types and cacheability attributes (UC, WC, WT, WB).
inline constexpr std::uint32_t reserved_memory_type = 0;
inline constexpr std::uint32_t conventional_memory = 7;
inline constexpr std::uint32_t unusable_memory = 8;
inline constexpr std::uint32_t acpi_reclaim_memory = 9;
inline constexpr std::uint32_t acpi_memory_nvs = 10;
inline constexpr std::uint32_t persistent_memory = 14;
inline constexpr std::uint64_t ram_attributes = 0xf;

// {8868e871-e4f1-11d3-bc22-0080c73c8881} and {eb9d2d30-2d88-11d3-9a16-0090273fc14d}.
inline constexpr std::uint8_t acpi_20_guid[16] = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                                                  0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
inline constexpr std::uint8_t acpi_10_guid[16] = {0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11,
                                                  0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d};

// In a chain node of type 4: the configuration-table array's address at data + 0x10.
inline constexpr std::uint32_t chain_efi_data_type = 4;
inline constexpr std::uint32_t chain_config_array_at = 0x10;

// ACPI RSDP: "RSD PTR " at 0, revision at 15, length at 20 (revision 2 on).
inline constexpr char rsdp_signature[8] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
inline constexpr std::uint32_t rsdp_v1_size = 20;
inline constexpr std::uint32_t rsdp_v2_size = 36;

// Whether p holds an RSDP: its signature, the 20-byte checksum and, from
// revision 2 on, the 36-byte one.
inline bool rsdp_at(const std::uint8_t* p) {
  for (unsigned i = 0; i < 8; ++i)
    if (p[i] != static_cast<std::uint8_t>(rsdp_signature[i])) return false;
  std::uint8_t sum = 0;
  for (unsigned i = 0; i < rsdp_v1_size; ++i) sum += p[i];
  if (sum != 0) return false;
  if (p[15] < 2) return true;
  for (unsigned i = rsdp_v1_size; i < rsdp_v2_size; ++i) sum += p[i];
  return sum == 0;
}
// The BIOS areas searched for it in 16-byte steps: the EBDA's first KiB (its
// segment in the u16 at 0x40e) and the read-only BIOS area.
inline constexpr std::uint32_t ebda_segment_at = 0x40e;
inline constexpr std::uint32_t ebda_scan_bytes = 0x400;
inline constexpr std::uint32_t bios_area_start = 0xe0000;
inline constexpr std::uint32_t bios_area_end = 0x100000;

static_assert(sizeof(table_header) == 24);
static_assert(sizeof(system_table64) == 0x78);
static_assert(__builtin_offsetof(system_table64, number_of_table_entries) == 0x68);
static_assert(__builtin_offsetof(system_table64, configuration_table) == 0x70);
static_assert(sizeof(system_table32) == 0x48);
static_assert(__builtin_offsetof(system_table32, number_of_table_entries) == 0x40);
static_assert(__builtin_offsetof(system_table32, configuration_table) == 0x44);
static_assert(sizeof(config_entry64) == 24 && sizeof(config_entry32) == 20);
static_assert(sizeof(memory_descriptor) == 40 && __builtin_offsetof(memory_descriptor, attribute) == 32);

}  // namespace efi_layout
