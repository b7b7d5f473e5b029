// Finding EFI configuration tables from the boot parameter page: the loader
// tag, the system table's address, the configuration-table array (from the
// system table or a chain_efi_data node) and the lookup by GUID.
#include "boot/platform/efi_tables.h"

#include "boot/lib/string.h"

namespace {

// In a chain_efi_data node: the u64 address of the configuration-table array.
constexpr std::uint32_t efi_data_config_array_at = 0x10;

template <typename T>
const T* physical_pointer(std::uint64_t address) {
  return reinterpret_cast<const T*>(static_cast<std::uintptr_t>(address));
}

// Compares exactly the four tag bytes; the literal's terminating NUL is left out, so loader_tag
// needs none.
bool tag_is(const boot_param_page& page, const char (&tag)[5]) {
  return BOOT_STRING_NAME(strncmp)(page.efi_handoff.loader_tag, tag, 4) == 0;
}

// The array address of the first chain_efi_data node that holds one; 0 when
// the first such node holds 0, or there is none.
std::uint64_t config_array_from_chain(const boot_param_page& page) {
  std::uint64_t array = 0;
  param_chain_walk(page.header.param_chain_head, [&](const param_chain_node* node) {
    if (node->type != static_cast<std::uint32_t>(chain_type::chain_efi_data)) return true;
    // The u64 at 0x10 needs 24 bytes of data; shorter nodes are passed over and the walk goes on.
    if (node->length < efi_data_config_array_at + sizeof(std::uint64_t)) return true;
    __builtin_memcpy(&array, node->data + efi_data_config_array_at, sizeof(array));
    // Stops at the first node long enough, even if it holds 0; the caller then falls back to the
    // system table's array.
    return false;
  });
  return array;
}

// Word sets both the entry stride (24 bytes for 64-bit firmware, 20 for 32-bit) and the width of
// VendorTable, so the wrong one would misread the entries after the first.
template <typename Word>
std::uint64_t lookup_in(std::uint64_t array, std::uint32_t count, std::uint64_t guid_first,
                        std::uint64_t guid_second) {
  // On this little-endian platform, storing the two halves restores the GUID's memory form: a
  // Data1 of 0x8868e871 becomes bytes 71 e8 68 88, ready for a plain 16-byte compare.
  std::uint8_t wanted[sizeof(efi_guid)];
  __builtin_memcpy(wanted, &guid_first, 8);
  __builtin_memcpy(wanted + 8, &guid_second, 8);
  const auto* entries = physical_pointer<efi_config_entry<Word>>(array);
  // With a count of 0 the array is never read.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (BOOT_STRING_NAME(memcmp)(&entries[i].VendorGuid, wanted, sizeof(wanted)) == 0)
      return entries[i].VendorTable;
  }
  return 0;
}

}  // namespace

firmware_kind efi_kind_from_boot_params(const boot_param_page& page) {
  if (tag_is(page, "EL64")) return firmware_kind::uefi_64;
  if (tag_is(page, "EL32")) return firmware_kind::uefi_32;
  return firmware_kind::none;
}

std::uint64_t efi_systab_from_boot_params(const boot_param_page& page) {
  // The high half is widened before the shift, which would otherwise lose it: high 1 and low
  // 0x7f000000 give 0x17f000000.
  return std::uint64_t{page.efi_handoff.system_table_high} << 32 | page.efi_handoff.system_table_low;
}

// The outputs are written in the two UEFI cases alone, after all checks. The count comes from the
// system table even when the chain supplies the array, so that table must be readable either way.
int efi_config_array_get(const boot_param_page& page, std::uint64_t* array, std::uint32_t* count) {
  if (array == nullptr || count == nullptr) return efi_tables_invalid;
  const std::uint64_t systab = efi_systab_from_boot_params(page);
  if (systab == 0) return efi_tables_invalid;
  switch (efi_kind_from_boot_params(page)) {
    case firmware_kind::uefi_64: {
      const auto* table = physical_pointer<efi_systab_view64>(systab);
      const std::uint64_t from_chain = config_array_from_chain(page);
      *array = from_chain != 0 ? from_chain : table->ConfigurationTable;
      *count = static_cast<std::uint32_t>(table->NumberOfTableEntries);
      return 0;
    }
    case firmware_kind::uefi_32: {
      // The chain is not consulted for 32-bit firmware.
      const auto* table = physical_pointer<efi_systab_view32>(systab);
      *array = table->ConfigurationTable;
      *count = table->NumberOfTableEntries;
      return 0;
    }
    case firmware_kind::none:
      break;
  }
  return efi_tables_invalid;
}

// Picks the entry layout from the page's tag again, so array and count should come from
// efi_config_array_get on the same page.
std::uint64_t efi_config_table_lookup(const boot_param_page& page, std::uint64_t array, std::uint32_t count,
                                      std::uint64_t guid_first, std::uint64_t guid_second) {
  switch (efi_kind_from_boot_params(page)) {
    case firmware_kind::uefi_64:
      return lookup_in<std::uint64_t>(array, count, guid_first, guid_second);
    case firmware_kind::uefi_32:
      return lookup_in<std::uint32_t>(array, count, guid_first, guid_second);
    case firmware_kind::none:
      break;
  }
  return 0;
}
