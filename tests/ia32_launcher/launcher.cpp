// The IA32 launcher: an IA32 EFI application that starts an x64 image on
// 32-bit firmware through the image's .compat entry, for firmware that
// cannot load an x64 PE itself. It reads the image file (IA32_LAUNCHER_IMAGE,
// on the launcher's own volume), lays it out in pages of its own and calls
// ImageBase + entry with the IA32 EFI convention: (image handle, system
// table) on the stack.
//
// The handle it passes is its own. The image asks the firmware for that
// handle's loaded-image protocol to find its load options (its command line)
// and its device, so the launcher first sets its own record's LoadOptions to
// the image's. Started from the shell with words after its own path (the
// shell passes its whole command, "fs0:\launcher.efi rest..."), it gives the
// image the rest; otherwise the text fixed at build time
// (IA32_LAUNCHER_OPTIONS): started by the boot manager from a removable disk
// it receives nothing (OVMF IA32 passes 0 bytes). The device stays the
// launcher's, which is the image's volume too. Should the image return, the
// launcher puts its own options back, frees the pages and returns the
// image's status.
#include "tests/ia32_launcher/launcher.h"
#include "tests/ia32_launcher/launcher_config.h"

namespace {

using compat_entry = efi32::status (*)(efi32::handle image, efi32::system_table* system);

constexpr char16_t image_path[] = IA32_LAUNCHER_IMAGE;
constexpr char16_t image_options[] = IA32_LAUNCHER_OPTIONS;
constexpr uint32_t system_table_signature_low = 0x20494249;   // "IBI "
constexpr uint32_t system_table_signature_high = 0x54535953;  // "SYST"

bool blank(char16_t c) { return c == u' ' || c == u'\t'; }

// The image's load options: what follows the first word of the launcher's
// own (its path) and the blanks after it, as NUL-terminated UTF-16 in pool
// memory (pooled); the fixed text when nothing follows or the pool refuses.
struct load_options {
  const char16_t* text;
  uint32_t bytes;
  bool pooled;
};

load_options options_for_image(const efi32::loaded_image_protocol* self) {
  const load_options fixed{image_options, sizeof image_options, false};
  const auto* given = static_cast<const char16_t*>(self->LoadOptions);
  const uint32_t units = given != nullptr ? self->LoadOptionsSize / sizeof(char16_t) : 0;
  uint32_t end = 0;
  while (end < units && given[end] != 0) ++end;
  uint32_t at = 0;
  while (at < end && blank(given[at])) ++at;
  while (at < end && !blank(given[at])) ++at;
  while (at < end && blank(given[at])) ++at;
  if (at == end) return fixed;
  const uint32_t bytes = (end - at + 1) * sizeof(char16_t);
  void* copy = nullptr;
  if (launcher::system->BootServices->AllocatePool(efi32::loader_data, bytes, &copy) != efi32::success)
    return fixed;
  auto* text = static_cast<char16_t*>(copy);
  for (uint32_t i = 0; i < end - at; ++i) text[i] = given[at + i];
  text[end - at] = 0;
  return {text, bytes, true};
}

efi32::status start(efi32::handle self_handle, efi32::loaded_image_protocol* self) {
  using namespace launcher;
  file_contents file{};
  efi32::status status = read_image_file(self, image_path, &file);
  if (status != efi32::success) return status;
  laid_out_image image{};
  status = lay_out_image(file, &image);
  system->BootServices->FreePool(const_cast<uint8_t*>(file.data));
  if (status != efi32::success) return status;

  const uint32_t saved_size = self->LoadOptionsSize;
  void* const saved_options = self->LoadOptions;
  const load_options options = options_for_image(self);
  self->LoadOptions = const_cast<char16_t*>(options.text);
  self->LoadOptionsSize = options.bytes;

  const uint64_t entry = image.base + image.compat_entry;
  begin();
  print(image_path);
  print(u" laid out at ");
  print_hex(image.base);
  print(u", entering its .compat entry at ");
  print_hex(entry);
  print(u" with the load options \"");
  print(options.text);
  print(u"\" (");
  print_hex(saved_size);
  print(u" bytes of the launcher's own replaced)");
  end();

  status = reinterpret_cast<compat_entry>(static_cast<uintptr_t>(entry))(self_handle, system);

  self->LoadOptions = saved_options;
  self->LoadOptionsSize = saved_size;
  if (options.pooled) system->BootServices->FreePool(const_cast<char16_t*>(options.text));
  system->BootServices->FreePages(image.base, image.pages);
  return fail(u"the image returned", status);
}

}  // namespace

extern "C" efi32::status efi_main(efi32::handle self_handle, efi32::system_table* system) {
  if (system == nullptr || static_cast<uint32_t>(system->Hdr.Signature) != system_table_signature_low ||
      static_cast<uint32_t>(system->Hdr.Signature >> 32) != system_table_signature_high)
    return efi32::load_error;
  launcher::system = system;

  void* interface = nullptr;
  const efi32::status status =
      system->BootServices->HandleProtocol(self_handle, &efi32::loaded_image_protocol_guid, &interface);
  if (status != efi32::success) return launcher::fail(u"the launcher has no loaded-image protocol", status);
  return start(self_handle, static_cast<efi32::loaded_image_protocol*>(interface));
}
