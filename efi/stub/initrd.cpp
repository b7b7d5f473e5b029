// The RAM-disk step of the UEFI road: the LoadFile2 provider on the media
// device path (measured into PCR 9), else the "initrd=" files of the load
// options; the initrd_record published as a configuration table; and the TCG
// tagged events through the TCG2 or the CC measurement protocol.
#include "efi/stub/initrd.h"

#include "boot/lib/string.h"
#include "efi/stub/address.h"
#include "efi/stub/firmware.h"
#include "efi/stub/load_files.h"
#include "efi/stub/memory.h"
#include "efi/stub/messages.h"
#include "efi/stub/options.h"

static_assert(measured_load_options == 1, "the load options' event is the second record");

namespace {

constexpr char16_t initrd_option_word[] = u"initrd=";
constexpr std::int32_t initrd_option_word_bytes = sizeof initrd_option_word - sizeof(char16_t);
static_assert(initrd_option_word_bytes == 14);

using efi_address::address_of;

// A loaded RAM disk: its pages (allocated: the bytes they were asked for)
// and the bytes it holds.
struct ramdisk {
  std::uint64_t address;
  std::uint64_t length;
  std::uint64_t allocated;
};

efi_status load_failed(efi_status status) {
  stub_log_message(STUB_LOG_ERROR "ERROR: Failed to load initrd: 0x%lx\n", static_cast<unsigned long>(status));
  return status;
}

// The device-path route. *offered stays false while no provider was found:
// its EFI_NOT_FOUND then means that the media path has no RAM disk. Once the
// provider is known, every failure is one of loading.
efi_status load_from_media_path(std::uint64_t hard_limit, ramdisk& disk, bool* offered) {
  // The path goes to the firmware, so it lies on this stack (below 4 GiB
  // with 32-bit firmware), and the cursor moves within the copy.
  std::uint8_t path[initrd_media_path_bytes];
  BOOT_STRING_NAME(memcpy)(path, initrd_media_path, sizeof path);
  std::uint64_t cursor = address_of(path);
  std::uint64_t handle = 0;
  efi_status status = firmware::locate_device_path(EFI_LOAD_FILE2_PROTOCOL_GUID, &cursor, &handle);
  if (status != EFI_SUCCESS) return status;
  void* interface = nullptr;
  status = firmware::handle_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &interface);
  if (status != EFI_SUCCESS) return status;
  *offered = true;
  const std::uint64_t load_file = address_of(interface);

  // A provider that knows no size, or answers 0, has nothing to load.
  std::uint64_t size = 0;
  status = firmware::load_file(load_file, cursor, false, &size, 0);
  if (status != EFI_BUFFER_TOO_SMALL || size == 0) return EFI_LOAD_ERROR;

  std::uint64_t address = 0;
  status = allocate_pages_below(size, &address, hard_limit);
  if (status != EFI_SUCCESS) return status;
  const std::uint64_t allocated = size;
  status = firmware::load_file(load_file, cursor, false, &size, address);
  if (status != EFI_SUCCESS || size > allocated) {
    free_pages_sized(allocated, address);
    return EFI_LOAD_ERROR;
  }
  stub_log_message(STUB_LOG_INFO "Loaded initrd from TAVRO_EFI_INITRD_MEDIA_GUID device path\n");
  if (size != 0 && measure_event_record(address, size, measured_initrd) == EFI_SUCCESS)
    stub_log_message(STUB_LOG_INFO "Measured initrd data into PCR 9\n");
  disk = {address, size, allocated};
  return EFI_SUCCESS;
}

