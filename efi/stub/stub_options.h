// The UEFI stub's option flags, as far as other parts of the system ask for
// them: whether memory that UEFI marks soft-reserved (EFI_MEMORY_SP) must stay
// out of usable memory. The flags and the query live in efi/stub/options.h.
#pragma once

#include "efi/stub/options.h"
