// Leaving boot services and the E820 table of the boot parameter page.
#include "efi/stub/exit_boot.h"

#include "boot/arch/cpu.h"
#include "efi/stub/address.h"
#include "efi/stub/firmware.h"
#include "efi/stub/options.h"
#include "efi/stub/quirks.h"

namespace {

// Takes the machine from UEFI boot services to the kernel's view of memory. exit_boot sizes the
// memory map, allocates what later steps need and calls leave_boot_services, which reads the final
// map and passes it to exit_boot_pre_exit. That callback stores the map's address and size in the
// handoff record and dry-runs the E820 conversion, which finds the map through that record alone.
// Once boot services are gone the same template runs again and writes. Memory must therefore be
// allocated before the first ExitBootServices call, and a failure that the single retry cannot
// cure halts.
constexpr std::uint32_t record_bytes = sizeof(e820_record);
constexpr std::uint32_t node_header_bytes = sizeof(param_chain_node);
constexpr std::uint32_t soft_reserved_type = static_cast<std::uint32_t>(e820_type::soft_reserved);

std::uint32_t low32(std::uint64_t value) { return static_cast<std::uint32_t>(value); }
std::uint32_t high32(std::uint64_t value) { return static_cast<std::uint32_t>(value >> 32); }
using efi_address::address_of;

// Usable RAM, or soft reserved for EFI_MEMORY_SP memory when that is honoured.
std::uint32_t ram_type(const efi_memory_descriptor& d) {
  // e820_type_for asks here only for loader, boot services and conventional memory, so the
  // attribute does not change the type of other descriptors.
  if ((d.Attribute & EFI_MEMORY_SP) != 0 && honour_soft_reserved()) return soft_reserved_type;
  return static_cast<std::uint32_t>(e820_type::usable);
}

// The last node of the chain (null when the chain is empty); false when the
// walk does not end.
bool chain_tail(const boot_param_page& page, param_chain_node** tail) {
  const param_chain_node* last = nullptr;
  // Returning true keeps the walk going, so last ends as the final node visited. It is handed out
  // even when the walk fails, so the caller must test the result before using it.
  const auto result = param_chain_walk(page.header.param_chain_head, [&](const param_chain_node* node) {
    last = node;
    return true;
  });
  *tail = const_cast<param_chain_node*>(last);
  return result == chain_walk_result::complete;
}

// One pass of the conversion; with Write false it writes and calls nothing.
template <bool Write>
efi_status e820_pass(const exit_boot_context* context) {
  // Both forms share the merging and the bounds checks, so a map that passes the dry run also
  // converts, provided the map, the chain and the extension stay unchanged in between.
  boot_param_page* page = context->param_page;
  const efi_handoff_record& handoff = *context->handoff_record;
  if constexpr (Write) page->e801_memory_kib = efi_e801_memory_kib;

  const std::uint32_t descriptor_size = handoff.descriptor_size;
  // The loop steps by the firmware's descriptor size, which may exceed the struct. A smaller one,
  // zero included, is refused before it is used as a divisor.
  if (descriptor_size < sizeof(efi_memory_descriptor)) return EFI_LOAD_ERROR;
  const std::uint32_t n = handoff.memory_map_bytes / descriptor_size;
  const std::uint64_t map = (std::uint64_t{handoff.memory_map_high} << 32) | handoff.memory_map_low;

  // Worst case for the extension: the node header plus one record for each descriptor still to
  // come. The decrement sits in the for statement, so skipped and merged descriptors lower it too.
  std::uint64_t remaining_need = node_header_bytes + std::uint64_t{record_bytes} * n;
  std::uint32_t count = 0;
  // Type and end of the last record are kept in locals because the dry run writes no record that
  // could be read back.
  bool have_previous = false;
  std::uint32_t previous_type = 0;
  std::uint64_t previous_end = 0;
  e820_record* previous = nullptr;
  e820_record* next = page->e820_records;

  for (std::uint32_t i = 0; i < n; ++i, remaining_need -= record_bytes) {
    const auto* d =
        reinterpret_cast<const efi_memory_descriptor*>(static_cast<std::uintptr_t>(map + std::uint64_t{i} * descriptor_size));
    if (d->Type > EfiUnacceptedMemoryType) continue;
    const std::uint64_t start = d->PhysicalStart;
    const std::uint64_t length = d->NumberOfPages * efi_page_size;
    if constexpr (Write) {
      // Called per descriptor, before merging, and only when writing, so repeated dry runs record
      // nothing.
      if (d->Type == EfiUnacceptedMemoryType) unaccepted_range_record(start, start + length);
    }
    const std::uint32_t type = e820_type_for(*d);

    // The E820 types are compared, not the UEFI types: usable 0x1000-0x2000 followed by usable
    // 0x2000-0x5000 becomes one record of length 0x4000. A gap or a different order in the map
    // prevents the merge.
    if (have_previous && previous_type == type && previous_end == start) {
      previous_end += length;
      if constexpr (Write) previous->length += length;
      continue;
    }
    // Reached once, when the first record beyond the page starts. With 132 descriptors that never
    // merge, i is 128 and the need is 16 + 20 * 4 = 96 bytes. This one check covers the later
    // records too, since they cannot outnumber the remaining descriptors.
    if (count == e820_table_slots) {
      if (context->extension == nullptr || context->extension_bytes < remaining_need) return EFI_BUFFER_TOO_SMALL;
      next = reinterpret_cast<e820_record*>(context->extension->data);
    }
    if constexpr (Write) *next = {start, length, type};
    previous = next;
    ++next;
    ++count;
    have_previous = true;
    previous_type = type;
    previous_end = start + length;
  }

  if (count > e820_table_slots) {
    param_chain_node* tail = nullptr;
    // The dry run walks the chain as well, so an endless one is reported while boot services still
    // exist.
    if (!chain_tail(*page, &tail)) return EFI_LOAD_ERROR;
    if constexpr (Write) {
      param_chain_node* node = context->extension;
      node->next = 0;
      node->type = static_cast<std::uint32_t>(chain_type::chain_e820_extension);
      // The length leaves out the node header: 131 records put 3 in the node, which gives 60
      // bytes.
      node->length = (count - static_cast<std::uint32_t>(e820_table_slots)) * record_bytes;
      if (tail == nullptr)
        page->header.param_chain_head = address_of(node);
      else
        tail->next = address_of(node);
    }
    count = e820_table_slots;
  }
  if constexpr (Write) page->e820_count = static_cast<std::uint8_t>(count);
  return EFI_SUCCESS;
}

}  // namespace

