// Load-address choice. Randomisation is not part of this image yet: the
// kernel keeps the entry code's output address and the link-time virtual base.
#include "boot/placement/randomise.h"

void randomise_load_addresses(const void*, std::uint64_t, std::uint64_t*, std::uint64_t, std::uint64_t*) {}
