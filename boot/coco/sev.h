// AMD SEV-ES/SEV-SNP guest support as the rest of the image sees it: the SEV
// status and the memory-encryption mask, the early set-up, the GHCB page and
// the #VC handlers. On a machine that is not an SEV guest every routine finds
// nothing to do.
#pragma once

#include <cstdint>

#include "boot/image/boot_param_page.h"

struct saved_register_frame;

extern "C" {
// SEV_STATUS MSR value (bit 0 SEV, bit 1 SEV-ES, bit 2 SEV-SNP). The low word
// is set by the 32-bit entry before the self-copy: initialised data.
extern std::uint64_t sev_status_cache;
// The memory-encryption bit of page-table entries; 0 without SEV.
extern std::uint64_t c_bit_mask;
}

// The 32-bit entry's SEV routines (install_idt_32bit, encryption_bit_position,
// verify_encryption_bit_32bit) are 32-bit code in sev_entry32.S.

// SEV_STATUS when the processor reports SEV, else 0; nothing is stored.
std::uint64_t sev_status_read();
// The SNP features in status that the image cannot handle (0 unless bit 2,
// SEV-SNP, is set).
std::uint64_t snp_unhandled_feature_bits(std::uint64_t status);

// Early SEV set-up of the 64-bit entry (may do nothing).
void sev_setup_early(boot_param_page* page);
// Maps and checks the SEV tables (CC blob, CPUID page) in the boot tables.
int sev_map_and_verify_tables(std::uint64_t* top_table);
// Stops an SEV-SNP guest whose hypervisor enables features the image cannot handle.
void snp_enforce_feature_support();
// SNP page-state changes around encryption-bit changes of one page.
void snp_page_assign_shared(std::uint64_t page);
void snp_page_assign_private(std::uint64_t page);
// Whether an address lies on the early GHCB page.
bool on_ghcb_page(std::uint64_t address);
// Gives the GHCB page back before the kernel is entered.
void ghcb_retire();

// #VC handlers behind the entry stubs (frame address, exit code).
extern "C" void vc_cpuid_without_ghcb(saved_register_frame* frame, std::uint64_t exit_code);
extern "C" void vc_handle_with_ghcb(saved_register_frame* frame, std::uint64_t exit_code);
