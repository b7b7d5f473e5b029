// The UEFI types of the stub, for 64-bit and 32-bit firmware: status codes,
// memory types and attributes, the memory descriptor, the boot services and
// runtime services tables, the simple text output, loaded image and memory
// attribute protocols, the DXE services table with its GCD memory-space
// descriptor, the media, file and measurement protocols of the RAM disk
// (device path nodes, LoadFile2, device path from text, simple file system,
// file with its information record, TCG2 and CC measurement), and the GUIDs
// the stub's services use (as two u64 halves).
//
// One template on the firmware's word size per table. In the 64-bit layout a
// function slot is a pointer with the Microsoft x64 calling convention; in the
// 32-bit layout it is the 32-bit word of the function's address, called
// through firmware_call32. The system table and configuration entries are
// those of boot/platform/efi_tables.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "boot/platform/efi_tables.h"

// ---------------------------------------------------------------------------
// Status codes (64-bit form; 32-bit firmware's are widened, see below).
using efi_status = std::uint64_t;

// Bit 63 separates failures from success and warnings in the 64-bit form, so a caller can test
// this one bit without knowing the exact code.
inline constexpr efi_status efi_error_bit = efi_status{1} << 63;
inline constexpr efi_status EFI_SUCCESS = 0;
inline constexpr efi_status EFI_LOAD_ERROR = efi_error_bit | 1;
inline constexpr efi_status EFI_INVALID_PARAMETER = efi_error_bit | 2;
inline constexpr efi_status EFI_UNSUPPORTED = efi_error_bit | 3;
inline constexpr efi_status EFI_BAD_BUFFER_SIZE = efi_error_bit | 4;
// Calls that fill a caller's buffer, such as GetMemoryMap and GetVariable, use this code to say
// that the size argument now holds the size needed. It is a normal first answer when probing for a
// size.
inline constexpr efi_status EFI_BUFFER_TOO_SMALL = efi_error_bit | 5;
inline constexpr efi_status EFI_NOT_READY = efi_error_bit | 6;
inline constexpr efi_status EFI_DEVICE_ERROR = efi_error_bit | 7;
inline constexpr efi_status EFI_WRITE_PROTECTED = efi_error_bit | 8;
inline constexpr efi_status EFI_OUT_OF_RESOURCES = efi_error_bit | 9;
// The numbering is fixed by UEFI, so the gap between 9 and 14 is not free for codes of the stub's
// own.
inline constexpr efi_status EFI_NOT_FOUND = efi_error_bit | 14;
inline constexpr efi_status EFI_ACCESS_DENIED = efi_error_bit | 15;
inline constexpr efi_status EFI_SECURITY_VIOLATION = efi_error_bit | 26;

// A 32-bit firmware status in the 64-bit form: bit 31 moves to bit 63.
constexpr efi_status efi_status_from32(std::uint32_t status) {
  // For example 0x8000000e gives 0xe in the low part and 1 << 63 on top, which equals
  // EFI_NOT_FOUND. Plain widening would leave bit 63 clear, and the failure would match none of
  // the constants above.
  return efi_status{status & 0x7fffffffu} | (efi_status{status >> 31} << 63);
}
// The other way (for statuses handed to 32-bit firmware): the high word is
// OR-ed into the low word, so bit 63 becomes bit 31.
constexpr std::uint32_t efi_status_to32(efi_status status) {
  // EFI_NOT_FOUND, 0x800000000000000e, becomes 0x0000000e | 0x80000000 = 0x8000000e. The two
  // conversions undo each other as long as bits 31 to 62 of the 64-bit status are clear; other
  // high bits would be mixed into the code.
  return static_cast<std::uint32_t>(status) | static_cast<std::uint32_t>(status >> 32);
}

// ---------------------------------------------------------------------------
// Memory.

// EFI_MEMORY_TYPE.
enum efi_memory_type : std::uint32_t {
  // These numbers are exchanged with the firmware, in descriptors it returns and in allocation
  // requests, so they must not be renumbered.
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  // Boot services memory, code and data alike, belongs to the firmware until ExitBootServices
  // succeeds; after that the operating system may reuse it.
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  // Runtime services memory, code and data alike, stays in use by the firmware after
  // ExitBootServices and must not be reused by the kernel.
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  // The kernel may reuse this memory once it has finished with the ACPI tables in it, whereas
  // EfiACPIMemoryNVS has to be preserved.
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  // Memory that a confidential guest has been given but has not yet accepted; it must be accepted
  // before it is read or written.
  EfiUnacceptedMemoryType = 15,
  // One past the last type named here, useful as a bound or array size; it does not describe a
  // kind of memory.
  EfiMaxMemoryType = 16,
};

// EFI_ALLOCATE_TYPE.
enum efi_allocate_type : std::uint32_t {
  // The allocation type decides how AllocatePages reads the address passed through its memory
  // argument; with this one the incoming value is ignored.
  AllocateAnyPages = 0,
  // The incoming address is the highest one the allocation may occupy, which is how a caller keeps
  // a block below 4 GiB, for instance.
  AllocateMaxAddress = 1,
  // The incoming address is the exact start wanted; the call fails if those pages are not free,
  // with no fallback to another place.
  AllocateAddress = 2,
};

// Memory attributes (EFI_MEMORY_DESCRIPTOR Attribute, memory attribute
// protocol and GCD attribute masks), high bit first.
inline constexpr std::uint64_t EFI_MEMORY_RUNTIME = std::uint64_t{1} << 63;
inline constexpr std::uint64_t EFI_MEMORY_CPU_CRYPTO = 0x80000;
// Marks memory set aside for a specific purpose. Its type may still be EfiConventionalMemory, so
// code looking for ordinary free memory has to test this bit as well as the type.
inline constexpr std::uint64_t EFI_MEMORY_SP = 0x40000;
// RO, XP and RP are restrictions: setting one takes away write, execute or read access, and
// clearing it gives the access back.
inline constexpr std::uint64_t EFI_MEMORY_RO = 0x20000;
inline constexpr std::uint64_t EFI_MEMORY_MORE_RELIABLE = 0x10000;
inline constexpr std::uint64_t EFI_MEMORY_NV = 0x8000;
inline constexpr std::uint64_t EFI_MEMORY_XP = 0x4000;
inline constexpr std::uint64_t EFI_MEMORY_RP = 0x2000;
// Despite the similar wording this is a cacheability mode, like WB, WT, WC and UC below;
// EFI_MEMORY_RO is the bit that makes pages read-only.
inline constexpr std::uint64_t EFI_MEMORY_WP = 0x1000;
inline constexpr std::uint64_t EFI_MEMORY_UCE = 0x10;
inline constexpr std::uint64_t EFI_MEMORY_WB = 0x8;
inline constexpr std::uint64_t EFI_MEMORY_WT = 0x4;
inline constexpr std::uint64_t EFI_MEMORY_WC = 0x2;
inline constexpr std::uint64_t EFI_MEMORY_UC = 0x1;

// The unit of NumberOfPages and of the page counts in AllocatePages and FreePages, whatever page
// size the processor maps with: 512 of them make 2 MiB.
inline constexpr std::uint64_t efi_page_size = 4096;

// EFI_MEMORY_DESCRIPTOR: the same in both widths (addresses are u64 and
// aligned to 8). Firmware may space descriptors wider apart (DescriptorSize).
struct efi_memory_descriptor {
  // Held as a plain 32-bit number, since firmware can report types that efi_memory_type does not
  // name.
  std::uint32_t Type;
  // Spells out the four bytes that bring PhysicalStart to offset 8.
  std::uint32_t Pad;
  std::uint64_t PhysicalStart;
  std::uint64_t VirtualStart;
  // The region ends, exclusively, at PhysicalStart + NumberOfPages * efi_page_size: a start of
  // 0x100000 with 16 pages ends at 0x110000.
  std::uint64_t NumberOfPages;
  // In a memory map the cache and protection bits state what the region supports, not how it is
  // mapped at present. EFI_MEMORY_RUNTIME instead says that the region needs a runtime mapping.
  std::uint64_t Attribute;
};
static_assert(offsetof(efi_memory_descriptor, Type) == 0x00);
static_assert(offsetof(efi_memory_descriptor, PhysicalStart) == 0x08);
static_assert(offsetof(efi_memory_descriptor, VirtualStart) == 0x10);
static_assert(offsetof(efi_memory_descriptor, NumberOfPages) == 0x18);
static_assert(offsetof(efi_memory_descriptor, Attribute) == 0x20);
// This is the size of the known fields, not the step between entries. If the firmware reports a
// DescriptorSize of 48, the second entry starts at byte 48, and ordinary array indexing would read
// it from byte 40.
static_assert(sizeof(efi_memory_descriptor) == 40);

// ---------------------------------------------------------------------------
// Function slots.

// A firmware function slot: an ms_abi pointer of type Fn in the 64-bit
// layout, the 32-bit address word in the 32-bit layout.
template <typename Word, typename Fn>
using efi_function = std::conditional_t<sizeof(Word) == 8, Fn*, std::uint32_t>;

// Opaque handles and events of 64-bit firmware.
using efi_handle = void*;
using efi_event = void*;

