// Memory acceptance, in its form for firmware that leaves no unaccepted
// memory: the table is looked up in the EFI configuration tables, which the
// legacy roads do not read yet, so no table is found and nothing is accepted.
#include "boot/coco/accept.h"

bool unaccepted_table_locate() { return false; }

void accept_marked_memory(std::uint64_t, std::uint64_t) {}
