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
// the text fixed at build time (IA32_LAUNCHER_OPTIONS). It does not forward
// what it received itself: started by the boot manager from a removable disk
// it receives none (OVMF IA32 passes 0 bytes), and a boot option's optional
// data is in general a binary record rather than a command line. The device
// stays the launcher's, which is the image's volume too. Should the image
// return, the launcher puts its own options back, frees the pages and
// returns the image's status.
#include "tests/ia32_launcher/launcher.h"
#include "tests/ia32_launcher/launcher_config.h"

namespace {

using compat_entry = efi32::status (*)(efi32::handle image, efi32::system_table* system);

constexpr char16_t image_path[] = IA32_LAUNCHER_IMAGE;
constexpr char16_t image_options[] = IA32_LAUNCHER_OPTIONS;
constexpr uint32_t system_table_signature_low = 0x20494249;   // "IBI "
constexpr uint32_t system_table_signature_high = 0x54535953;  // "SYST"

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
  self->LoadOptions = const_cast<char16_t*>(image_options);
  self->LoadOptionsSize = sizeof image_options;

  const uint64_t entry = image.base + image.compat_entry;
  begin();
  print(image_path);
  print(u" laid out at ");
  print_hex(image.base);
  print(u", entering its .compat entry at ");
  print_hex(entry);
  print(u" with the load options \"");
  print(image_options);
  print(u"\" (");
  print_hex(saved_size);
  print(u" bytes of the launcher's own replaced)");
  end();

  status = reinterpret_cast<compat_entry>(static_cast<uintptr_t>(entry))(self_handle, system);

  self->LoadOptions = saved_options;
  self->LoadOptionsSize = saved_size;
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
