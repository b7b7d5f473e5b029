// Leaving the firmware's boot services and building the E820 table of the
// boot parameter page from the final UEFI memory map.
//
// exit_boot sizes the memory map, sets aside an extension buffer for E820
// records beyond the page's 128, lets the unaccepted-memory code publish its
// table, leaves boot services through leave_boot_services (final map
// installed for the kernel, efi_handoff_record filled before every
// ExitBootServices call) and converts the final map into the E820 table.
//
// The pre-exit step of exit_boot also counts the records that the final map
// gives (merges included): when they do not fit the page and the extension
// buffer it fails with EFI_BUFFER_TOO_SMALL before ExitBootServices, so the
// conversion after boot services are gone never overflows.
//
// After the first ExitBootServices call only GetMemoryMap and
// ExitBootServices are called again; any failure from that point on halts
// the processor (arch::halt_forever), since the console and Exit can no
// longer be used.
#pragma once

#include <cstdint>

#include "boot/image/boot_param_page.h"
#include "efi/stub/efi_types.h"
#include "efi/stub/memory.h"

// The record handed to the pre-exit callback (on the stack of exit_boot).
struct exit_boot_context {
  boot_param_page* param_page;
  efi_handoff_record* handoff_record;  // the page's record at offset 0x1c0
  param_chain_node* extension;         // E820 extension buffer, null when none
  std::uint32_t extension_bytes;       // its size in bytes (0 when none)
};

// Runs after the final map was read and before each ExitBootServices call;
// calls no firmware service. A non-zero status stops before ExitBootServices.
using pre_exit_callback = efi_status (*)(memory_map_buffer* map, exit_boot_context* context);

// Sizing snapshot bigger than this many descriptors: an extension buffer.
inline constexpr std::uint32_t e820_extension_threshold = 96;
// e801_memory_kib written by the conversion.
inline constexpr std::uint32_t efi_e801_memory_kib = 0x8000;

// Size of the extension buffer for a sizing snapshot of k descriptors; 0
// when k is at most e820_extension_threshold.
inline std::uint32_t e820_extension_bytes(std::uint32_t k) {
  return k > e820_extension_threshold ? 16 + 20 * (k - e820_extension_threshold) : 0;
}

// EFI_SUCCESS: boot services are gone, the page holds the E820 table and the
// efi_handoff_record. Any other status: boot services are still available.
efi_status exit_boot(std::uint64_t image_handle, boot_param_page* page);

// Final map (installed as MEMORY_MAP_CONFIG_TABLE_GUID), callback,
// ExitBootServices, one retry with a fresh map on EFI_INVALID_PARAMETER.
// A returned failure always leaves boot services intact.
efi_status leave_boot_services(std::uint64_t image_handle, exit_boot_context* context, pre_exit_callback callback);

// Writes the eight fields of *context->handoff_record from the map and
// firmware_system_table. Always EFI_SUCCESS.
efi_status fill_efi_handoff_record(memory_map_buffer* map, exit_boot_context* context);

// The pre-exit callback of exit_boot: fill_efi_handoff_record, then
// e820_table_check.
efi_status exit_boot_pre_exit(memory_map_buffer* map, exit_boot_context* context);

// The E820 type of a descriptor (types above 15 give 0: no record).
std::uint32_t e820_type_for(const efi_memory_descriptor& descriptor);

// Dry run of the conversion over the map that the handoff record names:
// EFI_BUFFER_TOO_SMALL exactly when the conversion would not fit,
// EFI_LOAD_ERROR for a descriptor size below 40 or a chain that does not end;
// writes nothing and calls nothing.
efi_status e820_table_check(const exit_boot_context* context);

// The conversion (after boot services are gone): e801_memory_kib, the E820
// records, the extension node appended at the end of the chain, e820_count.
// On failure e820_count and the chain are unchanged.
efi_status e820_table_build(exit_boot_context* context);

// Callees of later pieces (until they exist, do-nothing forms in
// exit_boot_partial.cpp).
efi_status unaccepted_table_prepare(std::uint32_t descriptor_count, memory_map_buffer* map);
void unaccepted_range_record(std::uint64_t start, std::uint64_t end);