std::uint32_t e820_type_for(const efi_memory_descriptor& d) {
  switch (d.Type) {
    case EfiReservedMemoryType:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiMemoryMappedIO:
    case EfiMemoryMappedIOPortSpace:
    case EfiPalCode:
      return static_cast<std::uint32_t>(e820_type::reserved);
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
      return ram_type(d);
    case EfiUnusableMemory:
      return static_cast<std::uint32_t>(e820_type::unusable);
    case EfiACPIReclaimMemory:
      return static_cast<std::uint32_t>(e820_type::acpi_reclaimable);
    case EfiACPIMemoryNVS:
      return static_cast<std::uint32_t>(e820_type::acpi_nvs);
    case EfiPersistentMemory:
      return static_cast<std::uint32_t>(e820_type::persistent);
    // Skips the soft-reserved test of ram_type; e820_pass reports the range separately through
    // unaccepted_range_record.
    case EfiUnacceptedMemoryType:
      return static_cast<std::uint32_t>(e820_type::usable);
    default:
      return 0;
  }
}

efi_status e820_table_check(const exit_boot_context* context) { return e820_pass<false>(context); }

efi_status e820_table_build(exit_boot_context* context) { return e820_pass<true>(context); }

efi_status fill_efi_handoff_record(memory_map_buffer* map, exit_boot_context* context) {
  efi_handoff_record& record = *context->handoff_record;
  const std::uint32_t tag = firmware_is_64bit ? efi_loader_tag_64 : efi_loader_tag_32;
  record.loader_tag[0] = static_cast<char>(tag & 0xff);
  record.loader_tag[1] = static_cast<char>((tag >> 8) & 0xff);
  record.loader_tag[2] = static_cast<char>((tag >> 16) & 0xff);
  record.loader_tag[3] = static_cast<char>((tag >> 24) & 0xff);
  // The record points into the map buffer itself, not at a copy, so the buffer must stay in place
  // as long as the record is used.
  const std::uint64_t descriptors = address_of(memory_map_descriptors(map));
  record.system_table_low = low32(firmware_system_table);
  record.descriptor_size = low32(map->descriptor_size);
  record.descriptor_version = map->descriptor_version;
  record.memory_map_low = low32(descriptors);
  record.memory_map_bytes = low32(map->memory_map_size);
  record.system_table_high = high32(firmware_system_table);
  record.memory_map_high = high32(descriptors);
  return EFI_SUCCESS;
}

