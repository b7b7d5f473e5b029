// libFuzzer target: the chain of extra boot data and the EFI configuration
// tables (efi_config_array_get, efi_config_table_lookup, the RSDP from them)
// and the ACPI tables of the SRAT scan, built from the input and each result
// checked against a plain model. Every table lies in memory of exactly its
// size (below 4 GiB, poisoned around), so a read past a table is caught.
//
// Input, each field one byte unless said otherwise (missing bytes read as 0):
//   setup: bits 0-1 loader tag (EL64, EL32, other), bits 2-4 command line,
//          bit 5 RSDP revision 2, bit 6 no RSDT, bit 7 no XSDT
//   chain: node count (mod 5); per node type (mod 8), data length, the data;
//          then the node the last one links back to (count or more: none)
//   config entries: count (mod 8); per entry a GUID choice (mod 3), then a
//          4-byte VendorTable
//   RSDT and XSDT: entry count (mod 6), per entry a choice (mod 3: 0, the
//          SRAT, another table); Length cut by (byte mod 16) bytes
//   SRAT: the rest of the input is its body from offset 36
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot/image/boot_param_page.h"
#include "boot/lib/console.h"
#include "boot/platform/acpi.h"
#include "boot/platform/efi_tables.h"

extern "C" {
boot_param_page* boot_param_ref;
}

namespace {

struct halted {};

}  // namespace

// The boot program's halts and warnings, for the sources this target builds.
void halt_with_message(const char*) { throw halted{}; }
void report_warning(const char*) {}

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Bump allocation below 4 GiB, reset for every input; unused bytes poisoned.
class arena {
 public:
  static constexpr std::size_t size = 0x200000;
  arena() {
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    check(m != MAP_FAILED);
    base_ = static_cast<unsigned char*>(m);
  }
  void reset() {
    used_ = 0;
    ASAN_POISON_MEMORY_REGION(base_, size);
  }
  unsigned char* take(std::size_t n) {
    check(n <= size - used_);
    unsigned char* p = base_ + used_;
    used_ = (used_ + n + 16 + 15) & ~std::size_t{15};
    if (used_ > size) used_ = size;
    ASAN_UNPOISON_MEMORY_REGION(p, n);
    std::memset(p, 0, n);
    return p;
  }

 private:
  unsigned char* base_ = nullptr;
  std::size_t used_ = 0;
};