// The 64-bit signatures, UINTN as std::uint64_t.
#define EFI_FN(name, ...) typedef efi_status __attribute__((ms_abi)) name(__VA_ARGS__)
using efi_u64 = std::uint64_t;
using efi_u32 = std::uint32_t;

// Boot services.
typedef efi_u64 __attribute__((ms_abi)) efi_raise_tpl_fn(efi_u64 new_tpl);
// Spelled out instead of using EFI_FN because it returns nothing. old_tpl is the value that the
// matching RaiseTPL call returned.
typedef void __attribute__((ms_abi)) efi_restore_tpl_fn(efi_u64 old_tpl);
// memory is read and written: it carries the address limit or wish in, according to type, and the
// start of the block out. pages counts 4 KiB units, not bytes.
EFI_FN(efi_allocate_pages_fn, efi_u32 type, efi_u32 memory_type, efi_u64 pages, efi_u64* memory);
EFI_FN(efi_free_pages_fn, efi_u64 memory, efi_u64 pages);
// map_size carries the buffer's capacity in bytes in, and the used or needed size out. map_key
// identifies this state of the map; a later allocation or free can change the map and make the key
// stale. descriptor_size is the step for walking the entries.
EFI_FN(efi_get_memory_map_fn, efi_u64* map_size, efi_memory_descriptor* map, efi_u64* map_key,
       efi_u64* descriptor_size, efi_u32* descriptor_version);
EFI_FN(efi_allocate_pool_fn, efi_u32 pool_type, efi_u64 size, void** buffer);
EFI_FN(efi_free_pool_fn, void* buffer);
// The callback is typed void*, so the compiler cannot check it: a function passed here has to use
// the firmware's calling convention itself.
EFI_FN(efi_create_event_fn, efi_u32 type, efi_u64 notify_tpl, void* notify_function, void* notify_context,
       efi_event* event);
// trigger_time counts units of 100 ns, so one second is 10,000,000. Stall takes microseconds
// instead, and mixing the two is off by a factor of ten.
EFI_FN(efi_set_timer_fn, efi_event event, efi_u32 type, efi_u64 trigger_time);
// Blocks until one of the events is signalled and stores that event's position in the array
// through index.
EFI_FN(efi_wait_for_event_fn, efi_u64 number_of_events, efi_event* event, efi_u64* index);
EFI_FN(efi_signal_event_fn, efi_event event);
EFI_FN(efi_close_event_fn, efi_event event);
EFI_FN(efi_check_event_fn, efi_event event);
// handle is read and written: a null handle stored there asks the firmware to create a new one,
// and an existing handle gains the protocol. The firmware keeps the interface pointer, so the
// object behind it has to outlive the installation.
EFI_FN(efi_install_protocol_interface_fn, efi_handle* handle, const efi_guid* protocol, efi_u32 interface_type,
       void* interface);
EFI_FN(efi_reinstall_protocol_interface_fn, efi_handle handle, const efi_guid* protocol, void* old_interface,
       void* new_interface);
EFI_FN(efi_uninstall_protocol_interface_fn, efi_handle handle, const efi_guid* protocol, void* interface);
EFI_FN(efi_handle_protocol_fn, efi_handle handle, const efi_guid* protocol, void** interface);
EFI_FN(efi_register_protocol_notify_fn, const efi_guid* protocol, efi_event event, void** registration);
// buffer_size is in bytes, not handles. A result of 24 bytes means three handles from 64-bit
// firmware and six from 32-bit firmware.
EFI_FN(efi_locate_handle_fn, efi_u32 search_type, const efi_guid* protocol, void* search_key, efi_u64* buffer_size,
       efi_handle* buffer);
// On success device_path is moved forward to the part of the path that the found device did not
// match, so pass a copy of the pointer if the start is needed later.
EFI_FN(efi_locate_device_path_fn, const efi_guid* protocol, void** device_path, efi_handle* device);
// The firmware stores the pointer and does not copy the table, so the memory must stay valid for
// whoever reads it later. A null table removes the entry with this GUID.
EFI_FN(efi_install_configuration_table_fn, const efi_guid* guid, void* table);
// With a non-null source_buffer the image is taken from those source_size bytes in memory;
// otherwise device_path says where to load it from.
EFI_FN(efi_load_image_fn, std::uint8_t boot_policy, efi_handle parent_image_handle, void* device_path,
       void* source_buffer, efi_u64 source_size, efi_handle* image_handle);
EFI_FN(efi_start_image_fn, efi_handle image_handle, efi_u64* exit_data_size, char16_t** exit_data);
EFI_FN(efi_exit_fn, efi_handle image_handle, efi_status exit_status, efi_u64 exit_data_size, char16_t* exit_data);
EFI_FN(efi_unload_image_fn, efi_handle image_handle);
// Succeeds only with the key of the current memory map. After a refusal for a stale key the caller
// has to fetch the map again and retry; after success no boot service may be called.
EFI_FN(efi_exit_boot_services_fn, efi_handle image_handle, efi_u64 map_key);
EFI_FN(efi_get_next_monotonic_count_fn, efi_u64* count);
EFI_FN(efi_stall_fn, efi_u64 microseconds);
// timeout is in seconds, and 0 switches the watchdog off.
EFI_FN(efi_set_watchdog_timer_fn, efi_u64 timeout, efi_u64 watchdog_code, efi_u64 data_size,
       char16_t* watchdog_data);
EFI_FN(efi_connect_controller_fn, efi_handle controller_handle, efi_handle* driver_image_handle,
       void* remaining_device_path, std::uint8_t recursive);
EFI_FN(efi_disconnect_controller_fn, efi_handle controller_handle, efi_handle driver_image_handle,
       efi_handle child_handle);
EFI_FN(efi_open_protocol_fn, efi_handle handle, const efi_guid* protocol, void** interface, efi_handle agent_handle,
       efi_handle controller_handle, efi_u32 attributes);
EFI_FN(efi_close_protocol_fn, efi_handle handle, const efi_guid* protocol, efi_handle agent_handle,
       efi_handle controller_handle);
EFI_FN(efi_open_protocol_information_fn, efi_handle handle, const efi_guid* protocol, void** entry_buffer,
       efi_u64* entry_count);
EFI_FN(efi_protocols_per_handle_fn, efi_handle handle, efi_guid*** protocol_buffer, efi_u64* protocol_buffer_count);
// The firmware allocates the handle array from pool, and the caller returns it with FreePool.
// no_handles is a count, unlike LocateHandle's byte size.
EFI_FN(efi_locate_handle_buffer_fn, efi_u32 search_type, const efi_guid* protocol, void* search_key,
       efi_u64* no_handles, efi_handle** buffer);
EFI_FN(efi_locate_protocol_fn, const efi_guid* protocol, void* registration, void** interface);
// The variable part is a list of GUID pointer and interface pointer pairs, ended by a null
// pointer. Without the terminator the firmware would go on reading arguments that were not passed.
typedef efi_status __attribute__((ms_abi)) efi_install_multiple_protocol_interfaces_fn(efi_handle* handle, ...);
// Takes the handle by value, unlike the install call, followed by the same null-ended list of
// pairs.
typedef efi_status __attribute__((ms_abi)) efi_uninstall_multiple_protocol_interfaces_fn(efi_handle handle, ...);
EFI_FN(efi_calculate_crc32_fn, const void* data, efi_u64 data_size, efi_u32* crc32);
typedef void __attribute__((ms_abi)) efi_copy_mem_fn(void* destination, const void* source, efi_u64 length);
// Size comes before value, the reverse of memset's argument order; swapping them still compiles,
// since both are integers.
typedef void __attribute__((ms_abi)) efi_set_mem_fn(void* buffer, efi_u64 size, std::uint8_t value);
EFI_FN(efi_create_event_ex_fn, efi_u32 type, efi_u64 notify_tpl, void* notify_function, const void* notify_context,
       const efi_guid* event_group, efi_event* event);

// Runtime services.
EFI_FN(efi_get_time_fn, void* time, void* capabilities);
EFI_FN(efi_set_time_fn, void* time);
EFI_FN(efi_get_wakeup_time_fn, std::uint8_t* enabled, std::uint8_t* pending, void* time);
EFI_FN(efi_set_wakeup_time_fn, std::uint8_t enable, void* time);
// Meant for use after ExitBootServices. descriptor_size is again the step between entries, so a
// map built with wider spacing than 40 bytes must pass that spacing here.
EFI_FN(efi_set_virtual_address_map_fn, efi_u64 memory_map_size, efi_u64 descriptor_size, efi_u32 descriptor_version,
       efi_memory_descriptor* virtual_map);
EFI_FN(efi_convert_pointer_fn, efi_u64 debug_disposition, void** address);
// data_size carries the capacity of data in and the variable's size out, both in bytes. The name
// is 0-terminated UTF-16, and a variable is identified by its name together with vendor_guid.
EFI_FN(efi_get_variable_fn, const char16_t* variable_name, const efi_guid* vendor_guid, efi_u32* attributes,
       efi_u64* data_size, void* data);
