// The UEFI stub's option flags, as far as other parts of the system ask for
// them: whether memory that UEFI marks soft-reserved (EFI_MEMORY_SP) must stay
// out of usable memory.
#pragma once

// True unless the stub's "efi=nosoftreserve" option says otherwise. Only the
// stub's option scan can clear it, and it never runs on the legacy roads, so
// for now the answer is always true.
inline bool honour_soft_reserved() { return true; }
