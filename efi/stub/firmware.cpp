// The firmware call seam: the system table global and, for each firmware
// service the stub uses, its native call through the 64-bit tables and its
// 32-bit form through firmware_call32.
#include "efi/stub/firmware.h"

#include "efi/stub/address.h"

// Turns each firmware service into one function that works with 64-bit and 32-bit firmware. A
// wrapper tests the width, finds the service in the system table, the boot services table or a
// protocol the caller passes by address, and calls it directly or through call32. On the 32-bit
// path, arguments are cut into words and output variables are prepared so that a 32-bit write
// leaves a correct 64-bit value. The width flag and the system table address are the shared state;
// both must be set before a call that goes through the system table.
std::uint64_t firmware_system_table;

namespace firmware {
namespace {

// Tested on every call and not cached, so a change of the flag takes effect at the next call.
bool native() { return firmware_is_64bit != 0; }

using efi_address::at;

// 32-bit words of a pointer and of the two halves of a 64-bit value.
std::uint32_t word(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }
// Keeps the full pointer width, unlike word above; used for results of native calls.
std::uint64_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
// A 64-bit argument passed by value goes as low then high: 0x180002000 becomes the words
// 0x80002000 and 1. Used alone, low drops the upper half, which suits UINTN values, handles and
// pointers of 32-bit firmware.
std::uint32_t low(std::uint64_t v) { return static_cast<std::uint32_t>(v); }
std::uint32_t high(std::uint64_t v) { return static_cast<std::uint32_t>(v >> 32); }

efi_systab_view64* systab64() { return at<efi_systab_view64>(firmware_system_table); }
efi_systab_view32* systab32() { return at<efi_systab_view32>(firmware_system_table); }
// The table address is followed anew on each call, so nothing has to be refreshed when
// firmware_system_table is set.
efi_boot_services64* boot64() { return at<efi_boot_services64>(systab64()->BootServices); }
efi_boot_services32* boot32() { return at<efi_boot_services32>(systab32()->BootServices); }

// Each argument becomes exactly one word, so a 64-bit value must be split by the caller; passed
// whole, it would lose its upper half without a warning.
template <typename... Words>
efi_status call32(std::uint32_t function, Words... words) {
  // Widening moves the error bit: 0x80000005 from the firmware becomes 0x8000000000000005, which
  // compares equal to the 64-bit status constants used by callers.
  return efi_status_from32(firmware_call32(function, static_cast<std::uint32_t>(words)...));
}

// An in/out UINTN variable as 32-bit firmware reads it: the value clamped to
// 32 bits, so that its upper half is 0 when the firmware writes the lower.
void narrow_size(std::uint64_t* size) {
  // Clamping differs from cutting off: 0x100000010 becomes 0xffffffff, where its low half alone
  // would tell the firmware that there is room for just 16 bytes.
  if (*size > 0xffffffff) *size = 0xffffffff;
}

// The measurement protocols share the slot of HashLogExtendEvent.
static_assert(offsetof(efi_tcg2_protocol64, HashLogExtendEvent) ==
              offsetof(efi_cc_measurement_protocol64, HashLogExtendEvent));
// hash_log_extend_event reaches both protocols through the TCG2 layout, so these offsets have to
// agree in both widths.
static_assert(offsetof(efi_tcg2_protocol32, HashLogExtendEvent) ==
              offsetof(efi_cc_measurement_protocol32, HashLogExtendEvent));

}  // namespace

// map_size is input and output, so on the 32-bit path it keeps its low half, while the pure
// outputs are zeroed. Without that, old upper halves would stay in the key and the descriptor
// size.
efi_status get_memory_map(std::uint64_t* map_size, void* map, std::uint64_t* map_key,
                          std::uint64_t* descriptor_size, std::uint32_t* descriptor_version) {
  if (native())
    return boot64()->GetMemoryMap(map_size, static_cast<efi_memory_descriptor*>(map), map_key, descriptor_size,
                                  descriptor_version);
  *map_size = low(*map_size);
  *map_key = 0;
  *descriptor_size = 0;
  *descriptor_version = 0;
  return call32(boot32()->GetMemoryMap, word(map_size), word(map), word(map_key), word(descriptor_size),
                word(descriptor_version));
}

// The 32-bit path clears the pointer first, because the firmware fills only its lower 4 bytes;
// leftover upper bytes would give a wrong address.
efi_status allocate_pool(std::uint32_t pool_type, std::uint64_t size, void** buffer) {
  if (native()) return boot64()->AllocatePool(pool_type, size, buffer);
  *buffer = nullptr;
  return call32(boot32()->AllocatePool, pool_type, low(size), word(buffer));
}

efi_status free_pool(void* buffer) {
  if (native()) return boot64()->FreePool(buffer);
  return call32(boot32()->FreePool, word(buffer));
}

efi_status allocate_pages(std::uint32_t type, std::uint32_t memory_type, std::uint64_t pages,
                          std::uint64_t* memory) {
  // The page count is a UINTN and takes one word in the 32-bit call below, unlike the address.
  if (native()) return boot64()->AllocatePages(type, memory_type, pages, memory);
  // *memory is an EFI_PHYSICAL_ADDRESS (u64 on both widths) and an input.
  return call32(boot32()->AllocatePages, type, memory_type, low(pages), word(memory));
}

// Here the address goes by value and so takes two words, while allocate_pages passes a pointer to
// it in one. Swapping the forms would shift the page count to the wrong argument.
efi_status free_pages(std::uint64_t memory, std::uint64_t pages) {
  if (native()) return boot64()->FreePages(memory, pages);
  return call32(boot32()->FreePages, low(memory), high(memory), low(pages));
}

efi_status install_configuration_table(efi_guid_halves guid, void* table) {
  // The firmware takes the GUID by address, so it is rebuilt as a local that lives until the call
  // returns. With 32-bit firmware the stack must therefore lie below 4 GiB.
  const efi_guid g = efi_guid_from_halves(guid);
  if (native()) return boot64()->InstallConfigurationTable(&g, table);
  return call32(boot32()->InstallConfigurationTable, word(&g), word(table));
}

// The interface slot is cleared only on the 32-bit path; after a native failure it holds whatever
// the firmware or the caller left there, so the status must be tested first.
efi_status handle_protocol(std::uint64_t handle, efi_guid_halves protocol, void** interface) {
  const efi_guid g = efi_guid_from_halves(protocol);
  if (native()) return boot64()->HandleProtocol(at<void>(handle), &g, interface);
  *interface = nullptr;
  return call32(boot32()->HandleProtocol, low(handle), word(&g), word(interface));
}

// A null registration stays null in both forms, as word turns it into 0.
efi_status locate_protocol(efi_guid_halves protocol, void* registration, void** interface) {
  const efi_guid g = efi_guid_from_halves(protocol);
  if (native()) return boot64()->LocateProtocol(&g, registration, interface);
  *interface = nullptr;
  return call32(boot32()->LocateProtocol, word(&g), word(registration), word(interface));
}

// Cutting the key to one word loses nothing on 32-bit firmware: get_memory_map zeroed the variable
// before the firmware wrote its low half.
efi_status exit_boot_services(std::uint64_t image_handle, std::uint64_t map_key) {
  if (native()) return boot64()->ExitBootServices(at<void>(image_handle), map_key);
  return call32(boot32()->ExitBootServices, low(image_handle), low(map_key));
}

efi_status exit(std::uint64_t image_handle, efi_status exit_status, std::uint64_t exit_data_size,
                char16_t* exit_data) {
  if (native()) return boot64()->Exit(at<void>(image_handle), exit_status, exit_data_size, exit_data);
  // The status needs its own narrowing: 0x8000000000000005 becomes 0x80000005, whereas low would
  // give 5 and lose the error bit.
  return call32(boot32()->Exit, low(image_handle), efi_status_to32(exit_status), low(exit_data_size),
                word(exit_data));
}

efi_status output_string(const char16_t* text) {
  if (native()) {
    // The protocol's functions expect the protocol itself as first argument, so out is used both
    // to find the function and as its first parameter.
    auto* out = at<efi_simple_text_output_protocol64>(systab64()->ConOut);
    return out->OutputString(out, text);
  }
  auto* out = at<efi_simple_text_output_protocol32>(systab32()->ConOut);
  return call32(out->OutputString, word(out), word(text));
}

// Base and length are 64-bit values on both widths and take two words each, while the result goes
// by address in one, which makes six words in all.
efi_status get_memory_attributes(std::uint64_t protocol, std::uint64_t base, std::uint64_t length,
                                 std::uint64_t* attributes) {
  if (native()) {
    auto* p = at<efi_memory_attribute_protocol64>(protocol);
    return p->GetMemoryAttributes(p, base, length, attributes);
  }
  *attributes = 0;
  auto* p = at<efi_memory_attribute_protocol32>(protocol);
  return call32(p->GetMemoryAttributes, low(protocol), low(base), high(base), low(length), high(length),
                word(attributes));
}

// The attributes go by value here, so the 32-bit call has seven words: the protocol and three
// pairs.
efi_status set_memory_attributes(std::uint64_t protocol, std::uint64_t base, std::uint64_t length,
                                 std::uint64_t attributes) {
  if (native()) {
    auto* p = at<efi_memory_attribute_protocol64>(protocol);
    return p->SetMemoryAttributes(p, base, length, attributes);
  }
  auto* p = at<efi_memory_attribute_protocol32>(protocol);
  return call32(p->SetMemoryAttributes, low(protocol), low(base), high(base), low(length), high(length),
                low(attributes), high(attributes));
}

// Takes the same words as set_memory_attributes; only the function slot differs.
efi_status clear_memory_attributes(std::uint64_t protocol, std::uint64_t base, std::uint64_t length,
                                   std::uint64_t attributes) {
  if (native()) {
    auto* p = at<efi_memory_attribute_protocol64>(protocol);
    return p->ClearMemoryAttributes(p, base, length, attributes);
  }
  auto* p = at<efi_memory_attribute_protocol32>(protocol);
  return call32(p->ClearMemoryAttributes, low(protocol), low(base), high(base), low(length), high(length),
                low(attributes), high(attributes));
}

efi_status get_rng(std::uint64_t protocol, std::uint64_t size, void* buffer) {
  if (native()) {
    auto* p = at<efi_rng_protocol64>(protocol);
    // The null algorithm selects the firmware's default generator; the 32-bit call passes 0 in the
    // same place.
    return p->GetRNG(p, nullptr, size, static_cast<std::uint8_t*>(buffer));
  }
  return call32(at<efi_rng_protocol32>(protocol)->GetRNG, low(protocol), 0, low(size), word(buffer));
}

efi_status allow_unaccepted_memory(std::uint64_t protocol) {
  if (native()) {
    auto* p = at<efi_unaccepted_memory_opt_in_protocol64>(protocol);
    return p->AllowUnacceptedMemory(p);
  }
  return call32(at<efi_unaccepted_memory_opt_in_protocol32>(protocol)->AllowUnacceptedMemory, low(protocol));
}

efi_status get_memory_space_descriptor(std::uint64_t dxe, std::uint64_t address,
                                       efi_gcd_memory_space_descriptor64* descriptor) {
  if (native()) return at<efi_dxe_services64>(dxe)->GetMemorySpaceDescriptor(address, descriptor);
  // The handles are narrower in the 32-bit layout, so the firmware fills a local of that layout,
  // which is then copied field by field.
  efi_gcd_memory_space_descriptor32 d32;
  __builtin_memset(&d32, 0, sizeof(d32));  // padding included: all of it is filled
  const efi_status status =
      call32(at<efi_dxe_services32>(dxe)->GetMemorySpaceDescriptor, low(address), high(address), word(&d32));
  // Copied whatever the status is: if the call fails without writing, the caller's descriptor
  // becomes all zero.
  descriptor->BaseAddress = d32.BaseAddress;
  descriptor->Length = d32.Length;
  descriptor->Capabilities = d32.Capabilities;
  descriptor->Attributes = d32.Attributes;
  descriptor->GcdMemoryType = d32.GcdMemoryType;
  descriptor->ImageHandle = d32.ImageHandle;
  descriptor->DeviceHandle = d32.DeviceHandle;
  return status;
}

efi_status set_memory_space_attributes(std::uint64_t dxe, std::uint64_t base, std::uint64_t length,
                                       std::uint64_t attributes) {
  // The DXE services are plain table functions and take no table pointer as first argument, unlike
  // the protocol calls.
  if (native()) return at<efi_dxe_services64>(dxe)->SetMemorySpaceAttributes(base, length, attributes);
  return call32(at<efi_dxe_services32>(dxe)->SetMemorySpaceAttributes, low(base), high(base), low(length),
                high(length), low(attributes), high(attributes));
}

efi_status locate_device_path(efi_guid_halves protocol, std::uint64_t* device_path, std::uint64_t* device) {
  const efi_guid g = efi_guid_from_halves(protocol);
  if (native()) {
    // The cursor goes through a local because the firmware both reads and moves it. It is written
    // back even on failure, together with a handle that stays 0 unless the firmware sets it.
    void* path = at<void>(*device_path);
    efi_handle handle = nullptr;
    const efi_status status = boot64()->LocateDevicePath(&g, &path, &handle);
    *device_path = address(path);
    *device = address(handle);
    return status;
  }
  *device_path = low(*device_path);
  *device = 0;
  return call32(boot32()->LocateDevicePath, word(&g), word(device_path), word(device));
}

efi_status load_file(std::uint64_t protocol, std::uint64_t file_path, bool boot_policy,
                     std::uint64_t* buffer_size, std::uint64_t buffer) {
  if (native()) {
    auto* p = at<efi_load_file2_protocol64>(protocol);
    return p->LoadFile(p, at<void>(file_path), boot_policy, buffer_size, at<void>(buffer));
  }
  // The firmware reads this variable as 32 bits and writes the file size back into its lower half,
  // so the upper half must be 0 on both counts.
  narrow_size(buffer_size);
  return call32(at<efi_load_file2_protocol32>(protocol)->LoadFile, low(protocol), low(file_path),
                boot_policy ? 1u : 0u, word(buffer_size), low(buffer));
}

efi_status hash_log_extend_event(std::uint64_t protocol, std::uint64_t flags, std::uint64_t data,
                                 std::uint64_t length, void* event) {
  if (native()) {
    auto* p = at<efi_tcg2_protocol64>(protocol);
    return p->HashLogExtendEvent(p, flags, data, length, event);
  }
  // Three 64-bit values and two pointers fill all eight words that firmware_call32 takes; there is
  // no room for another argument.
  return call32(at<efi_tcg2_protocol32>(protocol)->HashLogExtendEvent, low(protocol), low(flags), high(flags),
                low(data), high(data), low(length), high(length), word(event));
}

// The index is 32 bits wide on both widths, so the firmware fills all of it and the zero matters
// only when the call writes nothing.
efi_status map_pcr_to_mr_index(std::uint64_t protocol, std::uint32_t pcr_index, std::uint32_t* mr_index) {
  if (native()) {
    auto* p = at<efi_cc_measurement_protocol64>(protocol);
    return p->MapPcrToMrIndex(p, pcr_index, mr_index);
  }
  *mr_index = 0;
  return call32(at<efi_cc_measurement_protocol32>(protocol)->MapPcrToMrIndex, low(protocol), pcr_index,
                word(mr_index));
}

std::uint64_t convert_text_to_device_path(std::uint64_t protocol, const char16_t* text) {
  // The 32-bit form below bypasses call32, whose status widening would turn an address such as
  // 0x80001000 into 0x8000000000001000. This function also takes no protocol pointer as first
  // argument.
  if (native()) return address(at<efi_device_path_from_text_protocol64>(protocol)->ConvertTextToDevicePath(text));
  // The result is a pointer, not a status: 32 bits, nothing to widen.
  return firmware_call32(at<efi_device_path_from_text_protocol32>(protocol)->ConvertTextToDevicePath, word(text));
}

efi_status open_volume(std::uint64_t file_system, std::uint64_t* root) {
  if (native()) {
    auto* p = at<efi_simple_file_system_protocol64>(file_system);
    // A local handle receives the native pointer, so *root is 0 when the firmware fails without
    // writing it.
    void* handle = nullptr;
    const efi_status status = p->OpenVolume(p, &handle);
    *root = address(handle);
    return status;
  }
  *root = 0;
  return call32(at<efi_simple_file_system_protocol32>(file_system)->OpenVolume, low(file_system), word(root));
}

// Mode and attributes are 64-bit on both widths and go as pairs, so the 32-bit call has seven
// words.
efi_status file_open(std::uint64_t file, std::uint64_t* new_handle, const char16_t* name,
                     std::uint64_t open_mode, std::uint64_t attributes) {
  if (native()) {
    auto* p = at<efi_file_protocol64>(file);
    void* handle = nullptr;
    const efi_status status = p->Open(p, &handle, name, open_mode, attributes);
    *new_handle = address(handle);
    return status;
  }
  *new_handle = 0;
  return call32(at<efi_file_protocol32>(file)->Open, low(file), word(new_handle), word(name), low(open_mode),
                high(open_mode), low(attributes), high(attributes));
}

efi_status file_close(std::uint64_t file) {
  if (native()) {
    auto* p = at<efi_file_protocol64>(file);
    return p->Close(p);
  }
  return call32(at<efi_file_protocol32>(file)->Close, low(file));
}

efi_status file_read(std::uint64_t file, std::uint64_t* size, void* buffer) {
  if (native()) {
    auto* p = at<efi_file_protocol64>(file);
    return p->Read(p, size, buffer);
  }
  // Limits the request to what a 32-bit size can express; the caller must go by the returned size,
  // which may be less than it asked for.
  narrow_size(size);
  return call32(at<efi_file_protocol32>(file)->Read, low(file), word(size), word(buffer));
}

efi_status file_get_info(std::uint64_t file, efi_guid_halves information_type, std::uint64_t* size,
                         void* buffer) {
  const efi_guid g = efi_guid_from_halves(information_type);
  if (native()) {
    auto* p = at<efi_file_protocol64>(file);
    return p->GetInfo(p, &g, size, buffer);
  }
  // As in file_read, a cleared upper half makes the size that the firmware writes back valid as a
  // 64-bit value.
  narrow_size(size);
  return call32(at<efi_file_protocol32>(file)->GetInfo, low(file), word(&g), word(size), word(buffer));
}

}  // namespace firmware