// Name and GUID are both inputs and outputs: each call needs the pair returned by the previous
// one, and an empty name starts the enumeration.
EFI_FN(efi_get_next_variable_name_fn, efi_u64* variable_name_size, char16_t* variable_name, efi_guid* vendor_guid);
// Outside append writes, a data_size of 0 deletes the variable instead of storing an empty one.
EFI_FN(efi_set_variable_fn, const char16_t* variable_name, const efi_guid* vendor_guid, efi_u32 attributes,
       efi_u64 data_size, const void* data);
EFI_FN(efi_get_next_high_monotonic_count_fn, efi_u32* high_count);
// No status comes back, because a successful reset does not return to the caller.
typedef void __attribute__((ms_abi)) efi_reset_system_fn(efi_u32 reset_type, efi_status reset_status,
                                                         efi_u64 data_size, void* reset_data);
EFI_FN(efi_update_capsule_fn, void** capsule_header_array, efi_u64 capsule_count, efi_u64 scatter_gather_list);
EFI_FN(efi_query_capsule_capabilities_fn, void** capsule_header_array, efi_u64 capsule_count,
       efi_u64* maximum_capsule_size, efi_u32* reset_type);
EFI_FN(efi_query_variable_info_fn, efi_u32 attributes, efi_u64* maximum_variable_storage_size,
       efi_u64* remaining_variable_storage_size, efi_u64* maximum_variable_size);

// Simple text output protocol.
EFI_FN(efi_text_reset_fn, void* self, std::uint8_t extended_verification);
// The string is 0-terminated UTF-16. A line feed does not return the cursor to the first column,
// so text lines end in "\r\n".
EFI_FN(efi_text_string_fn, void* self, const char16_t* string);
EFI_FN(efi_text_query_mode_fn, void* self, efi_u64 mode_number, efi_u64* columns, efi_u64* rows);
EFI_FN(efi_text_set_mode_fn, void* self, efi_u64 mode_number);
EFI_FN(efi_text_set_attribute_fn, void* self, efi_u64 attribute);
EFI_FN(efi_text_clear_screen_fn, void* self);
EFI_FN(efi_text_set_cursor_position_fn, void* self, efi_u64 column, efi_u64 row);
EFI_FN(efi_text_enable_cursor_fn, void* self, std::uint8_t visible);

// Loaded image protocol.
EFI_FN(efi_image_unload_fn, efi_handle image_handle);

// Memory attribute protocol.
EFI_FN(efi_get_memory_attributes_fn, void* self, efi_u64 base_address, efi_u64 length, efi_u64* attributes);
// Adds the given restrictions and leaves the others as they are. Turning writable data into
// read-only code therefore takes two calls, one to set EFI_MEMORY_RO and one to clear
// EFI_MEMORY_XP. Base and length have to be page-aligned.
EFI_FN(efi_set_memory_attributes_fn, void* self, efi_u64 base_address, efi_u64 length, efi_u64 attributes);
EFI_FN(efi_clear_memory_attributes_fn, void* self, efi_u64 base_address, efi_u64 length, efi_u64 attributes);

// EFI_RNG_PROTOCOL.
EFI_FN(efi_rng_get_info_fn, void* self, efi_u64* algorithm_list_size, efi_guid* algorithm_list);
// A null algorithm selects the firmware's default one. value_length is the number of random bytes
// wanted, and value must have room for all of them.
EFI_FN(efi_rng_get_rng_fn, void* self, const efi_guid* algorithm, efi_u64 value_length, std::uint8_t* value);

// The firmware's memory acceptance protocol: its one function.
EFI_FN(efi_allow_unaccepted_memory_fn, void* self);

// DXE services (those of the GCD memory space the stub uses are typed; the
// others keep a generic signature).
template <typename Word>
struct efi_gcd_memory_space_descriptor;
// The descriptor template is declared just above and defined further down, because this signature
// needs its name while a pointer does not need its layout.
EFI_FN(efi_get_memory_space_descriptor_fn, efi_u64 base_address,
       efi_gcd_memory_space_descriptor<std::uint64_t>* descriptor);
EFI_FN(efi_set_memory_space_attributes_fn, efi_u64 base_address, efi_u64 length, efi_u64 attributes);
// Gives an unused slot its width and place. The empty parameter list is not the service's real
// one, so a slot has to get a proper signature before code calls it.
EFI_FN(efi_dxe_service_fn, void);

#undef EFI_FN

// ---------------------------------------------------------------------------
// EFI_BOOT_SERVICES, every slot in order.
template <typename Word>
struct efi_boot_services {
  // Resolves to an 8-byte function pointer or a 4-byte address word according to Word. One member
  // list thus yields both layouts, but a slot of the 32-bit layout is a number and cannot be
  // called directly.
  template <typename Fn>
  using fn = efi_function<Word, Fn>;
  // The header takes 0x18 bytes in both widths, so the first service starts at the same offset in
  // either layout.
  efi_table_header Hdr;
  fn<efi_raise_tpl_fn> RaiseTPL;
  fn<efi_restore_tpl_fn> RestoreTPL;
  fn<efi_allocate_pages_fn> AllocatePages;
  fn<efi_free_pages_fn> FreePages;
  fn<efi_get_memory_map_fn> GetMemoryMap;
  fn<efi_allocate_pool_fn> AllocatePool;
  fn<efi_free_pool_fn> FreePool;
  fn<efi_create_event_fn> CreateEvent;
  fn<efi_set_timer_fn> SetTimer;
  fn<efi_wait_for_event_fn> WaitForEvent;
  fn<efi_signal_event_fn> SignalEvent;
  fn<efi_close_event_fn> CloseEvent;
  fn<efi_check_event_fn> CheckEvent;
  fn<efi_install_protocol_interface_fn> InstallProtocolInterface;
  fn<efi_reinstall_protocol_interface_fn> ReinstallProtocolInterface;
  fn<efi_uninstall_protocol_interface_fn> UninstallProtocolInterface;
  fn<efi_handle_protocol_fn> HandleProtocol;
  // Holds the place of one pointer. Dropping it would move RegisterProtocolNotify and the slots
  // after it, and calls would reach the wrong service.
  Word Reserved;
  fn<efi_register_protocol_notify_fn> RegisterProtocolNotify;
  fn<efi_locate_handle_fn> LocateHandle;
  fn<efi_locate_device_path_fn> LocateDevicePath;
  fn<efi_install_configuration_table_fn> InstallConfigurationTable;
  fn<efi_load_image_fn> LoadImage;
  fn<efi_start_image_fn> StartImage;
  fn<efi_exit_fn> Exit;
  fn<efi_unload_image_fn> UnloadImage;
  // Marks the end of this table's use: once the call has succeeded, the slots here, including
  // those for freeing memory and printing through the firmware, are off limits.
  fn<efi_exit_boot_services_fn> ExitBootServices;
  fn<efi_get_next_monotonic_count_fn> GetNextMonotonicCount;
  fn<efi_stall_fn> Stall;
  fn<efi_set_watchdog_timer_fn> SetWatchdogTimer;
  fn<efi_connect_controller_fn> ConnectController;
  fn<efi_disconnect_controller_fn> DisconnectController;
  fn<efi_open_protocol_fn> OpenProtocol;
  fn<efi_close_protocol_fn> CloseProtocol;
  fn<efi_open_protocol_information_fn> OpenProtocolInformation;
  fn<efi_protocols_per_handle_fn> ProtocolsPerHandle;
  fn<efi_locate_handle_buffer_fn> LocateHandleBuffer;
  fn<efi_locate_protocol_fn> LocateProtocol;
  fn<efi_install_multiple_protocol_interfaces_fn> InstallMultipleProtocolInterfaces;
  fn<efi_uninstall_multiple_protocol_interfaces_fn> UninstallMultipleProtocolInterfaces;
  fn<efi_calculate_crc32_fn> CalculateCrc32;
  fn<efi_copy_mem_fn> CopyMem;
  fn<efi_set_mem_fn> SetMem;
  fn<efi_create_event_ex_fn> CreateEventEx;
};
using efi_boot_services64 = efi_boot_services<std::uint64_t>;
using efi_boot_services32 = efi_boot_services<std::uint32_t>;

// Hdr.Signature of the boot services table: "BOOTSERV".
inline constexpr std::uint64_t efi_boot_services_signature = 0x56524553544f4f42;

// Checks one field in both layouts. With n counted from 0 after the header, a slot lies at 0x18 +
// 8n or 0x18 + 4n: HandleProtocol is n = 16, which gives 0x98 and 0x58. An inserted or missing
// member breaks the build at the first row it shifts.
#define EFI_BS_OFFSET(field, at64, at32)                          \
  static_assert(offsetof(efi_boot_services64, field) == (at64)); \
  static_assert(offsetof(efi_boot_services32, field) == (at32))
