// Secure Boot state, the memory-overwrite request, the random seed table and
// the TPM event log table, prepared for the kernel while boot services run.
#pragma once

#include <cstdint>

#include "efi/stub/efi_types.h"

// 1 unknown, 2 disabled, 3 enabled.
std::uint8_t secure_boot_state();
void request_memory_overwrite();
efi_status install_random_seed_table();
void install_tpm_event_log();
