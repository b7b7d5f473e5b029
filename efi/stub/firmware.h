// The one seam through which the UEFI stub calls the firmware: the system
// table and the call form (firmware_is_64bit, the byte in entries.S), the
// 32-bit gate firmware_call32, and one function per firmware service the stub
// uses. Each function makes its call natively through the 64-bit tables, or
// through firmware_call32 with the 32-bit tables: every argument one 32-bit
// word, a 64-bit value passed by value as two words (low first), every
// variable the firmware fills zeroed before the call (32-bit firmware writes
// only its low half), the 32-bit status widened (bit 31 to bit 63).
//
// Addresses are physical addresses used as pointers (identity map). With
// 32-bit firmware every pointer handed to a service must lie below 4 GiB.
#pragma once

#include <cstdint>

#include "efi/stub/efi_types.h"

// 1: native calls through the 64-bit tables; 0: 32-bit firmware, calls go
// through firmware_call32 and the tables have the 32-bit layouts. In the
// image it lives in initialised data of entries.S; host tests set it.
extern "C" std::uint8_t firmware_is_64bit;

// Address of the EFI system table (layout as firmware_is_64bit says); 0 until
// an entry of the stub stores it.
extern std::uint64_t firmware_system_table;

// The 32-bit gate: calls the 32-bit firmware function at the address word
// `function` with up to 8 argument words and returns its 32-bit result. The
// image's gate drops to the firmware's 32-bit environment; host tests link a
// fake.
extern "C" std::uint32_t firmware_call32(std::uint32_t function, std::uint32_t a1 = 0, std::uint32_t a2 = 0,
                                         std::uint32_t a3 = 0, std::uint32_t a4 = 0, std::uint32_t a5 = 0,
                                         std::uint32_t a6 = 0, std::uint32_t a7 = 0, std::uint32_t a8 = 0);

namespace firmware {

// Boot services. UINTN values are std::uint64_t on both widths.
efi_status get_memory_map(std::uint64_t* map_size, void* map, std::uint64_t* map_key,
                          std::uint64_t* descriptor_size, std::uint32_t* descriptor_version);
efi_status allocate_pool(std::uint32_t pool_type, std::uint64_t size, void** buffer);
efi_status free_pool(void* buffer);
efi_status allocate_pages(std::uint32_t type, std::uint32_t memory_type, std::uint64_t pages,
                          std::uint64_t* memory);
efi_status free_pages(std::uint64_t memory, std::uint64_t pages);
efi_status install_configuration_table(efi_guid_halves guid, void* table);
efi_status handle_protocol(std::uint64_t handle, efi_guid_halves protocol, void** interface);
efi_status locate_protocol(efi_guid_halves protocol, void* registration, void** interface);
efi_status exit_boot_services(std::uint64_t image_handle, std::uint64_t map_key);
// To 32-bit firmware the status goes narrowed (bit 63 to bit 31).
efi_status exit(std::uint64_t image_handle, efi_status exit_status, std::uint64_t exit_data_size,
                char16_t* exit_data);

// The system table's ConOut OutputString.
efi_status output_string(const char16_t* text);

// The memory attribute protocol at `protocol`.
efi_status get_memory_attributes(std::uint64_t protocol, std::uint64_t base, std::uint64_t length,
                                 std::uint64_t* attributes);
efi_status set_memory_attributes(std::uint64_t protocol, std::uint64_t base, std::uint64_t length,
                                 std::uint64_t attributes);
efi_status clear_memory_attributes(std::uint64_t protocol, std::uint64_t base, std::uint64_t length,
                                   std::uint64_t attributes);

// GetRNG of the RNG protocol at `protocol` with the default algorithm.
efi_status get_rng(std::uint64_t protocol, std::uint64_t size, void* buffer);

// The one function of the memory acceptance protocol at `protocol`.
efi_status allow_unaccepted_memory(std::uint64_t protocol);

// The DXE services table at `dxe`. The descriptor comes back in the 64-bit
// layout whatever the firmware's width (handles widened).
efi_status get_memory_space_descriptor(std::uint64_t dxe, std::uint64_t address,
                                       efi_gcd_memory_space_descriptor64* descriptor);
efi_status set_memory_space_attributes(std::uint64_t dxe, std::uint64_t base, std::uint64_t length,
                                       std::uint64_t attributes);

// LocateDevicePath: *device_path is the cursor into a device path (below
// 4 GiB with 32-bit firmware); on success it points behind the part that the
// found device covers and *device is that device's handle.
efi_status locate_device_path(efi_guid_halves protocol, std::uint64_t* device_path, std::uint64_t* device);

// LoadFile of the EFI_LOAD_FILE2_PROTOCOL at `protocol`: *buffer_size is the
// room at `buffer` (0 and no buffer: a size query) and becomes the size of
// the file. With 32-bit firmware the room is clamped to 32 bits.
efi_status load_file(std::uint64_t protocol, std::uint64_t file_path, bool boot_policy,
                     std::uint64_t* buffer_size, std::uint64_t buffer);

// HashLogExtendEvent of the EFI_TCG2_PROTOCOL or the
// EFI_CC_MEASUREMENT_PROTOCOL at `protocol` (the same slot and arguments in
// both): extends with a digest of [data, data + length) and logs the event.
efi_status hash_log_extend_event(std::uint64_t protocol, std::uint64_t flags, std::uint64_t data,
                                 std::uint64_t length, void* event);
// MapPcrToMrIndex of the EFI_CC_MEASUREMENT_PROTOCOL at `protocol`.
efi_status map_pcr_to_mr_index(std::uint64_t protocol, std::uint32_t pcr_index, std::uint32_t* mr_index);

// ConvertTextToDevicePath of the EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL at
// `protocol`: the address of a new device path in pool memory, which the
// caller frees with FreePool, or 0 when the text names none.
std::uint64_t convert_text_to_device_path(std::uint64_t protocol, const char16_t* text);

// OpenVolume of the EFI_SIMPLE_FILE_SYSTEM_PROTOCOL at `file_system`: *root
// becomes the volume's top directory, an EFI_FILE_PROTOCOL.
efi_status open_volume(std::uint64_t file_system, std::uint64_t* root);

// The EFI_FILE_PROTOCOL at `file`. Buffer sizes go by address, as UINTN
// variables of the firmware's width; with 32-bit firmware a size is clamped
// to 32 bits before the call.
efi_status file_open(std::uint64_t file, std::uint64_t* new_handle, const char16_t* name,
                     std::uint64_t open_mode, std::uint64_t attributes);
efi_status file_close(std::uint64_t file);
// Reads at most *size bytes; *size becomes the number read.
efi_status file_read(std::uint64_t file, std::uint64_t* size, void* buffer);
// *size is the room of the buffer and becomes the size of the information.
efi_status file_get_info(std::uint64_t file, efi_guid_halves information_type, std::uint64_t* size,
                         void* buffer);

}  // namespace firmware