EFI_BS_OFFSET(Hdr, 0x00, 0x00);
EFI_BS_OFFSET(RaiseTPL, 0x18, 0x18);
EFI_BS_OFFSET(RestoreTPL, 0x20, 0x1c);
EFI_BS_OFFSET(AllocatePages, 0x28, 0x20);
EFI_BS_OFFSET(FreePages, 0x30, 0x24);
EFI_BS_OFFSET(GetMemoryMap, 0x38, 0x28);
EFI_BS_OFFSET(AllocatePool, 0x40, 0x2c);
EFI_BS_OFFSET(FreePool, 0x48, 0x30);
EFI_BS_OFFSET(CreateEvent, 0x50, 0x34);
EFI_BS_OFFSET(SetTimer, 0x58, 0x38);
EFI_BS_OFFSET(WaitForEvent, 0x60, 0x3c);
EFI_BS_OFFSET(SignalEvent, 0x68, 0x40);
EFI_BS_OFFSET(CloseEvent, 0x70, 0x44);
EFI_BS_OFFSET(CheckEvent, 0x78, 0x48);
EFI_BS_OFFSET(InstallProtocolInterface, 0x80, 0x4c);
EFI_BS_OFFSET(ReinstallProtocolInterface, 0x88, 0x50);
EFI_BS_OFFSET(UninstallProtocolInterface, 0x90, 0x54);
EFI_BS_OFFSET(HandleProtocol, 0x98, 0x58);
EFI_BS_OFFSET(Reserved, 0xa0, 0x5c);
EFI_BS_OFFSET(RegisterProtocolNotify, 0xa8, 0x60);
EFI_BS_OFFSET(LocateHandle, 0xb0, 0x64);
EFI_BS_OFFSET(LocateDevicePath, 0xb8, 0x68);
EFI_BS_OFFSET(InstallConfigurationTable, 0xc0, 0x6c);
EFI_BS_OFFSET(LoadImage, 0xc8, 0x70);
EFI_BS_OFFSET(StartImage, 0xd0, 0x74);
EFI_BS_OFFSET(Exit, 0xd8, 0x78);
EFI_BS_OFFSET(UnloadImage, 0xe0, 0x7c);
EFI_BS_OFFSET(ExitBootServices, 0xe8, 0x80);
EFI_BS_OFFSET(GetNextMonotonicCount, 0xf0, 0x84);
EFI_BS_OFFSET(Stall, 0xf8, 0x88);
EFI_BS_OFFSET(SetWatchdogTimer, 0x100, 0x8c);
EFI_BS_OFFSET(ConnectController, 0x108, 0x90);
EFI_BS_OFFSET(DisconnectController, 0x110, 0x94);
EFI_BS_OFFSET(OpenProtocol, 0x118, 0x98);
EFI_BS_OFFSET(CloseProtocol, 0x120, 0x9c);
EFI_BS_OFFSET(OpenProtocolInformation, 0x128, 0xa0);
EFI_BS_OFFSET(ProtocolsPerHandle, 0x130, 0xa4);
EFI_BS_OFFSET(LocateHandleBuffer, 0x138, 0xa8);
EFI_BS_OFFSET(LocateProtocol, 0x140, 0xac);
EFI_BS_OFFSET(InstallMultipleProtocolInterfaces, 0x148, 0xb0);
EFI_BS_OFFSET(UninstallMultipleProtocolInterfaces, 0x150, 0xb4);
EFI_BS_OFFSET(CalculateCrc32, 0x158, 0xb8);
EFI_BS_OFFSET(CopyMem, 0x160, 0xbc);
EFI_BS_OFFSET(SetMem, 0x168, 0xc0);
EFI_BS_OFFSET(CreateEventEx, 0x170, 0xc4);
#undef EFI_BS_OFFSET
// The sizes confirm the slot count: (0x178 - 0x18) / 8 and (0xc8 - 0x18) / 4 are both 44, so
// nothing trails CreateEventEx.
static_assert(sizeof(efi_boot_services64) == 0x178);
static_assert(sizeof(efi_boot_services32) == 0xc8);

// ---------------------------------------------------------------------------
// EFI_RUNTIME_SERVICES, every slot in order.
template <typename Word>
struct efi_runtime_services {
  template <typename Fn>
  using fn = efi_function<Word, Fn>;
  // Signature in this header is what efi_runtime_services_signature is compared with; the services
  // follow directly at 0x18.
  efi_table_header Hdr;
  fn<efi_get_time_fn> GetTime;
  fn<efi_set_time_fn> SetTime;
  fn<efi_get_wakeup_time_fn> GetWakeupTime;
  fn<efi_set_wakeup_time_fn> SetWakeupTime;
  fn<efi_set_virtual_address_map_fn> SetVirtualAddressMap;
  fn<efi_convert_pointer_fn> ConvertPointer;
  fn<efi_get_variable_fn> GetVariable;
  fn<efi_get_next_variable_name_fn> GetNextVariableName;
  fn<efi_set_variable_fn> SetVariable;
  fn<efi_get_next_high_monotonic_count_fn> GetNextHighMonotonicCount;
  // Alone among these slots in having no status result, so a caller needs its own way to stop if
  // the reset does not happen.
  fn<efi_reset_system_fn> ResetSystem;
  fn<efi_update_capsule_fn> UpdateCapsule;
  fn<efi_query_capsule_capabilities_fn> QueryCapsuleCapabilities;
  fn<efi_query_variable_info_fn> QueryVariableInfo;
};
using efi_runtime_services64 = efi_runtime_services<std::uint64_t>;
using efi_runtime_services32 = efi_runtime_services<std::uint32_t>;

// Hdr.Signature of the runtime services table: "RUNTSERV".
inline constexpr std::uint64_t efi_runtime_services_signature = 0x56524553544e5552;

// Uses the same arithmetic as the boot services check: GetVariable is slot 6, so it lies at 0x18 +
// 48 = 0x48 with pointers and at 0x18 + 24 = 0x30 with address words.
#define EFI_RT_OFFSET(field, at64, at32)                            \
  static_assert(offsetof(efi_runtime_services64, field) == (at64)); \
  static_assert(offsetof(efi_runtime_services32, field) == (at32))
EFI_RT_OFFSET(Hdr, 0x00, 0x00);
EFI_RT_OFFSET(GetTime, 0x18, 0x18);
EFI_RT_OFFSET(SetTime, 0x20, 0x1c);
EFI_RT_OFFSET(GetWakeupTime, 0x28, 0x20);
EFI_RT_OFFSET(SetWakeupTime, 0x30, 0x24);
EFI_RT_OFFSET(SetVirtualAddressMap, 0x38, 0x28);
EFI_RT_OFFSET(ConvertPointer, 0x40, 0x2c);
EFI_RT_OFFSET(GetVariable, 0x48, 0x30);
EFI_RT_OFFSET(GetNextVariableName, 0x50, 0x34);
EFI_RT_OFFSET(SetVariable, 0x58, 0x38);
EFI_RT_OFFSET(GetNextHighMonotonicCount, 0x60, 0x3c);
EFI_RT_OFFSET(ResetSystem, 0x68, 0x40);
EFI_RT_OFFSET(UpdateCapsule, 0x70, 0x44);
EFI_RT_OFFSET(QueryCapsuleCapabilities, 0x78, 0x48);
EFI_RT_OFFSET(QueryVariableInfo, 0x80, 0x4c);
#undef EFI_RT_OFFSET
// Both sizes come to 14 slots after the header: 0x70 / 8 and 0x38 / 4.
static_assert(sizeof(efi_runtime_services64) == 0x88);
static_assert(sizeof(efi_runtime_services32) == 0x50);

// ---------------------------------------------------------------------------
// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL.
template <typename Word>
struct efi_simple_text_output_protocol {
  template <typename Fn>
  using fn = efi_function<Word, Fn>;
  fn<efi_text_reset_fn> Reset;
  fn<efi_text_string_fn> OutputString;
  // Shares OutputString's signature but prints nothing; it reports whether the device can show the
  // string.
  fn<efi_text_string_fn> TestString;
  fn<efi_text_query_mode_fn> QueryMode;
  fn<efi_text_set_mode_fn> SetMode;
  fn<efi_text_set_attribute_fn> SetAttribute;
  fn<efi_text_clear_screen_fn> ClearScreen;
  fn<efi_text_set_cursor_position_fn> SetCursorPosition;
  fn<efi_text_enable_cursor_fn> EnableCursor;
  // A pointer to the mode record, kept as a bare address so that the member is 8 or 4 bytes wide
  // like the slots before it. It must be turned into a pointer before use.
  Word Mode;  // SIMPLE_TEXT_OUTPUT_MODE
};
using efi_simple_text_output_protocol64 = efi_simple_text_output_protocol<std::uint64_t>;
using efi_simple_text_output_protocol32 = efi_simple_text_output_protocol<std::uint32_t>;

// This protocol has no table header, so slot n lies at 8n or 4n: SetAttribute, n = 5, is at 0x28
// and 0x14.
#define EFI_TO_OFFSET(field, at64, at32)                                       \
  static_assert(offsetof(efi_simple_text_output_protocol64, field) == (at64)); \
  static_assert(offsetof(efi_simple_text_output_protocol32, field) == (at32))