// The record for the kernel, installed; the RAM disk is freed on failure.
efi_status publish(const ramdisk& disk, initrd_record** record) {
  void* pool = nullptr;
  efi_status status = firmware::allocate_pool(EfiLoaderData, sizeof(initrd_record), &pool);
  if (status != EFI_SUCCESS) {
    free_pages_sized(disk.allocated, disk.address);
    return load_failed(status);
  }
  auto* installed = static_cast<initrd_record*>(pool);
  installed->address = disk.address;
  installed->length = disk.length;
  status = firmware::install_configuration_table(TAVRO_EFI_INITRD_MEDIA_GUID, installed);
  if (status != EFI_SUCCESS) {
    firmware::free_pool(installed);
    free_pages_sized(disk.allocated, disk.address);
    return load_failed(status);
  }
  if (record) *record = installed;
  return EFI_SUCCESS;
}

efi_status measure_failed(std::uint32_t event, efi_status status) {
  stub_log_message(STUB_LOG_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", static_cast<int>(event),
                   static_cast<unsigned long>(status));
  return status;
}

}  // namespace

efi_status fetch_initial_ramdisk(std::uint64_t loaded_image, std::uint64_t soft_limit, std::uint64_t hard_limit,
                                 initrd_record** record) {
  if (stub_options.noinitrd) return EFI_SUCCESS;

  ramdisk disk{};
  bool offered = false;
  const efi_status status = load_from_media_path(hard_limit, disk, &offered);
  if (status == EFI_SUCCESS) return publish(disk, record);
  if (offered || status != EFI_NOT_FOUND) return load_failed(status);

  // The file route, on the PE road only.
  if (loaded_image == 0) return EFI_SUCCESS;
  std::uint64_t address = 0, size = 0;
  const efi_status files = load_files_from_option(loaded_image, initrd_option_word, initrd_option_word_bytes,
                                                  soft_limit, hard_limit, &address, &size);
  if (files == EFI_UNSUPPORTED || files == EFI_NOT_READY) return EFI_SUCCESS;
  if (files != EFI_SUCCESS) return load_failed(files);
  stub_log_message(STUB_LOG_INFO "Loaded initrd from command line option\n");
  return publish({address, size, size}, record);
}

efi_status measure_event_record(std::uint64_t data, std::uint64_t size, std::uint32_t event) {
  if (event >= sizeof measurement_records / sizeof measurement_records[0]) return EFI_INVALID_PARAMETER;
  const measurement_record& described = measurement_records[event];

  tagged_event_header head{};
  head.header.Size = sizeof(tagged_event_header) + described.data_size;
  head.header.HeaderSize = EFI_TCG2_EVENT_HEADER_SIZE;
  head.header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
  head.header.EventType = EV_EVENT_TAG;
  head.taggedEventID = described.event_id;
  head.taggedEventDataSize = described.data_size;

  void* interface = nullptr;
  efi_status status;
  if (firmware::locate_protocol(EFI_TCG2_PROTOCOL_GUID, nullptr, &interface) == EFI_SUCCESS) {
    head.header.PCRIndex = described.pcr_index;
  } else if (firmware::locate_protocol(EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr, &interface) == EFI_SUCCESS) {
    std::uint32_t mr_index = 0;
    status = firmware::map_pcr_to_mr_index(address_of(interface), described.pcr_index, &mr_index);
    if (status != EFI_SUCCESS) return measure_failed(event, status);
    head.header.PCRIndex = mr_index;
  } else {
    return EFI_UNSUPPORTED;
  }

  void* pool = nullptr;
  status = firmware::allocate_pool(EfiLoaderData, head.header.Size, &pool);
  if (status != EFI_SUCCESS) return measure_failed(event, status);
  auto* bytes = static_cast<std::uint8_t*>(pool);
  BOOT_STRING_NAME(memcpy)(bytes, &head, sizeof head);
  BOOT_STRING_NAME(memcpy)(bytes + sizeof head, described.data, described.data_size);
  status = firmware::hash_log_extend_event(address_of(interface), 0, data, size, pool);
  firmware::free_pool(pool);
  if (status != EFI_SUCCESS) return measure_failed(event, status);
  return EFI_SUCCESS;
}

std::uint64_t measure_option_event(const void* data, std::uint64_t size, int event) {
  return measure_event_record(address_of(data), size, static_cast<std::uint32_t>(event));
}
