// The probe's own search for the ACPI RSDP, to hold the page's rsdp_location
// against: on a UEFI hand-over ("EL64"/"EL32") the ACPI 2.0, then the ACPI 1.0
// GUID in the EFI configuration tables (on "EL64" the array of the first type-4
// chain node that holds one replaces the system table's); else, or when they
// name none, the EBDA's first KiB and 0xe0000-0xfffff. Runs on the probe's own
// page tables: it reads nothing outside the first 4 GiB.
#include "boot/image/boot_param_page.h"
#include "tests/loader/efi_layout.h"
#include "tests/probe/probe.h"

namespace {

using namespace efi_layout;

constexpr std::uint64_t mapped_end = std::uint64_t{1} << 32;
constexpr std::uint32_t config_entries_max = 1024;
constexpr unsigned chain_nodes_max = 1024;

bool mapped(std::uint64_t address, std::uint64_t bytes) {
  return address != 0 && address < mapped_end && bytes <= mapped_end - address;
}

template <typename T>
const T& at(std::uint64_t address) {
  auto p = reinterpret_cast<const T*>(address);
  asm("" : "+r"(p));  // a physical address, not an object the compiler knows
  return *p;
}

bool same_guid(const std::uint8_t* a, const std::uint8_t* b) {
  for (unsigned i = 0; i < 16; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The configuration array of the first type-4 node with room for its address; 0: none.
std::uint64_t chain_config_array(std::uint64_t node) {
  for (unsigned n = 0; n < chain_nodes_max && mapped(node, sizeof(param_chain_node)); ++n) {
    const auto& header = at<param_chain_node>(node);
    if (header.type == chain_efi_data_type && header.length >= chain_config_array_at + 8 &&
        mapped(node + sizeof(param_chain_node), header.length)) {
      std::uint64_t array;
      __builtin_memcpy(&array, header.data + chain_config_array_at, sizeof array);
      return array;
    }
    node = header.next;
  }
  return 0;
}

// The table of the first entry with the GUID (0 when its table is 0 or none has it).
template <typename Entry>
std::uint64_t lookup(std::uint64_t array, std::uint32_t count, const std::uint8_t* guid) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const Entry& e = at<Entry>(array + std::uint64_t{i} * sizeof(Entry));
    if (same_guid(e.guid, guid)) return e.table;
  }
  return 0;
}

template <typename SystemTable, typename Entry>
std::uint64_t efi_rsdp(std::uint64_t systab, std::uint64_t chain_array) {
  if (!mapped(systab, sizeof(SystemTable))) return 0;
  const auto& t = at<SystemTable>(systab);
  const std::uint64_t array = chain_array != 0 ? chain_array : t.configuration_table;
  const auto count = static_cast<std::uint32_t>(t.number_of_table_entries);
  if (count > config_entries_max || !mapped(array, std::uint64_t{count} * sizeof(Entry))) return 0;
  const std::uint64_t v2 = lookup<Entry>(array, count, acpi_20_guid);
  return v2 != 0 ? v2 : lookup<Entry>(array, count, acpi_10_guid);
}

std::uint64_t scan(std::uint64_t start, std::uint64_t end) {
  for (std::uint64_t p = start; p < end; p += 16)
    if (rsdp_at(reinterpret_cast<const std::uint8_t*>(p))) return p;
  return 0;
}

}  // namespace

std::uint64_t probe_find_rsdp(const efi_handoff_record& efi, std::uint64_t chain_head) {
  std::uint32_t tag;
  __builtin_memcpy(&tag, efi.loader_tag, 4);
  const std::uint64_t systab = (std::uint64_t{efi.system_table_high} << 32) | efi.system_table_low;
  std::uint64_t found = 0;
  if (tag == efi_loader_tag_64)
    found = efi_rsdp<system_table64, config_entry64>(systab, chain_config_array(chain_head));
  else if (tag == efi_loader_tag_32)
    found = efi_rsdp<system_table32, config_entry32>(systab, 0);
  if (found != 0) return found;
  const std::uint64_t ebda = std::uint64_t{at<std::uint16_t>(ebda_segment_at)} << 4;
  if (ebda > 0x400) found = scan(ebda, ebda + ebda_scan_bytes);
  return found != 0 ? found : scan(bios_area_start, bios_area_end);
}
