// Memory acceptance on the legacy roads: the unaccepted-memory table that the
// firmware road leaves for the kernel, and acceptance of the kernel's range.
#pragma once

#include <cstdint>

// Whether the firmware left an unaccepted-memory table (found through the EFI
// configuration tables of the page).
bool unaccepted_table_locate();
// Accepts the memory in [start, start + size) that the table marks unaccepted.
void accept_marked_memory(std::uint64_t start, std::uint64_t size);
