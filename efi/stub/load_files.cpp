// The files named in the load options: the word scan, the volume of each
// name (device-path text or boot device), and the read into one growing
// buffer of pages.
#include "efi/stub/load_files.h"

#include <cstddef>

#include "boot/lib/string.h"
#include "efi/stub/address.h"
#include "efi/stub/firmware.h"
#include "efi/stub/memory.h"
#include "efi/stub/messages.h"
#include "efi/stub/options.h"

std::uint64_t text_to_path_ref;

namespace {

constexpr std::uint64_t all_ones = ~std::uint64_t{0};
constexpr std::uint32_t device_path_header_bytes = sizeof(efi_device_path_protocol);

using efi_address::at;
using efi_address::address_of;

std::uint16_t unit_at(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

bool ends_name(std::uint16_t unit) { return unit == 0 || unit == '\n' || unit == ' '; }
bool is_separator(std::uint16_t unit) { return unit == '/' || unit == '\\'; }

std::uint64_t pages_of(std::uint64_t bytes) {
  return bytes / efi_page_size + (bytes % efi_page_size != 0);
}

// GetInfo's buffer: the fixed part of EFI_FILE_INFO, then room for its
// FileName, which is also the name buffer: GetInfo overwrites the name with
// the file's own.
struct file_info_buffer {
  efi_file_info info;
  char16_t name[load_file_name_units];
};
static_assert(offsetof(file_info_buffer, name) == 80);
static_assert(sizeof(file_info_buffer) == 592);

// The buffer of the files read so far: allocated is the size its pages were
// asked for (0: none).
struct file_buffer {
  std::uint64_t address;
  std::uint64_t total;
  std::uint64_t allocated;
};

void discard(const file_buffer& files) {
  if (files.allocated != 0) free_pages_sized(files.allocated, files.address);
}

// The file node behind the file-system device becomes the name: its path
// text, cut to 255 units so that the name stays terminated.
efi_status take_file_node(std::uint64_t node_address, char16_t* name) {
  const auto* node = at<const std::uint8_t>(node_address);
  const std::uint8_t type = node[0];
  const std::uint8_t subtype = node[1];
  if (type != MEDIA_DEVICE_PATH || subtype != MEDIA_FILEPATH_DP) {
    stub_log_message(STUB_LOG_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n", type, subtype);
    return EFI_LOAD_ERROR;
  }
  const std::uint32_t length = unit_at(node + 2);
  if (length < device_path_header_bytes) return EFI_LOAD_ERROR;
  std::uint32_t units = (length - device_path_header_bytes) / 2;
  if (units > load_file_name_units - 1) units = load_file_name_units - 1;
  BOOT_STRING_NAME(memcpy)(name, node + device_path_header_bytes, units * 2);
  name[units] = 0;
  return EFI_SUCCESS;
}

// The volume of a device-path text in front of the name; the name becomes
// the path of the file node behind the device. EFI_UNSUPPORTED (no
// conversion protocol) and EFI_NOT_FOUND (the text names no file-system
// device, or its volume is not there) send the caller to the boot device.
efi_status open_volume_of_path(char16_t* name, std::uint64_t* volume) {
  if (text_to_path_ref == 0) {
    void* protocol = nullptr;
    if (firmware::locate_protocol(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr, &protocol) != EFI_SUCCESS)
      return EFI_UNSUPPORTED;
    text_to_path_ref = address_of(protocol);
  }
  const std::uint64_t path = firmware::convert_text_to_device_path(text_to_path_ref, name);
  if (path == 0) return EFI_NOT_FOUND;

  std::uint64_t cursor = path;
  std::uint64_t handle = 0;
  void* file_system = nullptr;
  efi_status status = EFI_NOT_FOUND;
  if (firmware::locate_device_path(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &cursor, &handle) == EFI_SUCCESS &&
      firmware::handle_protocol(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &file_system) == EFI_SUCCESS)
    status = take_file_node(cursor, name);
  firmware::free_pool(at<void>(path));  // the name no longer points into it
  if (status != EFI_SUCCESS) return status;

  status = firmware::open_volume(address_of(file_system), volume);
  if (status != EFI_SUCCESS) stub_log_message(STUB_LOG_ERROR "ERROR: Failed to open volume\n");
  return status;
}

// The volume that holds the named file, open in *volume.
efi_status open_volume_for(std::uint64_t device_handle, char16_t* name, std::uint64_t* volume) {
  efi_status status = open_volume_of_path(name, volume);
  if (status != EFI_UNSUPPORTED && status != EFI_NOT_FOUND) return status;

  void* file_system = nullptr;
  status = firmware::handle_protocol(device_handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &file_system);
  if (status != EFI_SUCCESS) {
    stub_log_message(STUB_LOG_ERROR "ERROR: Failed to handle fs_proto\n");
    return status;
  }
  status = firmware::open_volume(address_of(file_system), volume);
  if (status != EFI_SUCCESS) stub_log_message(STUB_LOG_ERROR "ERROR: Failed to open volume\n");
  return status;
}

// Room for new_total bytes: new pages when the total outgrows the old ones,
// below the soft limit if the firmware has room there, else below the hard
// limit; the old bytes move along.
efi_status grow(file_buffer& files, std::uint64_t new_total, std::uint64_t soft_limit, std::uint64_t hard_limit) {
  if (pages_of(new_total) <= pages_of(files.total)) return EFI_SUCCESS;
  std::uint64_t address = 0;
  efi_status status;
  if (soft_limit < hard_limit) {
    status = allocate_pages_below(new_total, &address, soft_limit);
    if (status == EFI_OUT_OF_RESOURCES) status = allocate_pages_below(new_total, &address, hard_limit);
  } else {
    status = allocate_pages_below(new_total, &address, hard_limit);
  }
  if (status != EFI_SUCCESS) return status;
  if (files.allocated != 0) {
    BOOT_STRING_NAME(memcpy)(at<void>(address), at<const void>(files.address), files.total);
    discard(files);
  }
  files.address = address;
  files.allocated = new_total;
  return EFI_SUCCESS;
}

// The open file appended to the buffer, read in chunks. A Read that succeeds
// without progress, or reports more than it was asked for, fails with
// EFI_LOAD_ERROR: the loop always advances and stays inside the file's room.
efi_status append_file(std::uint64_t file, file_info_buffer& info, file_buffer& files, std::uint64_t soft_limit,
                       std::uint64_t hard_limit, std::uint64_t chunk) {
  std::uint64_t info_size = sizeof info;
  efi_status status = firmware::file_get_info(file, EFI_FILE_INFO_ID, &info_size, &info);
  if (status != EFI_SUCCESS) {
    stub_log_message(STUB_LOG_ERROR "ERROR: Failed to get file info\n");
    return status;
  }
  info.name[load_file_name_units - 1] = 0;  // the file's own name, as the firmware gave it
  if (info.info.Attribute & EFI_FILE_DIRECTORY) {
    stub_log_message(STUB_LOG_ERROR "ERROR: Failed to open file: %ls\n", info.name);
    return EFI_LOAD_ERROR;
  }

  // The total stays at or below the hard limit (so it cannot wrap either).
  const std::uint64_t file_size = info.info.FileSize;
  status = file_size > hard_limit - files.total ? EFI_OUT_OF_RESOURCES
                                                 : grow(files, files.total + file_size, soft_limit, hard_limit);
  if (status != EFI_SUCCESS) {
    stub_log_message(STUB_LOG_ERROR "ERROR: Failed to allocate memory for files\n");
    return status;
  }

  std::uint64_t destination = files.address + files.total;
  for (std::uint64_t remaining = file_size; remaining != 0;) {
    const std::uint64_t asked = remaining < chunk ? remaining : chunk;
    std::uint64_t n = asked;
    status = firmware::file_read(file, &n, at<void>(destination));
    if (status == EFI_SUCCESS && (n == 0 || n > asked)) status = EFI_LOAD_ERROR;
    if (status != EFI_SUCCESS) {
      stub_log_message(STUB_LOG_ERROR "ERROR: Failed to read file\n");
      return status;
    }
    remaining -= n;
    destination += n;
  }
  files.total += file_size;
  return EFI_SUCCESS;
}

// The named file of the open volume, appended to the buffer.
efi_status read_named_file(std::uint64_t volume, file_info_buffer& info, file_buffer& files,
                           std::uint64_t soft_limit, std::uint64_t hard_limit, std::uint64_t chunk) {
  for (char16_t* unit = info.name; *unit != 0; ++unit)
    if (*unit == '/') *unit = '\\';
  std::uint64_t file = 0;
  efi_status status = firmware::file_open(volume, &file, info.name, EFI_FILE_MODE_READ, 0);
  if (status != EFI_SUCCESS) {
    stub_log_message(STUB_LOG_ERROR "ERROR: Failed to open file: %ls\n", info.name);
    return status;
  }
  status = append_file(file, info, files, soft_limit, hard_limit, chunk);
  firmware::file_close(file);
  return status;
}

}  // namespace

bool next_option_name(option_text& text, const char16_t* word, std::uint32_t word_units,
                      char16_t (&name)[load_file_name_units]) {
  const std::uint32_t length = text.units;
  const std::uint32_t word_bytes = word_units * 2;
  if (word_units >= length) return false;
  const std::uint32_t end = length - word_units;  // the word needs a unit behind it
  std::uint32_t p = 0;
  while (p < end && BOOT_STRING_NAME(memcmp)(text.bytes + 2 * p, word, word_bytes) != 0) ++p;
  if (p == end) return false;

  std::uint32_t i = p + word_units;
  while (i < length && is_separator(unit_at(text.bytes + 2 * i))) ++i;
  std::uint32_t copied = 0;
  while (copied < load_file_name_units - 1 && i < length) {
    const std::uint16_t unit = unit_at(text.bytes + 2 * i);
    ++i;
    if (ends_name(unit)) break;
    name[copied++] = unit;
  }
  name[copied] = 0;
  text.bytes += 2 * i;
  text.units -= i;
  return true;
}

efi_status load_files_from_option(std::uint64_t loaded_image, const char16_t* word, std::int32_t word_bytes,
                                  std::uint64_t soft_limit, std::uint64_t hard_limit, std::uint64_t* address,
                                  std::uint64_t* size) {
  if (address == nullptr || size == nullptr || word_bytes < 2) return EFI_INVALID_PARAMETER;
  const loaded_image_fields image = read_loaded_image(at<const void>(loaded_image), firmware_is_64bit != 0);
  const void* options = image.options;
  std::uint32_t options_size = image.options_size;
  unwrap_load_option(&options, &options_size);
  option_text text{static_cast<const std::uint8_t*>(options), options ? options_size / 2 : 0};
  const auto word_units = static_cast<std::uint32_t>(word_bytes) / 2;
  const std::uint64_t chunk = stub_options.nochunk ? all_ones : load_file_chunk_bytes;

  file_buffer files{};
  file_info_buffer info;
  while (next_option_name(text, word, word_units, info.name)) {
    if (info.name[0] == 0) continue;
    std::uint64_t volume = 0;
    efi_status status = open_volume_for(image.device_handle, info.name, &volume);
    if (status == EFI_SUCCESS) {
      status = read_named_file(volume, info, files, soft_limit, hard_limit, chunk);
      firmware::file_close(volume);
    }
    if (status != EFI_SUCCESS) {
      discard(files);
      return status;
    }
  }
  *address = files.address;
  *size = files.total;
  return files.total != 0 ? EFI_SUCCESS : EFI_NOT_READY;
}
