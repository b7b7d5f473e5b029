// The stub's firmware memory, table and protection services over the boot
// services, the DXE services table and the memory attribute protocol.
#include "efi/stub/memory.h"

#include "boot/lib/string.h"
#include "efi/stub/address.h"
#include "efi/stub/firmware.h"
#include "efi/stub/messages.h"

// Gives the stub its memory map snapshots, page allocations under an address ceiling,
// configuration table lookups and changes of page permissions. The two references choose the route
// of make_range_executable, so they must be set before it is called: the memory attribute protocol
// goes first, then the DXE services, and with both 0 nothing is changed. protect_image_sections
// looks the protocol up by itself and leaves both references alone. Pages are counted from a byte
// size both when allocated and when freed, so a caller has to keep the size it asked for.
std::uint64_t dxe_services_ref;
std::uint64_t memory_attribute_ref;

namespace {

constexpr std::uint64_t all_ones = ~std::uint64_t{0};
constexpr std::uint64_t page_mask = efi_page_size - 1;

// Rounds up without adding to size first, so a size close to 2^64 cannot wrap: 0x1001 gives 1 + 1
// = 2 pages, and 0 gives 0.
std::uint64_t pages_for(std::uint64_t size) { return size / efi_page_size + ((size & page_mask) != 0); }

using efi_address::at;

// Word is the firmware's own pointer width, which sets both the field offsets and the stride of
// the entries. The first match wins; 0 means no entry has the GUID.
template <typename Word>
std::uint64_t find_in(std::uint64_t systab, const efi_guid& wanted) {
  const auto* table = at<const efi_systab_view<Word>>(systab);
  const auto* entries = at<const efi_config_entry<Word>>(table->ConfigurationTable);
  for (Word i = 0; i < table->NumberOfTableEntries; ++i)
    if (BOOT_STRING_NAME(memcmp)(&entries[i].VendorGuid, &wanted, sizeof(efi_guid)) == 0)
      return entries[i].VendorTable;
  return 0;
}

// Removes the installed entry (when installing), then frees the buffer.
void discard(memory_map_buffer* map, bool install) {
  // A null table removes the entry. This comes before the free so that the system table does not
  // point at released pool.
  if (install) firmware::install_configuration_table(MEMORY_MAP_CONFIG_TABLE_GUID, nullptr);
  firmware::free_pool(map);
}

}  // namespace

efi_status snapshot_memory_map(memory_map_buffer** map, bool install) {
  std::uint64_t size = 0, key = 0, descriptor_size = 0;
  std::uint32_t version = 0;
  // A call with no buffer is expected to fail with EFI_BUFFER_TOO_SMALL, which is what delivers
  // the sizes; any other answer, success included, is refused.
  if (firmware::get_memory_map(&size, nullptr, &key, &descriptor_size, &version) != EFI_BUFFER_TOO_SMALL)
    return EFI_LOAD_ERROR;
  if (descriptor_size < sizeof(efi_memory_descriptor)) return EFI_LOAD_ERROR;
  // capacity = size + 32 descriptors, plus the header: refuse what overflows.
  constexpr std::uint64_t room = all_ones - sizeof(memory_map_buffer);
  // Dividing keeps the product below from overflowing, and it also ensures that room - spare
  // cannot go below zero in the next check. With 48-byte descriptors the spare is 32 * 48 = 1536
  // bytes, for entries that the pool allocation and the table installation may add.
  if (descriptor_size > room / memory_map_spare_descriptors) return EFI_LOAD_ERROR;
  const std::uint64_t spare = memory_map_spare_descriptors * descriptor_size;
  if (size > room - spare) return EFI_LOAD_ERROR;
  const std::uint64_t capacity = size + spare;

  void* block = nullptr;
  efi_status status = firmware::allocate_pool(install ? EfiACPIReclaimMemory : EfiLoaderData,
                                              sizeof(memory_map_buffer) + capacity, &block);
  if (status != EFI_SUCCESS) return status;
  auto* buffer = static_cast<memory_map_buffer*>(block);

  // Installed before the map is read, because the installation may itself allocate memory, and a
  // map key taken earlier would then be stale.
  if (install) {
    status = firmware::install_configuration_table(MEMORY_MAP_CONFIG_TABLE_GUID, buffer);
    if (status != EFI_SUCCESS) {
      firmware::free_pool(buffer);
      return status;
    }
  }

  buffer->memory_map_size = capacity;
  // Keeps the capacity, since the call below overwrites memory_map_size with the bytes really
  // used.
  buffer->buffer_bytes = capacity;
  status = firmware::get_memory_map(&buffer->memory_map_size, memory_map_descriptors(buffer), &buffer->map_key,
                                    &buffer->descriptor_size, &buffer->descriptor_version);
  if (status == EFI_SUCCESS && buffer->descriptor_size < sizeof(efi_memory_descriptor)) status = EFI_LOAD_ERROR;
  if (status != EFI_SUCCESS) {
    discard(buffer, install);
    return status;
  }
  *map = buffer;
  return EFI_SUCCESS;
}

efi_status allocate_pages_below(std::uint64_t size, std::uint64_t* address, std::uint64_t highest) {
  const std::uint64_t bound = firmware_is_64bit ? all_ones : 0xffffffff;
  const std::uint64_t limit = highest < bound ? highest : bound;
  std::uint64_t last = all_ones;
  // highest is the last usable address, inclusive. all_ones skips the rounding because limit + 1
  // would wrap to 0. Otherwise the ceiling drops to the end of a whole page: 0x12345678 gives end
  // 0x12345000 and last 0x12344fff, while a limit under 0xfff leaves no page at all.
  if (limit != all_ones) {
    const std::uint64_t end = (limit + 1) & ~page_mask;
    if (end == 0) return EFI_NOT_FOUND;
    last = end - 1;
  }
  // Goes in as the ceiling and comes back as the base of the pages; *address stays untouched on
  // failure.
  std::uint64_t chosen = last;
  const efi_status status = firmware::allocate_pages(AllocateMaxAddress, EfiLoaderData, pages_for(size), &chosen);
  if (status == EFI_SUCCESS) *address = chosen;
  return status;
}

