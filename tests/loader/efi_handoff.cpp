// The test loader's fake UEFI hand-over ("efi=64", "efi=32", "efi_chain"):
// an EFI system table, its configuration tables (an unrelated entry, then the
// ACPI 2.0 GUID naming the machine's own RSDP, which the loader finds in the
// BIOS areas), an EFI memory map that mirrors the page's E820 table, the
// page's EFI hand-off record and, for "efi_chain", a type-4 chain node whose
// configuration array replaces the system table's (whose ACPI entry then
// names a copy of the RSDP, so that a reader ignoring the node is caught).
// Also the search for that RSDP. All of it lies in [0x9f100, 0x9fc00): inside the record's reserved range,
// below SeaBIOS's EBDA.
#include "boot/image/boot_param_page.h"
#include "tests/loader/efi_layout.h"
#include "tests/loader/loader.h"
#include "tests/loader/loader_record.h"

namespace {

using namespace efi_layout;

constexpr std::uint32_t area_start = loader_record_layout::record_address + 0x100;
constexpr std::uint32_t area_end = 0x9fc00;
static_assert(area_end <= loader_record_layout::record_reserved_end);

// A GUID of the loader's own, for the entry that no reader looks for.
constexpr std::uint8_t unrelated_guid[16] = {0x54, 0x4c, 0x44, 0x52, 0x11, 0x22, 0x33, 0x44,
                                             0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc};

std::uint32_t cursor = area_start;

// Zeroed bytes of the area, 16-byte aligned.
void* take(std::uint32_t bytes) {
  const std::uint32_t at = (cursor + 15) & ~15u;
  if (at + bytes > area_end) console::fatal("the EFI tables do not fit below 0x9fc00");
  cursor = at + bytes;
  return memset(reinterpret_cast<void*>(at), 0, bytes);
}

std::uint32_t scan_for_rsdp(std::uint32_t start, std::uint32_t end) {
  for (std::uint32_t at = start; at < end; at += 16)
    if (rsdp_at(reinterpret_cast<const std::uint8_t*>(at))) return at;
  return 0;
}

}  // namespace

std::uint32_t find_bios_rsdp() {
  auto segment = reinterpret_cast<const std::uint16_t*>(ebda_segment_at);
  asm("" : "+r"(segment));  // a fixed low address, not an object the compiler knows
  const std::uint32_t ebda = std::uint32_t{*segment} << 4;
  std::uint32_t found = ebda > 0x400 ? scan_for_rsdp(ebda, ebda + ebda_scan_bytes) : 0;
  return found != 0 ? found : scan_for_rsdp(bios_area_start, bios_area_end);
}

namespace {

std::uint32_t efi_type_of(std::uint32_t e820) {
  switch (static_cast<e820_type>(e820)) {
    case e820_type::usable: return conventional_memory;
    case e820_type::acpi_reclaimable: return acpi_reclaim_memory;
    case e820_type::acpi_nvs: return acpi_memory_nvs;
    case e820_type::unusable: return unusable_memory;
    case e820_type::persistent: return persistent_memory;
    default: return reserved_memory_type;
  }
}

// One descriptor per E820 record: usable RAM shrunk to whole pages, the rest
// grown to whole pages.
void build_memory_map(boot_param_page& page) {
  const std::uint32_t count = e820_valid_count(page);
  auto* map = static_cast<std::uint8_t*>(take(count * descriptor_size));
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const e820_record& r = page.e820_records[i];
    const std::uint32_t type = efi_type_of(r.type);
    const std::uint64_t end = r.base + r.length;
    std::uint64_t first, last;
    if (type == conventional_memory) {
      first = (r.base + page_size - 1) & ~(page_size - 1);
      last = end & ~(page_size - 1);
    } else {
      first = r.base & ~(page_size - 1);
      last = (end + page_size - 1) & ~(page_size - 1);
    }
    if (last <= first) continue;
    auto& d = *reinterpret_cast<memory_descriptor*>(map + n++ * descriptor_size);
    d.type = type;
    d.physical_start = first;
    d.number_of_pages = (last - first) / page_size;
    d.attribute = type == conventional_memory ? ram_attributes : 0;
  }
  efi_handoff_record& h = page.efi_handoff;
  h.memory_map_low = reinterpret_cast<std::uint32_t>(map);
  h.memory_map_high = 0;
  h.memory_map_bytes = n * descriptor_size;
  h.descriptor_size = descriptor_size;
  h.descriptor_version = descriptor_version;
  console::put("loader: EFI memory map at ");
  console::put_hex(h.memory_map_low);
  console::put(", ");
  console::put_decimal(n);
  console::put(" descriptors\n");
}

