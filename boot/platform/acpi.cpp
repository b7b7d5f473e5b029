// The RSDP search (loader's value, EFI configuration tables, EBDA and BIOS
// area) and the SRAT scan for non-hot-pluggable memory. Firmware tables are
// read through the identity map, the areas below 1 MiB through
// acpi_low_memory; nothing is written but srat_fixed_ranges.
#include "boot/platform/acpi.h"

#include "boot/image/boot_param_page.h"
#include "boot/lib/cmdline.h"
#include "boot/lib/console.h"
#include "boot/lib/string.h"

#if defined(BOOT_HOST)
#include <stdexcept>
#endif

phys_range srat_fixed_ranges[srat_fixed_range_slots];
std::uint32_t srat_fixed_range_count;

#if defined(BOOT_HOST)
namespace {
const unsigned char* low_buffer;
std::size_t low_buffer_size;
}  // namespace

void set_acpi_low_memory_for_tests(const unsigned char* buffer, std::size_t size) {
  low_buffer = buffer;
  low_buffer_size = size;
}

const unsigned char* acpi_low_memory(std::uint64_t physical, std::size_t size) {
  if (low_buffer == nullptr || physical > low_buffer_size || size > low_buffer_size - physical)
    throw std::out_of_range("acpi_low_memory: access outside the test's low memory");
  return low_buffer + physical;
}
#else
const unsigned char* acpi_low_memory(std::uint64_t physical, std::size_t) {
  // Hide the value from the compiler: a small constant address is memory
  // here, not a pointer it may reason about.
  asm("" : "+r"(physical));
  return reinterpret_cast<const unsigned char*>(physical);
}
#endif

namespace {

// BIOS data area and the areas the RSDP may lie in.
constexpr std::uint64_t bda_ebda_segment = 0x40e;
constexpr std::uint16_t lowest_ebda_segment = 0x40;  // at or below: no EBDA
constexpr std::uint64_t ebda_scanned = 0x400;
constexpr std::uint64_t bios_area_start = 0xe0000;
constexpr std::uint64_t bios_area_end = 0x100000;
constexpr std::uint64_t rsdp_alignment = 16;

// RSDP.
constexpr std::size_t rsdp_revision_at = 15;
constexpr std::size_t rsdp_rsdt_at = 16;
constexpr std::size_t rsdp_xsdt_at = 24;
constexpr std::size_t rsdp_length_v1 = 20;  // what the first checksum covers
constexpr std::size_t rsdp_length_v2 = 36;  // what the extended checksum covers
constexpr std::uint8_t rsdp_first_extended_revision = 2;

// System description table header, RSDT and XSDT.
constexpr std::size_t table_length_at = 4;
constexpr std::size_t table_header_size = 36;
constexpr std::uint32_t shortest_rsdt = table_header_size + 4;
constexpr std::uint32_t shortest_xsdt = table_header_size + 8;

// SRAT and its memory affinity structure.
constexpr std::size_t srat_structures_at = 48;
constexpr std::uint8_t srat_memory_affinity = 1;
constexpr std::uint8_t memory_affinity_size = 40;
constexpr std::size_t memory_affinity_base_at = 8;
constexpr std::size_t memory_affinity_length_at = 16;
constexpr std::size_t memory_affinity_flags_at = 28;
constexpr std::uint32_t memory_affinity_hot_pluggable = 1u << 1;

constexpr std::uint32_t signature32(const char (&text)[5]) {
  return std::uint32_t{static_cast<std::uint8_t>(text[0])} | std::uint32_t{static_cast<std::uint8_t>(text[1])} << 8 |
         std::uint32_t{static_cast<std::uint8_t>(text[2])} << 16 |
         std::uint32_t{static_cast<std::uint8_t>(text[3])} << 24;
}

// Firmware tables in memory; their fields are not necessarily aligned.
template <typename T>
T read_at(std::uint64_t physical) {
  T value;
  __builtin_memcpy(&value, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(physical)), sizeof(value));
  return value;
}

bool checksum_ok(const unsigned char* p, std::size_t n) {
  unsigned char sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum = static_cast<unsigned char>(sum + p[i]);
  return sum == 0;
}

// room: bytes of the area from p on; a table cut by the area's end is not one.
bool is_rsdp(const unsigned char* p, std::uint64_t room) {
  if (room < rsdp_length_v1) return false;
  if (BOOT_STRING_NAME(memcmp)(p, "RSD PTR ", 8) != 0) return false;
  if (!checksum_ok(p, rsdp_length_v1)) return false;
  if (p[rsdp_revision_at] < rsdp_first_extended_revision) return true;
  return room >= rsdp_length_v2 && checksum_ok(p, rsdp_length_v2);
}

// The first RSDP in the low-memory area [start, start + size); 0 when none.
std::uint64_t rsdp_scan(std::uint64_t start, std::uint64_t size) {
  const unsigned char* area = acpi_low_memory(start, size);
  for (std::uint64_t at = 0; at + rsdp_alignment <= size; at += rsdp_alignment)
    if (is_rsdp(area + at, size - at)) return start + at;
  return 0;
}

