// These steps as firmware without the variables, RNG and TPM they look for
// answers them: Secure Boot disabled (no "SecureBoot" variable), no request,
// no seed, no event log. Replaced when the real steps arrive.
#include "efi/stub/security_tables.h"

std::uint8_t secure_boot_state() { return 2; }
void request_memory_overwrite() {}
efi_status install_random_seed_table() { return EFI_NOT_FOUND; }
void install_tpm_event_log() {}
