// The CPU feature probe: a one-time description of the processor from CPUID
// (after checking for an FPU and for CPUID itself), its feature bits, and raw
// CPUID queries.
#include "boot/lib/cpu_features.h"

#include "boot/arch/cpu.h"

cpu_feature_record cpu_info_cache;
char cpu_vendor_id[12];
std::uint8_t cpu_probe_done;

namespace {

constexpr std::uint64_t cr0_em = 1u << 2;  // x87 emulation
constexpr std::uint64_t cr0_ts = 1u << 3;  // task switched

void store_vendor_word(unsigned index, std::uint32_t word) {
  for (unsigned i = 0; i < 4; ++i) cpu_vendor_id[index * 4 + i] = static_cast<char>(word >> (8 * i));
}

// FNINIT leaves a status word of 0 and a control word whose exception masks
// (0x3f) are set and whose bit 12 is clear; no FPU leaves the pre-set 0xffff.
bool fpu_present() {
  const std::uint64_t cr0 = arch::read_cr0();
  if (cr0 & (cr0_em | cr0_ts)) arch::write_cr0(cr0 & ~(cr0_em | cr0_ts));
  const arch::fpu_probe_words words = arch::fpu_init_and_store();
  return words.status == 0 && (words.control & 0x103f) == 0x3f;
}

}  // namespace

bool cpu_flag_toggles(std::uint64_t mask) {
  const std::uint64_t before = arch::read_flags();
  arch::write_flags(before ^ mask);
  const std::uint64_t after = arch::read_flags();
  arch::write_flags(before);
  return ((before ^ after) & mask) != 0;
}

void cpuid_query(std::uint32_t leaf, std::uint32_t subleaf, std::uint32_t* eax, std::uint32_t* ebx,
                 std::uint32_t* ecx, std::uint32_t* edx) {
  const arch::cpuid_regs r = arch::cpuid(leaf, subleaf);
  *eax = r.eax;
  *ebx = r.ebx;
  *ecx = r.ecx;
  *edx = r.edx;
}

void probe_cpu_features() {
  if (cpu_probe_done) return;
  cpu_probe_done = 1;
  std::uint32_t* const words = cpu_info_cache.feature_words;

  if (fpu_present()) words[cpu_word_leaf1_edx] |= 1;
  if (!cpu_flag_toggles(flags_id_bit)) return;

  const arch::cpuid_regs vendor = arch::cpuid(0, 0);
  const std::uint32_t max_leaf = vendor.eax;
  store_vendor_word(0, vendor.ebx);
  store_vendor_word(1, vendor.edx);
  store_vendor_word(2, vendor.ecx);

  if (max_leaf >= 1 && max_leaf <= 0xffff) {
    const arch::cpuid_regs r = arch::cpuid(1, 0);
    words[cpu_word_leaf1_edx] = r.edx;  // the processor's own FPU bit replaces the test's
    words[cpu_word_leaf1_ecx] = r.ecx;
    cpu_info_cache.family = (r.eax >> 8) & 0xf;
    cpu_info_cache.level = cpu_info_cache.family;
    cpu_info_cache.model = (r.eax >> 4) & 0xf;
    if (cpu_info_cache.family >= 6) cpu_info_cache.model += ((r.eax >> 16) & 0xf) << 4;
  }
  if (max_leaf >= 7) words[cpu_word_leaf7_ecx] = arch::cpuid(7, 0).ecx;

  const std::uint32_t max_extended = arch::cpuid(0x80000000, 0).eax;
  if (max_extended >= 0x80000001 && max_extended <= 0x8000ffff) {
    const arch::cpuid_regs r = arch::cpuid(0x80000001, 0);
    words[cpu_word_ext1_ecx] = r.ecx;
    words[cpu_word_ext1_edx] = r.edx;
  }
}

bool cpu_feature_present(unsigned bit) {
  probe_cpu_features();
  if (bit >= cpu_feature_word_count * 32) return false;
  return (cpu_info_cache.feature_words[bit / 32] >> (bit % 32)) & 1;
}

#if defined(BOOT_HOST)
void reset_cpu_features() {
  cpu_info_cache = {};
  for (char& c : cpu_vendor_id) c = 0;
  cpu_probe_done = 0;
}
#endif
