// The UEFI stub's firmware memory, table and protection services: the memory
// map snapshot in a self-describing pool buffer (optionally published as a
// configuration table for the kernel), page allocation at or below an
// address, page release by byte size, configuration-table lookup by GUID,
// making a physical range read-only and executable, and remapping an image's
// code and data. Each works natively and with 32-bit firmware through the
// firmware seam.
#pragma once

#include <cstddef>
#include <cstdint>

#include "efi/stub/efi_types.h"

// One pool block: this 40-byte header, then the descriptors, descriptor_size
// bytes apart. The kernel reads the installed one: a format shared with it.
struct memory_map_buffer {
  std::uint64_t memory_map_size;  // bytes of descriptors (in: capacity offered)
  std::uint64_t descriptor_size;
  std::uint32_t descriptor_version;
  std::uint32_t reserved;  // not written
  std::uint64_t map_key;
  std::uint64_t buffer_bytes;  // capacity of the descriptor area
};
static_assert(offsetof(memory_map_buffer, memory_map_size) == 0x00);
static_assert(offsetof(memory_map_buffer, descriptor_size) == 0x08);
static_assert(offsetof(memory_map_buffer, descriptor_version) == 0x10);
static_assert(offsetof(memory_map_buffer, reserved) == 0x14);
static_assert(offsetof(memory_map_buffer, map_key) == 0x18);
static_assert(offsetof(memory_map_buffer, buffer_bytes) == 0x20);
static_assert(sizeof(memory_map_buffer) == 0x28);

// The descriptor area, at offset 0x28 of the buffer.
inline unsigned char* memory_map_descriptors(memory_map_buffer* map) {
  return reinterpret_cast<unsigned char*>(map) + sizeof(memory_map_buffer);
}
// Descriptor i of the map.
inline efi_memory_descriptor* memory_map_descriptor(memory_map_buffer* map, std::uint64_t i) {
  return reinterpret_cast<efi_memory_descriptor*>(memory_map_descriptors(map) + i * map->descriptor_size);
}

// Room for this many more descriptors than the firmware reports.
inline constexpr std::uint64_t memory_map_spare_descriptors = 32;

// The DXE services table (signature "DXE_SERV" checked) and the memory
// attribute protocol instance; 0 when there is none. Filled by the stub's
// main flow, read by make_range_executable.
extern std::uint64_t dxe_services_ref;
extern std::uint64_t memory_attribute_ref;

// The firmware memory map in a new pool buffer, *map on success. With
// install the buffer is EfiACPIReclaimMemory pool, published as the
// configuration table MEMORY_MAP_CONFIG_TABLE_GUID; else EfiLoaderData pool
// that the caller frees with FreePool. EFI_LOAD_ERROR when the sizing call
// answers anything but EFI_BUFFER_TOO_SMALL or the descriptor size is below
// 40 bytes; else the failing call's status, the buffer freed (and the table
// entry removed first).
efi_status snapshot_memory_map(memory_map_buffer** map, bool install);

// ceil(size / 4096) EfiLoaderData pages, not cleared, whose last byte lies at
// or below the highest address (and below 4 GiB with 32-bit firmware); their
// address in *address on success. EFI_NOT_FOUND when no whole page lies at or
// below the limit.
efi_status allocate_pages_below(std::uint64_t size, std::uint64_t* address, std::uint64_t highest);

// FreePages of ceil(size / 4096) pages at address; a size of 0 does nothing.
void free_pages_sized(std::uint64_t size, std::uint64_t address);

// VendorTable of the system table's first configuration entry whose GUID is
// the given one, or 0.
std::uint64_t config_table_find(efi_guid_halves guid);

// [start, start + size) read-only and executable: through the memory
// attribute protocol (its failure is returned), else through the DXE GCD
// memory space (failures are warnings), else nothing is done.
efi_status make_range_executable(std::uint64_t start, std::uint64_t size);

// Code [base, base + code_size) read-only and executable, data up to base +
// image_size non-executable, through the memory attribute protocol located
// here; failures are warnings.
void protect_image_sections(std::uint64_t base, std::uint32_t image_size, std::uint64_t code_size);
