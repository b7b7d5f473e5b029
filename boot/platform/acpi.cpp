// RSDP search. Firmware tables are read through the identity map. The EFI
// configuration tables of a UEFI hand-over page are not read yet: such a page
// falls through to the BIOS areas, where UEFI firmware usually leaves a copy.
#include "boot/platform/acpi.h"

#include "boot/image/boot_param_page.h"

namespace {

bool checksum_ok(const unsigned char* p, unsigned n) {
  unsigned char sum = 0;
  for (unsigned i = 0; i < n; ++i) sum = static_cast<unsigned char>(sum + p[i]);
  return sum == 0;
}

// room: bytes readable from p.
bool is_rsdp(const unsigned char* p, std::uint64_t room) {
  if (room < 20) return false;
  static constexpr char signature[8] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
  for (unsigned i = 0; i < 8; ++i)
    if (p[i] != static_cast<unsigned char>(signature[i])) return false;
  if (!checksum_ok(p, 20)) return false;
  return p[15] <= 1 || (room >= 36 && checksum_ok(p, 36));
}

}  // namespace

std::uint64_t rsdp_scan(std::uintptr_t base, std::uint64_t size) {
  for (std::uint64_t at = 0; at + 16 <= size; at += 16) {
    const auto* p = reinterpret_cast<const unsigned char*>(base + at);
    if (is_rsdp(p, size - at)) return base + at;
  }
  return 0;
}

std::uint64_t acpi_rsdp_find() {
  const boot_param_page* page = boot_param_ref;
  if (page != nullptr && page->rsdp_location != 0) return page->rsdp_location;
#if defined(BOOT_IMAGE)
  const std::uint16_t ebda_segment = *reinterpret_cast<const volatile std::uint16_t*>(std::uintptr_t{0x40e});
  if (ebda_segment > 0x40) {
    if (std::uint64_t found = rsdp_scan(std::uintptr_t{ebda_segment} * 16, 0x400)) return found;
  }
  return rsdp_scan(0xe0000, 0x20000);
#else
  return 0;  // host tests scan their own buffers with rsdp_scan
#endif
}
