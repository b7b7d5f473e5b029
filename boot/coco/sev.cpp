// SEV state and the 64-bit SEV routines, in their form for a machine that is
// not an SEV guest: the processor either does not report SEV, or reports it
// with SEV_STATUS bit 0 clear. A real SEV guest is stopped with a message,
// since the guest protocol (GHCB, #VC emulation, page validation) is not part
// of this image yet.
#include "boot/coco/sev.h"

#include "boot/arch/cpu.h"
#include "boot/image/sections.h"
#include "boot/lib/console.h"

extern "C" {
BOOT_PERSISTENT std::uint64_t sev_status_cache;
BOOT_PERSISTENT std::uint64_t c_bit_mask;
}

namespace {

constexpr std::uint32_t msr_sev_status = 0xc0010131;

bool cpuid_reports_sev() {
  if (arch::cpuid(0x80000000, 0).eax < 0x8000001f) return false;
  return (arch::cpuid(0x8000001f, 0).eax & 0x2) != 0;
}

[[noreturn]] void sev_guest_unsupported() {
  halt_with_message("This image cannot run as an SEV guest yet.");
}

}  // namespace

std::uint64_t sev_status_read() { return cpuid_reports_sev() ? arch::read_msr(msr_sev_status) : 0; }

std::uint64_t snp_unhandled_feature_bits(std::uint64_t status) {
  // Every SEV_STATUS bit but the ones the guest support handles or that need
  // no handling.
  constexpr std::uint64_t unhandled_mask = 0xfffffffffffdbc78;
  return (status & 0x4) ? status & unhandled_mask : 0;
}

void sev_setup_early(boot_param_page* page) {
  if (page != nullptr) page->cc_blob_location = 0;
  if (!cpuid_reports_sev()) return;
  sev_status_cache = arch::read_msr(msr_sev_status);
  if (sev_status_cache & 1) sev_guest_unsupported();
}

int sev_map_and_verify_tables(std::uint64_t* top_table) {
  // Without SEV there is no blob or CPUID page to map and the encryption bit
  // needs no check.
  (void)top_table;
  if (c_bit_mask != 0) sev_guest_unsupported();
  return 0;
}

void snp_enforce_feature_support() {
  if (sev_status_cache & 0x4) sev_guest_unsupported();
}

void snp_page_assign_shared(std::uint64_t) {
  if (sev_status_cache & 0x4) sev_guest_unsupported();
}

void snp_page_assign_private(std::uint64_t) {
  if (sev_status_cache & 0x4) sev_guest_unsupported();
}

bool on_ghcb_page(std::uint64_t) { return false; }

void ghcb_retire() {}

extern "C" void vc_cpuid_without_ghcb(saved_register_frame*, std::uint64_t) { sev_guest_unsupported(); }
extern "C" void vc_handle_with_ghcb(saved_register_frame*, std::uint64_t) { sev_guest_unsupported(); }