void free_pages_sized(std::uint64_t size, std::uint64_t address) {
  if (size == 0) return;
  firmware::free_pages(address, pages_for(size));
}

std::uint64_t config_table_find(efi_guid_halves guid) {
  const efi_guid wanted = efi_guid_from_halves(guid);
  if (firmware_is_64bit) return find_in<std::uint64_t>(firmware_system_table, wanted);
  return find_in<std::uint32_t>(firmware_system_table, wanted);
}

efi_status make_range_executable(std::uint64_t start, std::uint64_t size) {
  const std::uint64_t end = start + size;
  // Widens the range to whole pages: start 0x1234 with size 0x1000 ends at 0x2234 and becomes
  // 0x1000 to 0x3000.
  const std::uint64_t rounded_start = start & ~page_mask;
  const std::uint64_t rounded_end = (end + page_mask) & ~page_mask;

  // Read-only is set before execution is allowed, so a failure in between does not leave the range
  // writable and newly executable. Errors on this route reach the caller.
  if (memory_attribute_ref) {
    const std::uint64_t length = rounded_end - rounded_start;
    efi_status status = firmware::set_memory_attributes(memory_attribute_ref, rounded_start, length, EFI_MEMORY_RO);
    if (status != EFI_SUCCESS) {
      stub_log_message(STUB_LOG_WARNING "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
      return status;
    }
    status = firmware::clear_memory_attributes(memory_attribute_ref, rounded_start, length, EFI_MEMORY_XP);
    if (status != EFI_SUCCESS) {
      stub_log_message(STUB_LOG_WARNING "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
      return status;
    }
    return EFI_SUCCESS;
  }
  if (!dxe_services_ref) return EFI_SUCCESS;

  // Walks the descriptors that cover the range, each step starting where the last one ended. A
  // failure here just ends the walk, and the result is still EFI_SUCCESS.
  for (std::uint64_t address = start; address < end;) {
    efi_gcd_memory_space_descriptor64 descriptor;
    if (firmware::get_memory_space_descriptor(dxe_services_ref, address, &descriptor) != EFI_SUCCESS) break;
    const std::uint64_t next = descriptor.BaseAddress + descriptor.Length;
    if (next <= address) break;  // a descriptor that does not advance the walk
    if (descriptor.GcdMemoryType == EfiGcdMemoryTypeSystemMemory &&
        (descriptor.Attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP)) != 0) {
      // Limits the change to the part of the descriptor inside the rounded range: a descriptor
      // from 0 to 0x2000 against 0x1000 to 0x3000 gives 0x1000 to 0x2000. Setting EFI_MEMORY_WB
      // alone drops the RO and XP bits.
      const std::uint64_t clip_start = descriptor.BaseAddress > rounded_start ? descriptor.BaseAddress : rounded_start;
      const std::uint64_t clip_end = next < rounded_end ? next : rounded_end;
      const efi_status status =
          firmware::set_memory_space_attributes(dxe_services_ref, clip_start, clip_end - clip_start, EFI_MEMORY_WB);
      if (status != EFI_SUCCESS) {
        stub_log_message(STUB_LOG_WARNING "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n",
                         static_cast<unsigned long>(clip_start), static_cast<unsigned long>(clip_end),
                         static_cast<unsigned long>(status));
        break;
      }
    }
    address = next;
  }
  return EFI_SUCCESS;
}

// Needs code_size no larger than image_size, or the data length below would wrap. The addresses
// and sizes go to the firmware unrounded, and failures are logged but not returned.
void protect_image_sections(std::uint64_t base, std::uint32_t image_size, std::uint64_t code_size) {
  void* protocol_pointer = nullptr;
  if (firmware::locate_protocol(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr, &protocol_pointer) != EFI_SUCCESS)
    return;
  const auto protocol = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(protocol_pointer));
  std::uint64_t attributes = 0;
  // Read before anything is changed, because the original XP state decides which half of the image
  // still needs work.
  const efi_status status = firmware::get_memory_attributes(protocol, base, image_size, &attributes);
  if (status != EFI_SUCCESS) {
    stub_log_message(STUB_LOG_WARNING "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
                     static_cast<unsigned long>(status));
    return;
  }
  if (firmware::set_memory_attributes(protocol, base, code_size, EFI_MEMORY_RO) != EFI_SUCCESS) {
    stub_log_message(STUB_LOG_WARNING "WARNING: Failed to remap code region read-only\n");
    return;
  }
  // An image mapped non-executable needs XP cleared on its code; otherwise its data needs XP set.
  // With base 0x100000, image_size 0x5000 and code_size 0x3000, the data part is 0x2000 bytes at
  // 0x103000.
  if (attributes & EFI_MEMORY_XP) {
    if (firmware::clear_memory_attributes(protocol, base, code_size, EFI_MEMORY_XP) != EFI_SUCCESS)
      stub_log_message(STUB_LOG_WARNING "WARNING: Failed to remap code region executable\n");
  } else if (firmware::set_memory_attributes(protocol, base + code_size, image_size - code_size, EFI_MEMORY_XP) !=
             EFI_SUCCESS) {
    stub_log_message(STUB_LOG_WARNING "WARNING: Failed to remap data region non-executable\n");
  }
}
