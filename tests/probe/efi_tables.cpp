// The probe's own look-up in the EFI configuration tables: the table that a
// GUID names, found through the system table of the page's hand-off record
// ("EL64" or "EL32"); on "EL64" the array of the first type-4 chain node that
// holds one replaces the system table's. Runs on the probe's own page tables:
// it reads nothing outside the first 4 GiB.
#include "boot/image/boot_param_page.h"
#include "tests/loader/efi_layout.h"
#include "tests/probe/probe.h"

namespace {

using namespace efi_layout;

constexpr std::uint32_t config_entries_max = 1024;
constexpr unsigned chain_nodes_max = 1024;

bool same_guid(const std::uint8_t* a, const std::uint8_t* b) {
  for (unsigned i = 0; i < 16; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The configuration array of the first type-4 node with room for its address; 0: none.
std::uint64_t chain_config_array(std::uint64_t node) {
  for (unsigned n = 0; n < chain_nodes_max && probe_mapped(node, sizeof(param_chain_node)); ++n) {
    const auto& header = probe_at<param_chain_node>(node);
    if (header.type == chain_efi_data_type && header.length >= chain_config_array_at + 8 &&
        probe_mapped(node + sizeof(param_chain_node), header.length)) {
      std::uint64_t array;
      __builtin_memcpy(&array, header.data + chain_config_array_at, sizeof array);
      return array;
    }
    node = header.next;
  }
  return 0;
}

// The table of the first entry with the GUID (0 when its table is 0 or none has it).
template <typename SystemTable, typename Entry>
std::uint64_t lookup(std::uint64_t systab, std::uint64_t chain_array, const std::uint8_t* guid) {
  if (!probe_mapped(systab, sizeof(SystemTable))) return 0;
  const auto& t = probe_at<SystemTable>(systab);
  const std::uint64_t array = chain_array != 0 ? chain_array : t.configuration_table;
  const auto count = static_cast<std::uint32_t>(t.number_of_table_entries);
  if (count > config_entries_max || !probe_mapped(array, std::uint64_t{count} * sizeof(Entry))) return 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const Entry& e = probe_at<Entry>(array + std::uint64_t{i} * sizeof(Entry));
    if (same_guid(e.guid, guid)) return e.table;
  }
  return 0;
}

}  // namespace

std::uint64_t probe_efi_config_table(const efi_handoff_record& efi, std::uint64_t chain_head,
                                     const std::uint8_t* guid) {
  std::uint32_t tag;
  __builtin_memcpy(&tag, efi.loader_tag, 4);
  const std::uint64_t systab = (std::uint64_t{efi.system_table_high} << 32) | efi.system_table_low;
  if (tag == efi_loader_tag_64)
    return lookup<system_table64, config_entry64>(systab, chain_config_array(chain_head), guid);
  if (tag == efi_loader_tag_32) return lookup<system_table32, config_entry32>(systab, 0, guid);
  return 0;
}
