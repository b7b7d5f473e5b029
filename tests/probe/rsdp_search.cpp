// The probe's own search for the ACPI RSDP, to hold the page's rsdp_location
// against: on a UEFI hand-over ("EL64"/"EL32") the ACPI 2.0, then the ACPI 1.0
// GUID in the EFI configuration tables (efi_tables.cpp); else, or when they
// name none, the EBDA's first KiB and 0xe0000-0xfffff. Runs on the probe's own
// page tables.
#include "boot/image/boot_param_page.h"
#include "tests/loader/efi_layout.h"
#include "tests/probe/probe.h"

namespace {

using namespace efi_layout;

std::uint64_t scan(std::uint64_t start, std::uint64_t end) {
  for (std::uint64_t p = start; p < end; p += 16)
    if (rsdp_at(reinterpret_cast<const std::uint8_t*>(p))) return p;
  return 0;
}

}  // namespace

std::uint64_t probe_find_rsdp(const efi_handoff_record& efi, std::uint64_t chain_head) {
  std::uint64_t found = probe_efi_config_table(efi, chain_head, acpi_20_guid);
  if (found == 0) found = probe_efi_config_table(efi, chain_head, acpi_10_guid);
  if (found != 0) return found;
  const std::uint64_t ebda = std::uint64_t{probe_at<std::uint16_t>(ebda_segment_at)} << 4;
  if (ebda > 0x400) found = scan(ebda, ebda + ebda_scan_bytes);
  return found != 0 ? found : scan(bios_area_start, bios_area_end);
}