class input {
 public:
  input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{byte()} << (8 * i);
    return v;
  }
  std::vector<std::uint8_t> bytes(std::size_t n) {
    std::vector<std::uint8_t> v;
    while (n-- > 0 && at_ < size_) v.push_back(data_[at_++]);
    return v;
  }
  std::vector<std::uint8_t> rest() { return bytes(size_ - at_); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::uint64_t address_of(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

template <typename T>
T load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

constexpr efi_guid_halves other_guid = {0x44f9105cd5d1de3c, 0x31001298efbca99e};
const efi_guid_halves guids[3] = {EFI_ACPI_20_TABLE_GUID, ACPI_TABLE_GUID, other_guid};

struct config_entry {
  int guid;
  std::uint32_t vendor_table;
};

// The configuration-table array in the layout of Word.
template <typename Word>
std::uint64_t build_config(arena& a, const std::vector<config_entry>& entries, std::uint64_t* systab) {
  auto* table = reinterpret_cast<efi_systab_view<Word>*>(a.take(sizeof(efi_systab_view<Word>)));
  auto* array = reinterpret_cast<efi_config_entry<Word>*>(a.take(sizeof(efi_config_entry<Word>) * entries.size() + 1));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::memcpy(&array[i].VendorGuid, &guids[entries[i].guid], 16);
    array[i].VendorTable = entries[i].vendor_table;
  }
  table->ConfigurationTable = static_cast<Word>(address_of(array));
  table->NumberOfTableEntries = static_cast<Word>(entries.size());
  *systab = address_of(table);
  return address_of(array);
}

std::uint64_t model_lookup(const std::vector<config_entry>& entries, int guid) {
  for (const config_entry& e : entries)
    if (e.guid == guid) return e.vendor_table;
  return 0;
}

// The SRAT walk, written out plainly: the expected count and ranges.
int model_srat(const std::vector<std::uint8_t>& srat, std::vector<phys_range>* ranges) {
  const std::size_t end = srat.size();
  for (std::size_t p = 48; p + 2 < end;) {
    const std::size_t length = srat[p + 1];
    if (length == 0) return 0;
    if (srat[p] == 1) {
      if (length < 40 || p + length > end) return 0;
      const auto flags = load<std::uint32_t>(&srat[p + 28]);
      const auto size = load<std::uint64_t>(&srat[p + 16]);
      if (!(flags & 2) && size != 0) ranges->push_back({load<std::uint64_t>(&srat[p + 8]), size});
      if (ranges->size() > 2047) return 0;
    }
    p += length;
  }
  return static_cast<int>(ranges->size());
}

arena& memory() {
  static arena a;
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::vector<unsigned char> low_memory(0x100000, 0);  // no RSDP below 1 MiB
  set_acpi_low_memory_for_tests(low_memory.data(), low_memory.size());
  arena& a = memory();
  a.reset();
  input in(data, size);
  static boot_param_page page;
  page = {};
  boot_param_ref = &page;

  const std::uint8_t setup = in.byte();
  const unsigned tag = (setup & 3) == 3 ? 2 : setup & 3;
  std::memcpy(page.efi_handoff.loader_tag, tag == 0 ? "EL64" : tag == 1 ? "EL32" : "ELxx", 4);

  // The chain: nodes of exactly their size.
  struct node_model {
    std::uint32_t type, length;
    std::uint64_t array;
  };
  std::vector<param_chain_node*> nodes;
  std::vector<node_model> models;
  for (unsigned n = in.byte() % 5; n > 0; --n) {
    const std::uint32_t type = in.byte() % 8;
    const std::vector<std::uint8_t> body = in.bytes(in.byte());
    auto* node = reinterpret_cast<param_chain_node*>(a.take(16 + body.size()));
    node->type = type;
    node->length = static_cast<std::uint32_t>(body.size());
    if (!body.empty()) std::memcpy(node->data, body.data(), body.size());
    if (!nodes.empty()) nodes.back()->next = address_of(node);
    nodes.push_back(node);
    models.push_back({type, node->length, body.size() >= 0x18 ? load<std::uint64_t>(&body[0x10]) : 0});
  }
  const std::size_t cycle_to = in.byte();
  if (!nodes.empty() && cycle_to < nodes.size()) nodes.back()->next = address_of(nodes[cycle_to]);
  page.header.param_chain_head = nodes.empty() ? 0 : address_of(nodes[0]);

  std::vector<config_entry> entries;
  for (unsigned n = in.byte() % 8; n > 0; --n) {
    const int guid = in.byte() % 3;
    entries.push_back({guid, in.u32()});
  }
  std::uint64_t systab = 0;
  const std::uint64_t array = tag == 1 ? build_config<std::uint32_t>(a, entries, &systab)
                                       : build_config<std::uint64_t>(a, entries, &systab);
  page.efi_handoff.system_table_low = static_cast<std::uint32_t>(systab);
  page.efi_handoff.system_table_high = static_cast<std::uint32_t>(systab >> 32);

  // The EFI lookups against their model.
  check(efi_kind_from_boot_params(page) == static_cast<firmware_kind>(tag));
  check(efi_systab_from_boot_params(page) == systab);
  std::uint64_t expected_array = array;
  if (tag == 0) {
    for (const node_model& m : models) {  // the chain has no cycle before its last node
      if (m.type != 4 || m.length < 0x18) continue;
      if (m.array != 0) expected_array = m.array;
      break;
    }
  }
  std::uint64_t got_array = 0;
  std::uint32_t got_count = 0;
  const int status = efi_config_array_get(page, &got_array, &got_count);
  check(status == (tag == 2 ? -22 : 0));
  if (status == 0) {
    check(got_array == expected_array && got_count == entries.size());
  }
  for (int g = 0; g < 3; ++g) {
    const std::uint64_t found = efi_config_table_lookup(page, array, static_cast<std::uint32_t>(entries.size()),
                                                        guids[g].first, guids[g].second);
    check(found == (tag == 2 ? 0 : model_lookup(entries, g)));
  }
  if (expected_array == array) {
    std::uint64_t rsdp = 0;
    if (tag != 2) rsdp = model_lookup(entries, 0) ? model_lookup(entries, 0) : model_lookup(entries, 1);
    try {
      check(acpi_rsdp_find() == rsdp);
    } catch (const halted&) {
      check(false);  // a system table and an array are always there
    }
  }

  // The ACPI tables: an SRAT of exactly its Length, another table, the RSDT
  // and XSDT, the RSDP.
  const std::uint8_t rsdt_count = in.byte() % 6;
  std::vector<std::uint8_t> rsdt_choice = in.bytes(rsdt_count);
  const std::uint8_t rsdt_cut = in.byte() % 16;
  const std::uint8_t xsdt_count = in.byte() % 6;
  std::vector<std::uint8_t> xsdt_choice = in.bytes(xsdt_count);
  const std::uint8_t xsdt_cut = in.byte() % 16;

  std::vector<std::uint8_t> srat(36, 0);
  const std::vector<std::uint8_t> body = in.rest();
  srat.insert(srat.end(), body.begin(), body.end());
  std::memcpy(srat.data(), "SRAT", 4);
  const auto srat_length = static_cast<std::uint32_t>(srat.size());
  std::memcpy(&srat[4], &srat_length, 4);
  unsigned char* srat_table = a.take(srat.size());
  std::memcpy(srat_table, srat.data(), srat.size());
  unsigned char* other = a.take(36);
  std::memcpy(other, "FACP", 4);

  // An RSDT or XSDT of the chosen entries whose Length is cut by cut bytes;
  // *has_srat: an entry that the Length covers names the SRAT.
  const auto table_of = [&](std::vector<std::uint8_t>& choices, std::size_t entry_size, std::uint8_t cut,
                            const char* signature, bool* has_srat) {
    const std::size_t exact = 36 + choices.size() * entry_size;
    const std::size_t length = exact > cut + 8u ? exact - cut : 8;
    unsigned char* t = a.take(length);
    std::memcpy(t, signature, 4);
    const auto length32 = static_cast<std::uint32_t>(length);
    std::memcpy(t + 4, &length32, 4);
    *has_srat = false;
    for (std::size_t i = 0; i < choices.size(); ++i) {
      const std::uint64_t target = choices[i] % 3 == 1 ? address_of(srat_table) : choices[i] % 3 == 2 ? address_of(other) : 0;
      if (36 + (i + 1) * entry_size <= length) {
        std::memcpy(t + 36 + i * entry_size, &target, entry_size);
        if (target == address_of(srat_table) && length >= 36 + entry_size) *has_srat = true;
      }
    }
    return address_of(t);
  };
  bool rsdt_has_srat = false, xsdt_has_srat = false;
  const std::uint64_t rsdt = (setup & 0x40) ? 0 : table_of(rsdt_choice, 4, rsdt_cut, "RSDT", &rsdt_has_srat);
  const std::uint64_t xsdt = (setup & 0x80) ? 0 : table_of(xsdt_choice, 8, xsdt_cut, "XSDT", &xsdt_has_srat);
  unsigned char* rsdp = a.take(36);
  std::memcpy(rsdp, "RSD PTR ", 8);
  rsdp[15] = (setup & 0x20) ? 2 : 0;
  const auto rsdt32 = static_cast<std::uint32_t>(rsdt);
  std::memcpy(rsdp + 16, &rsdt32, 4);
  std::memcpy(rsdp + 24, &xsdt, 8);
  page.rsdp_location = address_of(rsdp);

  // The command line; "acpi_rsdp=" names the same RSDP or no number.
  const unsigned line_choice = (setup >> 2) & 7;
  const std::string rsdp_hex = [&] {
    char text[32];
    std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(address_of(rsdp)));
    return std::string(text);
  }();
  const std::string lines[8] = {"", "acpi=off", "acpi=rsdt", "acpi_rsdp=" + rsdp_hex, "acpi_rsdp=zz",
                                "acpi=rsdt acpi_rsdp=0x" + rsdp_hex, "acpi=offx", "acpi=off acpi=on"};
  const std::string& line = lines[line_choice];
  set_page_cmdline_address(page, address_of(line.c_str()));

  std::vector<phys_range> expected;
  int expected_count = 0;
  if (line_choice != 1) {
    const bool use_rsdt = line_choice == 2 || line_choice == 5 || !(rsdp[15] >= 2 && xsdt != 0);
    const bool has_srat = use_rsdt ? rsdt != 0 && rsdt_has_srat : xsdt_has_srat;
    if (has_srat) expected_count = model_srat(srat, &expected);
  }
  const int count = srat_fixed_ranges_collect();
  check(count == expected_count);
  for (int i = 0; i < count; ++i)
    check(srat_fixed_ranges[i].start == expected[i].start && srat_fixed_ranges[i].size == expected[i].size);
  set_acpi_low_memory_for_tests(nullptr, 0);
  return 0;
}