efi_status exit_boot_pre_exit(memory_map_buffer* map, exit_boot_context* context) {
  fill_efi_handoff_record(map, context);
  // The check reads the map through the record just filled; in the other order it would test stale
  // fields.
  return e820_table_check(context);
}

efi_status leave_boot_services(std::uint64_t image_handle, exit_boot_context* context, pre_exit_callback callback) {
  if (stub_options.disable_early_pci_dma) disable_pci_bus_mastering();

  memory_map_buffer* map = nullptr;
  efi_status status = snapshot_memory_map(&map, true);
  if (status != EFI_SUCCESS) return status;
  status = callback(map, context);
  if (status != EFI_SUCCESS) return status;

  // The key ties this call to the map just read. Firmware refuses it when the map has changed
  // since, so nothing between the snapshot and this line may allocate or free.
  status = firmware::exit_boot_services(image_handle, map->map_key);
  // From here on only GetMemoryMap and ExitBootServices may be called; a
  // failure cannot be reported, so it halts. Without boot services nothing
  // may take an interrupt through the firmware's tables any more.
  if (status == EFI_SUCCESS) {
    arch::disable_interrupts();
    return EFI_SUCCESS;
  }
  if (status != EFI_INVALID_PARAMETER) arch::halt_forever();

  // The map changed since it was read: one retry with a fresh map.
  map->memory_map_size = map->buffer_bytes;
  if (!firmware_is_64bit) {
    map->map_key &= 0xffffffffu;
    map->descriptor_size &= 0xffffffffu;
  }
  // Reuses the first buffer, since nothing can be allocated any more. A fresh map that has
  // outgrown it makes the call fail, and the processor halts.
  status = firmware::get_memory_map(&map->memory_map_size, memory_map_descriptors(map), &map->map_key,
                                    &map->descriptor_size, &map->descriptor_version);
  if (status != EFI_SUCCESS || map->descriptor_size < sizeof(efi_memory_descriptor)) arch::halt_forever();
  // Runs again because the fresh map may differ in size and content: the handoff record must
  // describe it and the dry run must hold for it.
  if (callback(map, context) != EFI_SUCCESS) arch::halt_forever();
  if (firmware::exit_boot_services(image_handle, map->map_key) != EFI_SUCCESS) arch::halt_forever();
  arch::disable_interrupts();
  return EFI_SUCCESS;
}

efi_status exit_boot(std::uint64_t image_handle, boot_param_page* page) {
  memory_map_buffer* sizing = nullptr;
  efi_status status = snapshot_memory_map(&sizing, false);
  if (status != EFI_SUCCESS) return status;

  // Only an estimate: the allocations that follow can change the map themselves, so the pre-exit
  // step checks the final one.
  const auto k = static_cast<std::uint32_t>(sizing->memory_map_size / sizing->descriptor_size);
  exit_boot_context context{page, &page->efi_handoff, nullptr, 0};
  if (k > e820_extension_threshold) {
    void* block = nullptr;
    // For k = 100 this is 16 + 20 * 4 = 96 bytes, or 4 records. With the page's 128 that makes
    // 132, so the map may grow by 32 descriptors before the final read.
    const std::uint32_t bytes = e820_extension_bytes(k);
    status = firmware::allocate_pool(EfiLoaderData, bytes, &block);
    if (status != EFI_SUCCESS) {
      firmware::free_pool(sizing);
      return status;
    }
    context.extension = static_cast<param_chain_node*>(block);
    context.extension_bytes = bytes;
  }

  status = unaccepted_table_prepare(k, sizing);
  firmware::free_pool(sizing);
  if (status == EFI_SUCCESS) status = leave_boot_services(image_handle, &context, exit_boot_pre_exit);
  if (status != EFI_SUCCESS) {
    // Boot services are still available: the unused extension goes back.
    if (context.extension != nullptr) firmware::free_pool(context.extension);
    return status;
  }

  // Boot services are gone. The pre-exit check made sure the table fits; a
  // failure here cannot be reported and must not reach the kernel.
  if (e820_table_build(&context) != EFI_SUCCESS) arch::halt_forever();
  return EFI_SUCCESS;
}
