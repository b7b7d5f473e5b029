// libFuzzer target: the scan of the load options for "initrd=" files and the
// reading of what it names. The first input byte chooses the firmware's
// behaviour (chunking, short reads, a device-path-from-text protocol that
// converts nothing); the rest are the raw load options. A native fake
// firmware serves a volume on which every name has a file whose existence,
// kind, size and bytes follow from the name. The names opened, the bytes
// returned and the status are checked against a plain model of the scan;
// nothing may stay allocated or open but the returned buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "boot/image/boot_param_page.h"
#include "efi/stub/efi_types.h"
#include "efi/stub/firmware.h"
#include "efi/stub/load_files.h"
#include "efi/stub/messages.h"
#include "efi/stub/options.h"

// The command-line searches of the boot page, unused here, name it.
extern "C" {
boot_param_page* boot_param_ref;
std::uint8_t firmware_is_64bit = 1;
std::uint32_t firmware_call32(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                              std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  std::abort();  // native firmware only
}
}

// The memory routines warn through the early console, which is not part of
// this target; nothing here copies overlapping memory.
void report_warning(const char*) { std::abort(); }

namespace {

#define MS_ABI __attribute__((ms_abi))

void check(bool ok) {
  if (!ok) std::abort();
}

std::uint64_t addr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// --- The volume: what a name holds ---

std::uint32_t name_hash(const std::u16string& name) {
  std::uint32_t h = 2166136261u;
  for (char16_t u : name) h = (h ^ u) * 16777619u;
  return h;
}
bool exists(const std::u16string& name) { return name_hash(name) % 11 != 0; }
bool is_directory(const std::u16string& name) { return name_hash(name) % 13 == 0; }
std::vector<std::uint8_t> content(const std::u16string& name) {
  const std::uint32_t h = name_hash(name);
  std::vector<std::uint8_t> bytes(h % 5 == 0 ? 0 : (h >> 4) % 2500);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((h >> 8) + i * 31);
  return bytes;
}

// --- The fake firmware ---

struct open_file {
  bool root;
  std::u16string name;
  std::vector<std::uint8_t> bytes;
  std::size_t position = 0;
};
std::map<std::uint64_t, std::uint64_t> pages;  // address -> pages
std::map<void*, std::uint64_t> pool;
std::map<void*, open_file> files;              // by protocol instance
std::vector<std::u16string> opened;
std::uint64_t read_limit = ~std::uint64_t{0};
bool text_protocol = false;

efi_boot_services64 boot{};
efi_systab_view64 systab{};
efi_simple_file_system_protocol64 file_system{};
efi_device_path_from_text_protocol64 text_to_path{};
constexpr std::uint64_t boot_device = 0xb007;

bool is(const efi_guid* g, efi_guid_halves h) {
  const efi_guid w = efi_guid_from_halves(h);
  return std::memcmp(g, &w, sizeof w) == 0;
}

efi_status MS_ABI allocate_pages(std::uint32_t, std::uint32_t, std::uint64_t n, std::uint64_t* memory) {
  check(n > 0 && n < 0x10000);
  void* m = std::aligned_alloc(4096, n * 4096);
  if (addr(m) + n * 4096 - 1 > *memory) {  // the host's heap lies where it lies
    std::free(m);
    return EFI_OUT_OF_RESOURCES;
  }
  pages[addr(m)] = n;
  *memory = addr(m);
  return EFI_SUCCESS;
}
efi_status MS_ABI free_pages(std::uint64_t memory, std::uint64_t n) {
  check(pages.count(memory) && pages[memory] == n);
  pages.erase(memory);
  std::free(reinterpret_cast<void*>(memory));
  return EFI_SUCCESS;
}
efi_status MS_ABI allocate_pool(std::uint32_t, std::uint64_t size, void** buffer) {
  *buffer = std::malloc(size ? size : 1);
  pool[*buffer] = size;
  return EFI_SUCCESS;
}
efi_status MS_ABI free_pool(void* buffer) {
  check(pool.erase(buffer) == 1);
  std::free(buffer);
  return EFI_SUCCESS;
}
efi_status MS_ABI handle_protocol(void* handle, const efi_guid* guid, void** interface) {
  check(addr(handle) == boot_device && is(guid, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
  *interface = &file_system;
  return EFI_SUCCESS;
}
efi_status MS_ABI locate_protocol(const efi_guid* guid, void*, void** interface) {
  check(is(guid, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID));
  if (!text_protocol) return EFI_NOT_FOUND;
  *interface = &text_to_path;
  return EFI_SUCCESS;
}
void* MS_ABI convert_text(const char16_t*) { return nullptr; }

efi_status MS_ABI file_open(void* self, void** new_handle, const char16_t* name, std::uint64_t mode, std::uint64_t);
efi_status MS_ABI file_close(void* self) {
  check(files.erase(self) == 1);
  delete static_cast<efi_file_protocol64*>(self);
  return EFI_SUCCESS;
}
efi_status MS_ABI file_read(void* self, std::uint64_t* size, void* buffer) {
  open_file& f = files.at(self);
  check(!f.root);
  std::uint64_t n = *size < read_limit ? *size : read_limit;
  if (n > f.bytes.size() - f.position) n = f.bytes.size() - f.position;
  std::memcpy(buffer, f.bytes.data() + f.position, n);
  f.position += n;
  *size = n;
  return EFI_SUCCESS;
}
efi_status MS_ABI file_get_info(void* self, const efi_guid* type, std::uint64_t* size, void* buffer) {
  const open_file& f = files.at(self);
  check(!f.root && is(type, EFI_FILE_INFO_ID) && *size == 592);
  efi_file_info info{};
  info.Size = sizeof info + 2;
  info.FileSize = f.bytes.size();
  info.Attribute = is_directory(f.name) ? EFI_FILE_DIRECTORY : 0;
  std::memcpy(buffer, &info, sizeof info);
  std::memset(static_cast<char*>(buffer) + sizeof info, 0, 2);
  *size = info.Size;
  return EFI_SUCCESS;
}
void* new_handle_for(open_file f) {
  auto* p = new efi_file_protocol64{};
  p->Open = file_open;
  p->Close = file_close;
  p->Read = file_read;
  p->GetInfo = file_get_info;
  files[p] = std::move(f);
  return p;
}
efi_status MS_ABI file_open(void* self, void** new_handle, const char16_t* name, std::uint64_t mode,
                            std::uint64_t) {
  check(files.at(self).root && mode == EFI_FILE_MODE_READ);
  std::u16string n;
  for (; *name; ++name) n.push_back(*name);
  check(n.size() <= 255);
  opened.push_back(n);
  if (!exists(n)) return EFI_NOT_FOUND;
  *new_handle = new_handle_for({false, n, content(n)});
  return EFI_SUCCESS;
}
efi_status MS_ABI open_volume(void* self, void** root) {
  check(self == &file_system);
  *root = new_handle_for({true, u"", {}});
  return EFI_SUCCESS;
}

// --- The model of the scan ---

std::vector<std::u16string> model_names(const std::u16string& text) {
  const std::u16string word = u"initrd=";
  std::vector<std::u16string> names;
  std::size_t from = 0;
  while (true) {
    const std::size_t p = text.find(word, from);
    if (p == std::u16string::npos || p + word.size() >= text.size()) break;
    std::size_t i = p + word.size();
    while (i < text.size() && (text[i] == u'/' || text[i] == u'\\')) ++i;
    std::u16string name;
    while (name.size() < 255 && i < text.size()) {
      const char16_t u = text[i++];
      if (u == 0 || u == u'\n' || u == u' ') break;
      name.push_back(u == u'/' ? u'\\' : u);
    }
    from = i;
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t config = data[0];
  ++data;
  --size;

  boot.Hdr.Signature = efi_boot_services_signature;
  boot.AllocatePages = allocate_pages;
  boot.FreePages = free_pages;
  boot.AllocatePool = allocate_pool;
  boot.FreePool = free_pool;
  boot.HandleProtocol = handle_protocol;
  boot.LocateProtocol = locate_protocol;
  systab.Hdr.Signature = efi_system_table_signature;
  systab.BootServices = addr(&boot);
  firmware_system_table = addr(&systab);
  file_system.OpenVolume = open_volume;
  text_to_path.ConvertTextToDevicePath = convert_text;

  stub_options = {};
  stub_options.nochunk = config & 1;
  read_limit = config & 2 ? 1 + (config >> 4) : ~std::uint64_t{0};
  text_protocol = config & 4;
  text_to_path_ref = 0;
  opened.clear();
  stub_console.output_string = nullptr;

  // The options exactly sized, so that a read past them is caught.
  std::vector<std::uint8_t> options(data, data + size);
  efi_loaded_image_protocol64 image{};
  image.DeviceHandle = boot_device;
  image.LoadOptionsSize = static_cast<std::uint32_t>(size);
  image.LoadOptions = size ? addr(options.data()) : 0;

  // The text the scan sees: the options, or a load-option record's
  // optional data (that test has its own target).
  const void* text_bytes = size ? options.data() : nullptr;
  std::uint32_t text_size = static_cast<std::uint32_t>(size);
  unwrap_load_option(&text_bytes, &text_size);
  std::u16string text;
  for (std::uint32_t i = 0; i + 1 < text_size; i += 2) {
    const auto* b = static_cast<const std::uint8_t*>(text_bytes) + i;
    text.push_back(static_cast<char16_t>(b[0] | b[1] << 8));
  }
  const std::vector<std::u16string> names = model_names(text);

  stub_options.warned_load_option_record = stub_options.warned_optional_data = 0;
  std::uint64_t address = 0, total = 0;
  const efi_status status =
      load_files_from_option(addr(&image), u"initrd=", 14, 0x7fffffff, ~std::uint64_t{0}, &address, &total);

  // The names are opened in order up to the first that fails.
  std::vector<std::uint8_t> expected;
  efi_status expected_status = EFI_SUCCESS;
  std::size_t expected_opens = 0;
  for (const auto& name : names) {
    ++expected_opens;
    if (!exists(name)) {
      expected_status = EFI_NOT_FOUND;
      break;
    }
    if (is_directory(name)) {
      expected_status = EFI_LOAD_ERROR;
      break;
    }
    const std::vector<std::uint8_t> bytes = content(name);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  if (expected_status == EFI_SUCCESS && expected.empty()) expected_status = EFI_NOT_READY;
  check(status == expected_status);
  check(opened == std::vector<std::u16string>(names.begin(), names.begin() + expected_opens));
  check(files.empty());
  check(pool.empty());
  if (status == EFI_SUCCESS) {
    check(total == expected.size());
    check(std::memcmp(reinterpret_cast<const void*>(address), expected.data(), total) == 0);
    check(pages.size() == 1 && pages.begin()->first == address && pages.begin()->second == (total + 4095) / 4096);
    free_pages(address, pages.begin()->second);
  } else {
    check(pages.empty());
  }
  return 0;
}