EFI_TO_OFFSET(Reset, 0x00, 0x00);
EFI_TO_OFFSET(OutputString, 0x08, 0x04);
EFI_TO_OFFSET(TestString, 0x10, 0x08);
EFI_TO_OFFSET(QueryMode, 0x18, 0x0c);
EFI_TO_OFFSET(SetMode, 0x20, 0x10);
EFI_TO_OFFSET(SetAttribute, 0x28, 0x14);
EFI_TO_OFFSET(ClearScreen, 0x30, 0x18);
EFI_TO_OFFSET(SetCursorPosition, 0x38, 0x1c);
EFI_TO_OFFSET(EnableCursor, 0x40, 0x20);
EFI_TO_OFFSET(Mode, 0x48, 0x24);
#undef EFI_TO_OFFSET
// Nine functions and the Mode word make ten members, 80 bytes with 64-bit firmware and 40 with
// 32-bit firmware.
static_assert(sizeof(efi_simple_text_output_protocol64) == 0x50);
static_assert(sizeof(efi_simple_text_output_protocol32) == 0x28);

// ---------------------------------------------------------------------------
// EFI_LOADED_IMAGE_PROTOCOL.
template <typename Word>
struct efi_loaded_image_protocol {
  // Four bytes in both widths. The 64-bit layout then has a four-byte gap before ParentHandle at
  // 8, while the 32-bit one continues at 4.
  std::uint32_t Revision;
  // Handles and pointers in this record are held as address words, so one definition serves both
  // widths; they need a conversion before they can be dereferenced.
  Word ParentHandle;
  Word SystemTable;
  Word DeviceHandle;
  Word FilePath;
  Word Reserved;
  // Counts bytes, not characters: 20 bytes of UTF-16 options are 10 code units. Readers should go
  // by this size and not count on a terminator in LoadOptions.
  std::uint32_t LoadOptionsSize;
  Word LoadOptions;
  Word ImageBase;
  // Stays 64 bits wide even with 32-bit firmware. There ImageBase ends at 0x24, and alignment
  // moves this field to 0x28.
  std::uint64_t ImageSize;
  std::uint32_t ImageCodeType;  // efi_memory_type
  std::uint32_t ImageDataType;  // efi_memory_type
  efi_function<Word, efi_image_unload_fn> Unload;
};
using efi_loaded_image_protocol64 = efi_loaded_image_protocol<std::uint64_t>;
using efi_loaded_image_protocol32 = efi_loaded_image_protocol<std::uint32_t>;

// Padding around the fixed-width fields rules out a simple slot formula here, so each row states
// both offsets in full.
#define EFI_LI_OFFSET(field, at64, at32)                                 \
  static_assert(offsetof(efi_loaded_image_protocol64, field) == (at64)); \
  static_assert(offsetof(efi_loaded_image_protocol32, field) == (at32))
EFI_LI_OFFSET(Revision, 0x00, 0x00);
EFI_LI_OFFSET(ParentHandle, 0x08, 0x04);
EFI_LI_OFFSET(SystemTable, 0x10, 0x08);
EFI_LI_OFFSET(DeviceHandle, 0x18, 0x0c);
EFI_LI_OFFSET(FilePath, 0x20, 0x10);
EFI_LI_OFFSET(Reserved, 0x28, 0x14);
EFI_LI_OFFSET(LoadOptionsSize, 0x30, 0x18);
EFI_LI_OFFSET(LoadOptions, 0x38, 0x1c);
EFI_LI_OFFSET(ImageBase, 0x40, 0x20);
EFI_LI_OFFSET(ImageSize, 0x48, 0x28);
EFI_LI_OFFSET(ImageCodeType, 0x50, 0x30);
EFI_LI_OFFSET(ImageDataType, 0x54, 0x34);
EFI_LI_OFFSET(Unload, 0x58, 0x38);
#undef EFI_LI_OFFSET
// The 64-bit record ends with Unload at 0x58 + 8 = 0x60. In the 32-bit one Unload ends at 0x3c,
// and the 8-byte alignment of ImageSize rounds the size up to 0x40.
static_assert(sizeof(efi_loaded_image_protocol64) == 0x60);
static_assert(sizeof(efi_loaded_image_protocol32) == 0x40);

// ---------------------------------------------------------------------------
// EFI_MEMORY_ATTRIBUTE_PROTOCOL.
template <typename Word>
struct efi_memory_attribute_protocol {
  template <typename Fn>
  using fn = efi_function<Word, Fn>;
  // Gives one attribute value for the whole range, so it fails when pages in the range differ;
  // query smaller ranges in that case.
  fn<efi_get_memory_attributes_fn> GetMemoryAttributes;
  // Paired with ClearMemoryAttributes: this slot adds restrictions and the other removes them, and
  // neither replaces the full set.
  fn<efi_set_memory_attributes_fn> SetMemoryAttributes;
  fn<efi_clear_memory_attributes_fn> ClearMemoryAttributes;
};
using efi_memory_attribute_protocol64 = efi_memory_attribute_protocol<std::uint64_t>;
using efi_memory_attribute_protocol32 = efi_memory_attribute_protocol<std::uint32_t>;
static_assert(offsetof(efi_memory_attribute_protocol64, GetMemoryAttributes) == 0x00);
static_assert(offsetof(efi_memory_attribute_protocol64, SetMemoryAttributes) == 0x08);
static_assert(offsetof(efi_memory_attribute_protocol64, ClearMemoryAttributes) == 0x10);
// Three slots and no header, so the size is 3 * 8 here and 3 * 4 in the 32-bit layout.
static_assert(sizeof(efi_memory_attribute_protocol64) == 0x18);
static_assert(offsetof(efi_memory_attribute_protocol32, GetMemoryAttributes) == 0x00);
static_assert(offsetof(efi_memory_attribute_protocol32, SetMemoryAttributes) == 0x04);
static_assert(offsetof(efi_memory_attribute_protocol32, ClearMemoryAttributes) == 0x08);
static_assert(sizeof(efi_memory_attribute_protocol32) == 0x0c);

// ---------------------------------------------------------------------------
// EFI_RNG_PROTOCOL.
template <typename Word>
struct efi_rng_protocol {
  template <typename Fn>
  using fn = efi_function<Word, Fn>;
  fn<efi_rng_get_info_fn> GetInfo;
  fn<efi_rng_get_rng_fn> GetRNG;
};
using efi_rng_protocol64 = efi_rng_protocol<std::uint64_t>;
using efi_rng_protocol32 = efi_rng_protocol<std::uint32_t>;
// The second slot's offset and the total size together fix both members: GetRNG at 8 in a 16-byte
// table leaves exactly one pointer in front of it.
static_assert(offsetof(efi_rng_protocol64, GetRNG) == 0x08 && sizeof(efi_rng_protocol64) == 0x10);
static_assert(offsetof(efi_rng_protocol32, GetRNG) == 0x04 && sizeof(efi_rng_protocol32) == 0x08);

// The firmware's memory acceptance protocol (opt-in to unaccepted memory).
template <typename Word>
struct efi_unaccepted_memory_opt_in_protocol {
  // By calling this the loader tells the firmware that it can deal with unaccepted memory. It has
  // to happen before ExitBootServices, where the firmware otherwise accepts the remaining memory
  // itself.
  efi_function<Word, efi_allow_unaccepted_memory_fn> AllowUnacceptedMemory;
};
using efi_unaccepted_memory_opt_in_protocol64 = efi_unaccepted_memory_opt_in_protocol<std::uint64_t>;
using efi_unaccepted_memory_opt_in_protocol32 = efi_unaccepted_memory_opt_in_protocol<std::uint32_t>;
static_assert(sizeof(efi_unaccepted_memory_opt_in_protocol64) == 0x08);
static_assert(sizeof(efi_unaccepted_memory_opt_in_protocol32) == 0x04);

// ---------------------------------------------------------------------------
// The DXE services table and the GCD memory space.

// EFI_GCD_MEMORY_TYPE.
enum efi_gcd_memory_type : std::uint32_t {
  // This numbering is separate from efi_memory_type and the two must not be mixed: 2 means system
  // memory here but EfiLoaderData there, and unaccepted memory is 6 here but 15 there.
  EfiGcdMemoryTypeNonExistent = 0,
  EfiGcdMemoryTypeReserved = 1,
  EfiGcdMemoryTypeSystemMemory = 2,
  EfiGcdMemoryTypeMemoryMappedIo = 3,
  EfiGcdMemoryTypePersistent = 4,
  EfiGcdMemoryTypeMoreReliable = 5,
  EfiGcdMemoryTypeUnaccepted = 6,
};

// EFI_GCD_MEMORY_SPACE_DESCRIPTOR: the fields up to GcdMemoryType lie alike
// in both widths; the handles differ.
template <typename Word>
struct efi_gcd_memory_space_descriptor {
  std::uint64_t BaseAddress;
  // In bytes, unlike the page count of a memory map descriptor; the region is [BaseAddress,
  // BaseAddress + Length).
  std::uint64_t Length;
  // The attributes the region can be given, while the Attributes field holds those in force now. A
  // request to set an attribute outside the capabilities is refused.
  std::uint64_t Capabilities;
  std::uint64_t Attributes;
  // Four bytes wide in both layouts, ending at 0x24. The 32-bit handles follow at once, and the
  // 64-bit ones wait for the next multiple of 8, at 0x28.
  std::uint32_t GcdMemoryType;  // efi_gcd_memory_type
  Word ImageHandle;
  Word DeviceHandle;
};
using efi_gcd_memory_space_descriptor64 = efi_gcd_memory_space_descriptor<std::uint64_t>;
using efi_gcd_memory_space_descriptor32 = efi_gcd_memory_space_descriptor<std::uint32_t>;

