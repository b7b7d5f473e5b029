// The CPU feature probe: a one-time description of the processor from CPUID
// (after checking for an FPU and for CPUID itself), its feature bits, and raw
// CPUID queries.
#pragma once

#include <cstdint>

inline constexpr unsigned cpu_feature_word_count = 22;

// Bit n of the features is bit n % 32 of feature_words[n / 32].
inline constexpr unsigned cpu_feature_bit(unsigned word, unsigned bit) { return word * 32 + bit; }

// Features asked of the probe.
inline constexpr unsigned cpu_feature_fpu = cpu_feature_bit(0, 0);     // leaf 1 EDX 0
inline constexpr unsigned cpu_feature_tsc = cpu_feature_bit(0, 4);     // leaf 1 EDX 4
inline constexpr unsigned cpu_feature_rdrand = cpu_feature_bit(4, 30); // leaf 1 ECX 30

// The words that CPUID fills; all others stay 0.
inline constexpr unsigned cpu_word_leaf1_edx = 0;
inline constexpr unsigned cpu_word_ext1_edx = 1;   // leaf 0x80000001 EDX
inline constexpr unsigned cpu_word_leaf1_ecx = 4;
inline constexpr unsigned cpu_word_ext1_ecx = 6;   // leaf 0x80000001 ECX
inline constexpr unsigned cpu_word_leaf7_ecx = 16; // leaf 7 sub-leaf 0 ECX

inline constexpr std::uint64_t flags_id_bit = 0x200000;  // RFLAGS.ID: CPUID exists

struct cpu_feature_record {
  std::uint32_t level;   // equal to family
  std::uint32_t family;  // base family of leaf 1
  std::uint32_t model;   // with the extended model from family 6 on
  std::uint32_t feature_words[cpu_feature_word_count];
};

// Zero-initialised data; filled once by probe_cpu_features.
extern cpu_feature_record cpu_info_cache;
extern char cpu_vendor_id[12];  // leaf 0 EBX, EDX, ECX
extern std::uint8_t cpu_probe_done;

// Probes on first use, then tests the bit; false beyond the feature words.
bool cpu_feature_present(unsigned bit);
// Fills the record; returns at once when the probe has already run.
void probe_cpu_features();
// One CPUID instruction; no probe, no caching.
void cpuid_query(std::uint32_t leaf, std::uint32_t subleaf, std::uint32_t* eax, std::uint32_t* ebx,
                 std::uint32_t* ecx, std::uint32_t* edx);
// Whether the RFLAGS bits of mask can be flipped; the flags are restored.
bool cpu_flag_toggles(std::uint64_t mask);

#if defined(BOOT_HOST)
// Host tests: forget the probe so that the next question probes again.
void reset_cpu_features();
#endif
