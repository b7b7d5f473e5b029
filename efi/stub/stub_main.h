// The spine of the UEFI road: the PE entry that builds a fresh boot parameter
// page from the load options, and efi_stub_entry, which runs every step from
// the first checks to the jump into the kernel in a fixed order and owns the
// common failure exit through the firmware's Exit service.
#pragma once

#include <cstdint>

#include "boot/image/boot_param_page.h"
#include "boot/platform/efi_tables.h"
#include "efi/stub/efi_types.h"

// The image's EFI_LOADED_IMAGE_PROTOCOL instance; written only by
// pe_entry64, so 0 on the handover roads.
extern std::uint64_t loaded_image_ref;

// "DXE_SERV", the first 8 bytes of the DXE services table.
inline constexpr std::uint64_t dxe_services_signature = 0x565245535f455844;

// The fields pe_entry64 sets in its fresh page.
inline constexpr std::uint16_t fresh_page_legacy_flag_word = 1;
inline constexpr std::uint16_t fresh_page_video_mode_request = 0xffff;
inline constexpr std::uint8_t fresh_page_loader_id = 0x21;
inline constexpr std::uint32_t fresh_page_initrd_address_limit = 0x7fffffff;

extern "C" {
// The PE32+ entry (Microsoft x64 convention). Ends in the kernel or in the
// firmware's Exit service; returns EFI_INVALID_PARAMETER only for a system
// table without its signature, through which nothing is then called.
__attribute__((ms_abi)) efi_status pe_entry64(std::uint64_t image_handle, std::uint64_t system_table);

// The main flow with a page that names the command line (address 0: none).
// Returns EFI_INVALID_PARAMETER, having called nothing, only for a system
// table without its signature; otherwise it ends in the kernel or in Exit.
efi_status efi_stub_entry(std::uint64_t image_handle, std::uint64_t system_table, boot_param_page* page);

// The 64-bit handover road: clears the image's zero-initialised data (a
// loader that copied the file left it undefined) and runs efi_stub_entry.
efi_status handover_body64(std::uint64_t image_handle, std::uint64_t system_table, boot_param_page* page);
}

// Ends the image through Exit (no exit data); halts for good if Exit returns.
[[noreturn]] void leave_to_firmware(std::uint64_t image_handle, efi_status status);

// The unpack error function of this road: prints the level-4 warning
// "WARNING: Decompression failed: <text>" and returns.
void report_unpack_error(const char* message);

// Points the stub's console, option pool services and port I/O at the
// firmware and the processor. Both entries run it once the system table
// passed its check.
void connect_stub_services();