template <typename Entry>
Entry* config_array(std::uint32_t rsdp) {
  auto* entries = static_cast<Entry*>(take(2 * sizeof(Entry)));
  memcpy(entries[0].guid, unrelated_guid, 16);
  entries[0].table = loader_record_layout::record_address;
  memcpy(entries[1].guid, acpi_20_guid, 16);
  entries[1].table = rsdp;
  return entries;
}

// A type-4 node at the head of the chain with the array at data + 0x10.
void chain_config_array(boot_param_page& page, std::uint32_t array) {
  constexpr std::uint32_t data_bytes = chain_config_array_at + 8;
  auto* node = static_cast<param_chain_node*>(take(sizeof(param_chain_node) + data_bytes));
  node->next = page.header.param_chain_head;
  node->type = chain_efi_data_type;
  node->length = data_bytes;
  const std::uint64_t address = array;
  memcpy(node->data + chain_config_array_at, &address, sizeof address);
  page.header.param_chain_head = reinterpret_cast<std::uint32_t>(node);
  console::put("loader: chain node of type 4 at ");
  console::put_hex(reinterpret_cast<std::uint32_t>(node));
  console::put("\n");
}

}  // namespace

void build_efi_handoff(boot_param_page& page, unsigned bits, bool chain) {
  const std::uint32_t rsdp = find_bios_rsdp();
  if (rsdp == 0) console::fatal("efi= needs an ACPI RSDP in the BIOS areas, and there is none");
  std::uint32_t systab;
  if (bits == 64) {
    auto* t = static_cast<system_table64*>(take(sizeof(system_table64)));
    t->header = {system_table_signature, system_table_revision, sizeof *t, 0, 0};
    t->number_of_table_entries = 2;
    if (chain) {
      // The system table's own array names a copy; the node's names the original.
      auto* copy = static_cast<std::uint8_t*>(take(rsdp_v2_size));
      memcpy(copy, reinterpret_cast<const void*>(rsdp), rsdp_v2_size);
      t->configuration_table = reinterpret_cast<std::uint32_t>(config_array<config_entry64>(
          reinterpret_cast<std::uint32_t>(copy)));
      chain_config_array(page, reinterpret_cast<std::uint32_t>(config_array<config_entry64>(rsdp)));
    } else {
      t->configuration_table = reinterpret_cast<std::uint32_t>(config_array<config_entry64>(rsdp));
    }
    systab = reinterpret_cast<std::uint32_t>(t);
  } else {
    auto* t = static_cast<system_table32*>(take(sizeof(system_table32)));
    t->header = {system_table_signature, system_table_revision, sizeof *t, 0, 0};
    t->number_of_table_entries = 2;
    t->configuration_table = reinterpret_cast<std::uint32_t>(config_array<config_entry32>(rsdp));
    systab = reinterpret_cast<std::uint32_t>(t);
  }
  efi_handoff_record& h = page.efi_handoff;
  memcpy(h.loader_tag, bits == 64 ? "EL64" : "EL32", 4);
  h.system_table_low = systab;
  h.system_table_high = 0;
  build_memory_map(page);
  console::put("loader: EFI system table at ");
  console::put_hex(systab);
  console::put(", ACPI RSDP at ");
  console::put_hex(rsdp);
  console::put("\n");
}
