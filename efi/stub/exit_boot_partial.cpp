// Do-nothing forms of callees that exit_boot names but later pieces build:
// they behave as firmware without unaccepted memory. Remove each one here
// when its real implementation arrives.
#include "efi/stub/exit_boot.h"

// No unaccepted-memory bitmap table is created.
efi_status unaccepted_table_prepare(std::uint32_t, memory_map_buffer*) { return EFI_SUCCESS; }

// Nothing is marked or accepted.
void unaccepted_range_record(std::uint64_t, std::uint64_t) {}