#define EFI_GCD_OFFSET(field, at64, at32)                                      \
  static_assert(offsetof(efi_gcd_memory_space_descriptor64, field) == (at64)); \
  static_assert(offsetof(efi_gcd_memory_space_descriptor32, field) == (at32))
EFI_GCD_OFFSET(BaseAddress, 0x00, 0x00);
EFI_GCD_OFFSET(Length, 0x08, 0x08);
EFI_GCD_OFFSET(Capabilities, 0x10, 0x10);
EFI_GCD_OFFSET(Attributes, 0x18, 0x18);
EFI_GCD_OFFSET(GcdMemoryType, 0x20, 0x20);
EFI_GCD_OFFSET(ImageHandle, 0x28, 0x24);
EFI_GCD_OFFSET(DeviceHandle, 0x30, 0x28);
#undef EFI_GCD_OFFSET
// The 64-bit record ends at 0x30 + 8 = 0x38. The 32-bit one ends at 0x2c and is padded to 0x30,
// because its u64 fields need 8-byte alignment.
static_assert(sizeof(efi_gcd_memory_space_descriptor64) == 0x38);
static_assert(sizeof(efi_gcd_memory_space_descriptor32) == 0x30);

// DXE_SERVICES, every slot in order.
template <typename Word>
struct efi_dxe_services {
  template <typename Fn>
  using fn = efi_function<Word, Fn>;
  // The same 0x18-byte header as in the other service tables, so its signature can be compared
  // with efi_dxe_services_signature before a slot is used.
  efi_table_header Hdr;
  fn<efi_dxe_service_fn> AddMemorySpace;
  fn<efi_dxe_service_fn> AllocateMemorySpace;
  fn<efi_dxe_service_fn> FreeMemorySpace;
  fn<efi_dxe_service_fn> RemoveMemorySpace;
  // This slot and the next carry real signatures. The descriptor is a record the caller provides,
  // and the firmware fills it with the region that contains the address asked about.
  fn<efi_get_memory_space_descriptor_fn> GetMemorySpaceDescriptor;
  fn<efi_set_memory_space_attributes_fn> SetMemorySpaceAttributes;
  fn<efi_dxe_service_fn> GetMemorySpaceMap;
  fn<efi_dxe_service_fn> AddIoSpace;
  fn<efi_dxe_service_fn> AllocateIoSpace;
  fn<efi_dxe_service_fn> FreeIoSpace;
  fn<efi_dxe_service_fn> RemoveIoSpace;
  fn<efi_dxe_service_fn> GetIoSpaceDescriptor;
  fn<efi_dxe_service_fn> GetIoSpaceMap;
  fn<efi_dxe_service_fn> Dispatch;
  fn<efi_dxe_service_fn> Schedule;
  fn<efi_dxe_service_fn> Trust;
  fn<efi_dxe_service_fn> ProcessFirmwareVolume;
  // Belongs with the memory-space services by subject but comes last in the table; moving it up
  // beside them would shift the slots in between.
  fn<efi_dxe_service_fn> SetMemorySpaceCapabilities;
};
using efi_dxe_services64 = efi_dxe_services<std::uint64_t>;
using efi_dxe_services32 = efi_dxe_services<std::uint32_t>;

// Hdr.Signature of the DXE services table: "DXE_SERV".
inline constexpr std::uint64_t efi_dxe_services_signature = 0x565245535f455844;

// Slot n lies at 0x18 + 8n or 0x18 + 4n: GetMemorySpaceDescriptor is n = 4, hence 0x38 and 0x28.
#define EFI_DXE_OFFSET(field, at64, at32)                       \
  static_assert(offsetof(efi_dxe_services64, field) == (at64)); \
  static_assert(offsetof(efi_dxe_services32, field) == (at32))
EFI_DXE_OFFSET(Hdr, 0x00, 0x00);
EFI_DXE_OFFSET(AddMemorySpace, 0x18, 0x18);
EFI_DXE_OFFSET(AllocateMemorySpace, 0x20, 0x1c);
EFI_DXE_OFFSET(FreeMemorySpace, 0x28, 0x20);
EFI_DXE_OFFSET(RemoveMemorySpace, 0x30, 0x24);
EFI_DXE_OFFSET(GetMemorySpaceDescriptor, 0x38, 0x28);
EFI_DXE_OFFSET(SetMemorySpaceAttributes, 0x40, 0x2c);
EFI_DXE_OFFSET(GetMemorySpaceMap, 0x48, 0x30);
EFI_DXE_OFFSET(AddIoSpace, 0x50, 0x34);
EFI_DXE_OFFSET(AllocateIoSpace, 0x58, 0x38);
EFI_DXE_OFFSET(FreeIoSpace, 0x60, 0x3c);
EFI_DXE_OFFSET(RemoveIoSpace, 0x68, 0x40);
EFI_DXE_OFFSET(GetIoSpaceDescriptor, 0x70, 0x44);
EFI_DXE_OFFSET(GetIoSpaceMap, 0x78, 0x48);
EFI_DXE_OFFSET(Dispatch, 0x80, 0x4c);
EFI_DXE_OFFSET(Schedule, 0x88, 0x50);
EFI_DXE_OFFSET(Trust, 0x90, 0x54);
EFI_DXE_OFFSET(ProcessFirmwareVolume, 0x98, 0x58);
EFI_DXE_OFFSET(SetMemorySpaceCapabilities, 0xa0, 0x5c);
#undef EFI_DXE_OFFSET
// Eighteen slots follow the header: 0x90 / 8 and 0x48 / 4.
static_assert(sizeof(efi_dxe_services64) == 0xa8);
static_assert(sizeof(efi_dxe_services32) == 0x60);

// ---------------------------------------------------------------------------
// GUIDs of the stub's firmware services, as two u64 halves.
inline constexpr efi_guid_halves EFI_LOADED_IMAGE_PROTOCOL_GUID =
    efi_guid_from_parts(0x5b1b31a1, 0x9562, 0x11d2, 0x8e3f, 0x00a0c969723b);
// Names a configuration table, so it is matched against the system table's configuration entries
// and not passed to LocateProtocol.
inline constexpr efi_guid_halves DXE_SERVICES_TABLE_GUID =
    efi_guid_from_parts(0x05ad34ba, 0x6f02, 0x4214, 0x952e, 0x4da0398e2bb9);
inline constexpr efi_guid_halves EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID =
    efi_guid_from_parts(0xf4560cf6, 0x40ec, 0x4b4a, 0xa192, 0xbf1d57d0b189);
// The stub's boot memory map, published for the kernel.
inline constexpr efi_guid_halves EFI_RNG_PROTOCOL_GUID =
    efi_guid_from_parts(0x3152bca5, 0xeade, 0x433d, 0x862e, 0xc01cdc291f44);
inline constexpr efi_guid_halves UNACCEPTED_MEMORY_OPT_IN_PROTOCOL_GUID =
    efi_guid_from_parts(0xc5a010fe, 0x38a7, 0x4531, 0x8a4a, 0x0500d2fd1649);
inline constexpr efi_guid_halves EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID =
    efi_guid_from_parts(0x9042a9de, 0x23dc, 0x4a38, 0x96fb, 0x7aded080516a);
// Another configuration table GUID, for use with InstallConfigurationTable and not with a protocol
// lookup.
inline constexpr efi_guid_halves MEMORY_MAP_CONFIG_TABLE_GUID =
    efi_guid_from_parts(0x800f683f, 0xd08b, 0x423a, 0xa293, 0x965c3c6fe2b4);

// The memory form of a GUID given as halves.
constexpr efi_guid efi_guid_from_halves(efi_guid_halves halves) {
  // Needed because the firmware calls take a pointer to an efi_guid while the constants are
  // halves. The result is a value, so the caller must keep it in a variable for as long as the
  // firmware uses the pointer.
  efi_guid g{};
  // The first half holds Data1 in its low 32 bits, then Data2, then Data3: 0x11d295625b1b31a1
  // splits into 0x5b1b31a1, 0x9562 and 0x11d2.
  g.Data1 = static_cast<std::uint32_t>(halves.first);
  g.Data2 = static_cast<std::uint16_t>(halves.first >> 32);
  g.Data3 = static_cast<std::uint16_t>(halves.first >> 48);
  // Data4 is a byte array, taken from the lowest byte up: a second half of 0x3b7269c9a0003f8e
  // gives 0x8e in Data4[0] and 0x3b in Data4[7].
  for (unsigned i = 0; i < 8; ++i) g.Data4[i] = static_cast<std::uint8_t>(halves.second >> (8 * i));
  return g;
}

// ---------------------------------------------------------------------------
// Media, files and measurement: device path nodes, EFI_LOAD_FILE2_PROTOCOL,
// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL,
// EFI_FILE_PROTOCOL with EFI_FILE_INFO, EFI_TCG2_PROTOCOL and
// EFI_CC_MEASUREMENT_PROTOCOL.