std::uint64_t rsdp_from_bios_areas() {
  const unsigned char* word = acpi_low_memory(bda_ebda_segment, 2);
  const std::uint16_t ebda_segment = static_cast<std::uint16_t>(word[0] | word[1] << 8);
  if (ebda_segment > lowest_ebda_segment) {
    if (std::uint64_t found = rsdp_scan(std::uint64_t{ebda_segment} << 4, ebda_scanned)) return found;
  }
  return rsdp_scan(bios_area_start, bios_area_end - bios_area_start);
}

std::uint64_t rsdp_from_efi(const boot_param_page& page) {
  if (efi_systab_from_boot_params(page) == 0)
    halt_with_message("EFI support advertised, but unable to locate system table.");
  std::uint64_t array = 0;
  std::uint32_t count = 0;
  if (efi_config_array_get(page, &array, &count) != 0 || array == 0) halt_with_message("EFI config table not found.");
  if (std::uint64_t found = efi_config_table_lookup(page, array, count, EFI_ACPI_20_TABLE_GUID.first,
                                                    EFI_ACPI_20_TABLE_GUID.second))
    return found;
  return efi_config_table_lookup(page, array, count, ACPI_TABLE_GUID.first, ACPI_TABLE_GUID.second);
}

// "acpi_rsdp=<hex>" when it is a non-zero number that fits the buffer, else
// the page's rsdp_location.
std::uint64_t srat_rsdp_address() {
  char value[19];
  const int length = boot_find_option_value("acpi_rsdp", value, sizeof(value));
  std::uint64_t address = 0;
  if (length >= 0 && length < static_cast<int>(sizeof(value)) && parse_unsigned_strict(value, 16, &address) == 0 &&
      address != 0)
    return address;
  return boot_param_ref->rsdp_location;
}

// The first entry of the RSDT or XSDT that is non-zero and names an SRAT.
template <typename Entry>
std::uint64_t srat_in(std::uint64_t table, std::uint32_t shortest) {
  const std::uint32_t length = read_at<std::uint32_t>(table + table_length_at);
  if (length < shortest) return 0;
  const std::uint32_t entries = (length - table_header_size) / sizeof(Entry);
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::uint64_t entry = read_at<Entry>(table + table_header_size + i * sizeof(Entry));
    if (entry != 0 && read_at<std::uint32_t>(entry) == signature32("SRAT")) return entry;
  }
  return 0;
}

std::uint64_t srat_find(std::uint64_t rsdp, bool rsdt_wanted) {
  if (!rsdt_wanted && read_at<std::uint8_t>(rsdp + rsdp_revision_at) >= rsdp_first_extended_revision) {
    const std::uint64_t xsdt = read_at<std::uint64_t>(rsdp + rsdp_xsdt_at);
    if (xsdt != 0) return srat_in<std::uint64_t>(xsdt, shortest_xsdt);
  }
  const std::uint32_t rsdt = read_at<std::uint32_t>(rsdp + rsdp_rsdt_at);
  if (rsdt == 0) return 0;
  return srat_in<std::uint32_t>(rsdt, shortest_rsdt);
}

// The fixed ranges of the SRAT's memory affinity structures into
// srat_fixed_ranges; 0 for a malformed walk or a full array.
int srat_walk(std::uint64_t srat) {
  const std::uint64_t end = srat + read_at<std::uint32_t>(srat + table_length_at);
  std::uint32_t n = 0;
  for (std::uint64_t p = srat + srat_structures_at; p + 2 < end;) {
    const std::uint8_t length = read_at<std::uint8_t>(p + 1);
    if (length == 0) return 0;
    if (read_at<std::uint8_t>(p) == srat_memory_affinity) {
      if (length < memory_affinity_size || length > end - p) return 0;
      const std::uint32_t flags = read_at<std::uint32_t>(p + memory_affinity_flags_at);
      const std::uint64_t size = read_at<std::uint64_t>(p + memory_affinity_length_at);
      if (!(flags & memory_affinity_hot_pluggable) && size != 0) {
        srat_fixed_ranges[n] = {read_at<std::uint64_t>(p + memory_affinity_base_at), size};
        ++n;
      }
      if (n >= srat_fixed_range_slots) return 0;
    }
    p += length;
  }
  return static_cast<int>(n);
}

}  // namespace

std::uint64_t acpi_rsdp_find() {
  const boot_param_page& page = *boot_param_ref;
  if (page.rsdp_location != 0) return page.rsdp_location;
  if (efi_kind_from_boot_params(page) != firmware_kind::none) {
    if (std::uint64_t found = rsdp_from_efi(page)) return found;
  }
  return rsdp_from_bios_areas();
}

int srat_fixed_ranges_collect() {
  char acpi[10];
  const int acpi_length = boot_find_option_value("acpi", acpi, sizeof(acpi));
  if (acpi_length == 3 && BOOT_STRING_NAME(strncmp)(acpi, "off", 3) == 0) return 0;
  const bool rsdt_wanted = acpi_length == 4 && BOOT_STRING_NAME(strncmp)(acpi, "rsdt", 4) == 0;

  const std::uint64_t rsdp = srat_rsdp_address();
  if (rsdp == 0) return 0;
  const std::uint64_t srat = srat_find(rsdp, rsdt_wanted);
  if (srat == 0) return 0;
  return srat_walk(srat);
}