// EFI_DEVICE_PATH_PROTOCOL: the 4-byte header of every device path node, the
// same in both widths; Length (little-endian, header included) is not aligned.
struct efi_device_path_protocol {
  std::uint8_t Type;
  // Has a meaning only together with Type, so a node has to be recognised by both bytes.
  std::uint8_t SubType;
  // Read it as Length[0] | Length[1] << 8. A header with a 16-byte GUID is 20 bytes long, stored
  // as 0x14, 0x00, and the next node starts that many bytes on. Two single bytes keep the struct's
  // alignment at 1, so nodes may follow each other at odd addresses.
  std::uint8_t Length[2];
};
static_assert(sizeof(efi_device_path_protocol) == 4);
static_assert(offsetof(efi_device_path_protocol, SubType) == 1);
static_assert(offsetof(efi_device_path_protocol, Length) == 2);

inline constexpr std::uint8_t MEDIA_DEVICE_PATH = 4;
// A SubType value under MEDIA_DEVICE_PATH; a vendor GUID follows the node's header and tells such
// nodes apart.
inline constexpr std::uint8_t MEDIA_VENDOR_DP = 3;
// Equal in value to MEDIA_DEVICE_PATH but meant for the SubType byte. The node's payload is a
// UTF-16 path name.
inline constexpr std::uint8_t MEDIA_FILEPATH_DP = 4;
// A walk over a path should stop on this type together with subtype 0xff. The same type with
// another subtype may end just one instance of a path that has several.
inline constexpr std::uint8_t END_DEVICE_PATH_TYPE = 0x7f;
inline constexpr std::uint8_t END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;

// EFI_FILE_PROTOCOL Open modes and EFI_FILE_INFO attributes.
inline constexpr std::uint64_t EFI_FILE_MODE_READ = 0x1;
// A bit of the Attribute field in efi_file_info; test it before treating an opened name as a plain
// file.
inline constexpr std::uint64_t EFI_FILE_DIRECTORY = 0x10;

// EFI_TIME: the same in both widths.
struct efi_time {
  std::uint16_t Year;
  std::uint8_t Month;
  std::uint8_t Day;
  std::uint8_t Hour;
  std::uint8_t Minute;
  std::uint8_t Second;
  // Fills the byte that brings Nanosecond to offset 8.
  std::uint8_t Pad1;
  std::uint32_t Nanosecond;
  // Signed minutes of offset from UTC, with 2047 standing for an unspecified zone, so a reader
  // must check for that value before doing arithmetic with it.
  std::int16_t TimeZone;
  std::uint8_t Daylight;
  std::uint8_t Pad2;
};
static_assert(sizeof(efi_time) == 16);
static_assert(offsetof(efi_time, Nanosecond) == 8);
static_assert(offsetof(efi_time, TimeZone) == 12);

// EFI_FILE_INFO without its FileName (which follows at offset 80, UTF-16,
// 0-terminated): the same in both widths.
struct efi_file_info {
  std::uint64_t Size;  // of the whole record, FileName included
  // The length of the file's contents in bytes, and so the amount to allocate and read.
  // PhysicalSize is the space taken on the volume and can be larger.
  std::uint64_t FileSize;
  std::uint64_t PhysicalSize;
  efi_time CreateTime;
  efi_time LastAccessTime;
  efi_time ModificationTime;
  std::uint64_t Attribute;
};
static_assert(offsetof(efi_file_info, Size) == 0);
static_assert(offsetof(efi_file_info, FileSize) == 8);
static_assert(offsetof(efi_file_info, PhysicalSize) == 16);
static_assert(offsetof(efi_file_info, CreateTime) == 24);
static_assert(offsetof(efi_file_info, LastAccessTime) == 40);
static_assert(offsetof(efi_file_info, ModificationTime) == 56);
static_assert(offsetof(efi_file_info, Attribute) == 72);
// Three u64 fields, three 16-byte times and one more u64 make 24 + 48 + 8 = 80. A GetInfo buffer
// needs more than this: the name "initrd" with its terminator adds 14 bytes, for 94 in all.
static_assert(sizeof(efi_file_info) == 80);

// EFI_TCG2_EVENT's header and EFI_CC_EVENT's (the same layout, MrIndex in
// place of PCRIndex), packed; the event data follows.
struct __attribute__((packed)) efi_tcg2_event_header {
  // Covers this field, the rest of the header and the data behind it: 8 bytes of event data give 4
  // + 14 + 8 = 26.
  std::uint32_t Size;        // of the whole event
  std::uint32_t HeaderSize;  // of the header from here on: 14
  std::uint16_t HeaderVersion;
  // Packing puts this 32-bit field at offset 10; with natural alignment it would move to 12 and
  // the firmware would read the wrong bytes. Avoid taking an ordinary pointer to it, since it is
  // not 4-byte aligned.
  std::uint32_t PCRIndex;
  std::uint32_t EventType;
};
static_assert(offsetof(efi_tcg2_event_header, Size) == 0);
static_assert(offsetof(efi_tcg2_event_header, HeaderSize) == 4);
static_assert(offsetof(efi_tcg2_event_header, HeaderVersion) == 8);
static_assert(offsetof(efi_tcg2_event_header, PCRIndex) == 10);
static_assert(offsetof(efi_tcg2_event_header, EventType) == 14);
// The 4-byte Size field plus the 14 bytes counted by HeaderSize.
static_assert(sizeof(efi_tcg2_event_header) == 18);

// The sum of the four fields after Size, 4 + 2 + 4 + 4. It is not sizeof(efi_tcg2_event_header),
// which is 18.
inline constexpr std::uint32_t EFI_TCG2_EVENT_HEADER_SIZE = 14;
inline constexpr std::uint16_t EFI_TCG2_EVENT_HEADER_VERSION = 1;
// An event type whose data starts with an identifier and a length of its own, ahead of the
// payload.
inline constexpr std::uint32_t EV_EVENT_TAG = 6;

// The macro was undefined after the first group of signatures and comes back just for this one, so
// the short name does not leak to files that include this header.
#define EFI_FN(name, ...) typedef efi_status __attribute__((ms_abi)) name(__VA_ARGS__)
// Usually called twice: first with a null buffer, to get EFI_BUFFER_TOO_SMALL and the size in
// buffer_size, then with a buffer of that size. For LoadFile2 boot_policy has to be 0.
EFI_FN(efi_load_file_fn, void* self, void* file_path, std::uint8_t boot_policy, efi_u64* buffer_size, void* buffer);
// Returns the path itself and not a status, so failure shows as a null pointer. The result comes
// from pool memory that the caller has to free.
typedef void* __attribute__((ms_abi)) efi_text_to_device_path_fn(const char16_t* text);
// root receives an open file protocol for the volume's top directory, which the caller closes when
// done.
EFI_FN(efi_open_volume_fn, void* self, void** root);
// file_name is resolved relative to self, usually the volume root, and uses backslashes between
// directories. The new handle is separate from self and needs its own Close.
EFI_FN(efi_file_open_fn, void* self, void** new_handle, const char16_t* file_name, efi_u64 open_mode,
       efi_u64 attributes);
EFI_FN(efi_file_close_fn, void* self);
// buffer_size carries the room in and the bytes read out. Success with 0 bytes means the end of
// the file, so a loop that reads in chunks must test the count as well as the status.
EFI_FN(efi_file_read_fn, void* self, efi_u64* buffer_size, void* buffer);
// information_type selects the record, for instance EFI_FILE_INFO_ID. The name at the end makes
// its length vary, so a fixed buffer can be too small and the size returned then tells how much to
// provide.
EFI_FN(efi_file_get_info_fn, void* self, const efi_guid* information_type, efi_u64* buffer_size, void* buffer);
EFI_FN(efi_file_service_fn, void);
// data_to_hash is an address passed as a number, 64 bits wide even with 32-bit firmware, where it
// takes two argument words. event points to an efi_tcg2_event_header with its data behind it.
EFI_FN(efi_hash_log_extend_event_fn, void* self, efi_u64 flags, efi_u64 data_to_hash, efi_u64 data_to_hash_len,
       void* event);
// The CC event carries a measurement register index and not a PCR number, so this translation
// comes before the event is filled in.
EFI_FN(efi_map_pcr_to_mr_index_fn, void* self, efi_u32 pcr_index, efi_u32* mr_index);
// Fills slots that have no typed signature here; like efi_file_service_fn it fixes the slot's
// width and is not fit for a call.
EFI_FN(efi_measurement_service_fn, void);
#undef EFI_FN

// EFI_LOAD_FILE2_PROTOCOL.
template <typename Word>
struct efi_load_file2_protocol {
  // The firmware hands this protocol to the function as self, so a provider can place the struct
  // inside a larger object of its own and find that object again.
  efi_function<Word, efi_load_file_fn> LoadFile;
};
using efi_load_file2_protocol64 = efi_load_file2_protocol<std::uint64_t>;
using efi_load_file2_protocol32 = efi_load_file2_protocol<std::uint32_t>;
static_assert(sizeof(efi_load_file2_protocol64) == 0x08);
static_assert(sizeof(efi_load_file2_protocol32) == 0x04);

// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL.
template <typename Word>
struct efi_device_path_from_text_protocol {
  // Converts the text of a single node, while ConvertTextToDevicePath takes a whole path; both
  // have the same signature, so the compiler will not notice a mix-up.
  efi_function<Word, efi_text_to_device_path_fn> ConvertTextToDeviceNode;
  efi_function<Word, efi_text_to_device_path_fn> ConvertTextToDevicePath;
};
using efi_device_path_from_text_protocol64 = efi_device_path_from_text_protocol<std::uint64_t>;
using efi_device_path_from_text_protocol32 = efi_device_path_from_text_protocol<std::uint32_t>;
static_assert(offsetof(efi_device_path_from_text_protocol64, ConvertTextToDevicePath) == 0x08);
static_assert(sizeof(efi_device_path_from_text_protocol64) == 0x10);
static_assert(offsetof(efi_device_path_from_text_protocol32, ConvertTextToDevicePath) == 0x04);
static_assert(sizeof(efi_device_path_from_text_protocol32) == 0x08);

// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL.
template <typename Word>
struct efi_simple_file_system_protocol {
  std::uint64_t Revision;
  efi_function<Word, efi_open_volume_fn> OpenVolume;
};
using efi_simple_file_system_protocol64 = efi_simple_file_system_protocol<std::uint64_t>;
using efi_simple_file_system_protocol32 = efi_simple_file_system_protocol<std::uint32_t>;
// OpenVolume is at 8 in both widths, because the Revision field before it is 64 bits wide in
// either layout.
static_assert(offsetof(efi_simple_file_system_protocol64, OpenVolume) == 0x08);
static_assert(offsetof(efi_simple_file_system_protocol32, OpenVolume) == 0x08);

// EFI_FILE_PROTOCOL (revision 1 slots; revision 2 appends the Ex forms).
template <typename Word>
struct efi_file_protocol {
  template <typename Fn>
  using fn = efi_function<Word, Fn>;
  // Also 64 bits in both widths, so the first function starts at 8 and the two layouts part from
  // the second function on.
  std::uint64_t Revision;
  fn<efi_file_open_fn> Open;
  // Releases the handle in every case, so self must not be used afterwards, whatever the status.
  fn<efi_file_close_fn> Close;
  // The slots with efi_file_service_fn keep the table's order; the typed ones around them cover
  // opening, closing, reading and asking for information.
  fn<efi_file_service_fn> Delete;
  fn<efi_file_read_fn> Read;
  fn<efi_file_service_fn> Write;
  fn<efi_file_service_fn> GetPosition;
  fn<efi_file_service_fn> SetPosition;
  fn<efi_file_get_info_fn> GetInfo;
  fn<efi_file_service_fn> SetInfo;
  fn<efi_file_service_fn> Flush;
};
using efi_file_protocol64 = efi_file_protocol<std::uint64_t>;
using efi_file_protocol32 = efi_file_protocol<std::uint32_t>;

// Slot n lies at 8 + 8n or 8 + 4n: GetInfo is n = 7, which gives 0x40 and 0x24.
#define EFI_FILE_OFFSET(field, at64, at32)                       \
  static_assert(offsetof(efi_file_protocol64, field) == (at64)); \
  static_assert(offsetof(efi_file_protocol32, field) == (at32))
EFI_FILE_OFFSET(Revision, 0x00, 0x00);
EFI_FILE_OFFSET(Open, 0x08, 0x08);
EFI_FILE_OFFSET(Close, 0x10, 0x0c);
EFI_FILE_OFFSET(Delete, 0x18, 0x10);
EFI_FILE_OFFSET(Read, 0x20, 0x14);
EFI_FILE_OFFSET(Write, 0x28, 0x18);
EFI_FILE_OFFSET(GetPosition, 0x30, 0x1c);
EFI_FILE_OFFSET(SetPosition, 0x38, 0x20);
EFI_FILE_OFFSET(GetInfo, 0x40, 0x24);
EFI_FILE_OFFSET(SetInfo, 0x48, 0x28);
EFI_FILE_OFFSET(Flush, 0x50, 0x2c);
#undef EFI_FILE_OFFSET
// Ten functions after the 8-byte Revision: 8 + 80 = 0x58 and 8 + 40 = 0x30.
static_assert(sizeof(efi_file_protocol64) == 0x58);
static_assert(sizeof(efi_file_protocol32) == 0x30);

// EFI_TCG2_PROTOCOL.
template <typename Word>
struct efi_tcg2_protocol {
  template <typename Fn>
  using fn = efi_function<Word, Fn>;
  fn<efi_measurement_service_fn> GetCapability;
  fn<efi_measurement_service_fn> GetEventLog;
  // Third in this table and in the CC measurement table, with the same signature, so the two calls
  // differ in the protocol pointer and in the meaning of the event's index field.
  fn<efi_hash_log_extend_event_fn> HashLogExtendEvent;
  fn<efi_measurement_service_fn> SubmitCommand;
  fn<efi_measurement_service_fn> GetActivePcrBanks;
  fn<efi_measurement_service_fn> SetActivePcrBanks;
  fn<efi_measurement_service_fn> GetResultOfSetActivePcrBanks;
};
using efi_tcg2_protocol64 = efi_tcg2_protocol<std::uint64_t>;
using efi_tcg2_protocol32 = efi_tcg2_protocol<std::uint32_t>;
// The offset of the one typed slot and the total size are enough to catch a missing or extra
// member on either side of it: seven slots give 0x38 and 0x1c.
static_assert(offsetof(efi_tcg2_protocol64, HashLogExtendEvent) == 0x10);
static_assert(sizeof(efi_tcg2_protocol64) == 0x38);
static_assert(offsetof(efi_tcg2_protocol32, HashLogExtendEvent) == 0x08);
static_assert(sizeof(efi_tcg2_protocol32) == 0x1c);

// EFI_CC_MEASUREMENT_PROTOCOL.
template <typename Word>
struct efi_cc_measurement_protocol {
  template <typename Fn>
  using fn = efi_function<Word, Fn>;
  fn<efi_measurement_service_fn> GetCapability;
  fn<efi_measurement_service_fn> GetEventLog;
  fn<efi_hash_log_extend_event_fn> HashLogExtendEvent;
  // This slot takes the place where efi_tcg2_protocol has SubmitCommand, so a pointer to one
  // protocol must not be used as the other, although the first three slots line up.
  fn<efi_map_pcr_to_mr_index_fn> MapPcrToMrIndex;
};
using efi_cc_measurement_protocol64 = efi_cc_measurement_protocol<std::uint64_t>;
using efi_cc_measurement_protocol32 = efi_cc_measurement_protocol<std::uint32_t>;
static_assert(offsetof(efi_cc_measurement_protocol64, HashLogExtendEvent) == 0x10);
static_assert(offsetof(efi_cc_measurement_protocol64, MapPcrToMrIndex) == 0x18);
// Four slots, 4 * 8 here and 4 * 4 in the 32-bit layout.
static_assert(sizeof(efi_cc_measurement_protocol64) == 0x20);
static_assert(offsetof(efi_cc_measurement_protocol32, HashLogExtendEvent) == 0x08);
static_assert(offsetof(efi_cc_measurement_protocol32, MapPcrToMrIndex) == 0x0c);
static_assert(sizeof(efi_cc_measurement_protocol32) == 0x10);

// The halves have to go through efi_guid_from_halves before a firmware call, which expects a
// pointer to an efi_guid.
inline constexpr efi_guid_halves EFI_LOAD_FILE2_PROTOCOL_GUID =
    efi_guid_from_parts(0x4006c0c1, 0xfcb3, 0x403e, 0x996d, 0x4a6c8724e06d);
inline constexpr efi_guid_halves EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID =
    efi_guid_from_parts(0x05c99a21, 0xc70f, 0x4ad2, 0x8a5f, 0x35df3343f51e);
inline constexpr efi_guid_halves EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID =
    efi_guid_from_parts(0x964e5b22, 0x6459, 0x11d2, 0x8e39, 0x00a0c969723b);
// An information type for the file protocol's GetInfo, not a protocol: looking it up on a handle
// would find nothing.
inline constexpr efi_guid_halves EFI_FILE_INFO_ID =
    efi_guid_from_parts(0x09576e92, 0x6d3f, 0x11d2, 0x8e39, 0x00a0c969723b);
inline constexpr efi_guid_halves EFI_TCG2_PROTOCOL_GUID =
    efi_guid_from_parts(0x607f766c, 0x7455, 0x42be, 0x930b, 0xe4d76db2720f);
// Kept apart from the TCG2 GUID because the two protocols number their registers differently; the
// caller has to know which one it found in order to fill in the event.
inline constexpr efi_guid_halves EFI_CC_MEASUREMENT_PROTOCOL_GUID =
    efi_guid_from_parts(0x96751a3d, 0x72f4, 0x41a6, 0xa794, 0xed5d0e67ae6b);
// The vendor media node that a RAM-disk provider's LoadFile2 sits on, and the
// configuration table of the loaded RAM disk.
inline constexpr efi_guid_halves TAVRO_EFI_INITRD_MEDIA_GUID =
    efi_guid_from_parts(0x5568e427, 0x68fc, 0x4f3d, 0xac74, 0xca555231cc68);
