// Host tests of the CPU feature probe against the fake CPU: the FPU test, the
// CPUID test through RFLAGS.ID, the leaves read and the words they fill,
// vendor, family and model, and that the probe runs once.
#include "boot/lib/cpu_features.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/fakes/fake_cpu.h"

namespace {

using leaf_key = std::pair<std::uint32_t, std::uint32_t>;

class CpuFeatures : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset_cpu();
    reset_cpu_features();
  }
  void TearDown() override {
    fake::reset_cpu();
    reset_cpu_features();
  }

  // A processor with CPUID whose leaves answer from `leaves` (zeros for the
  // rest), recording every (leaf, sub-leaf) asked.
  void with_leaves(std::map<leaf_key, arch::cpuid_regs> leaves) {
    table = std::move(leaves);
    fake::cpu().on_cpuid = [this](std::uint32_t leaf, std::uint32_t subleaf) {
      asked.emplace_back(leaf, subleaf);
      auto it = table.find({leaf, subleaf});
      return it == table.end() ? arch::cpuid_regs{0, 0, 0, 0} : it->second;
    };
  }

  // Every filled word holds a marker so that a word copied from the wrong
  // leaf or register shows.
  static std::map<leaf_key, arch::cpuid_regs> marked_leaves(std::uint32_t max_leaf, std::uint32_t max_extended) {
    return {
        {{0, 0}, {max_leaf, 0x756e6547, 0x6c65746e, 0x49656e69}},  // "GenuineIntel"
        {{1, 0}, {0x000906a3, 0x1b1b1b1b, 0x40000014, 0x10000010}},
        {{7, 0}, {0x77777777, 0x7b7b7b7b, 0x70000016, 0x7d7d7d7d}},
        {{0x80000000, 0}, {max_extended, 0, 0, 0}},
        {{0x80000001, 0}, {0x81818181, 0x8b8b8b8b, 0x80000006, 0x80000001}},
    };
  }

  static std::uint32_t word(unsigned n) { return cpu_info_cache.feature_words[n]; }

  std::map<leaf_key, arch::cpuid_regs> table;
  std::vector<leaf_key> asked;
};

TEST_F(CpuFeatures, WithoutCpuidOnlyTheFpuBitCanBeSet) {
  fake::cpu().flags_fixed = flags_id_bit;
  EXPECT_FALSE(cpu_feature_present(cpu_feature_rdrand));
  EXPECT_TRUE(cpu_feature_present(cpu_feature_fpu));
  EXPECT_EQ(fake::cpu().cpuid_calls, 0u);
  for (unsigned n = 0; n < cpu_feature_word_count; ++n) EXPECT_EQ(word(n), n == 0 ? 1u : 0u) << n;
  EXPECT_EQ(fake::cpu().flags, 0x2u);  // the flags are as they were
}

TEST_F(CpuFeatures, FpuTestReadsStatusAndControlWords) {
  struct row {
    std::uint16_t status, control;
    bool present;
  };
  const row rows[] = {
      {0, 0x037f, true},   // after FNINIT
      {0, 0x003f, true},
      {0, 0x0f3f, true},   // precision and rounding bits do not matter
      {0, 0x103f, false},  // bit 12 must be clear
      {0, 0x033e, false},  // every exception mask set
      {1, 0x037f, false},
      {0xffff, 0xffff, false},  // no FPU: the pre-set words remain
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.control);
    fake::reset_cpu();
    reset_cpu_features();
    fake::cpu().flags_fixed = flags_id_bit;
    fake::cpu().fpu = {r.status, r.control};
    EXPECT_EQ(cpu_feature_present(cpu_feature_fpu), r.present);
    EXPECT_EQ(fake::cpu().fpu_inits, 1u);
  }
}

TEST_F(CpuFeatures, FpuTestClearsEmulationAndTaskSwitched) {
  fake::cpu().flags_fixed = flags_id_bit;
  fake::cpu().cr0 = 0x8000003f;  // PG, NE, ET, TS, EM, MP, PE
  probe_cpu_features();
  EXPECT_EQ(fake::cpu().cr0, 0x80000033u);
}

TEST_F(CpuFeatures, ReadsTheLeavesAndFillsTheirWords) {
  with_leaves(marked_leaves(0xd, 0x80000008));
  probe_cpu_features();
  const std::vector<leaf_key> expected = {{0, 0}, {1, 0}, {7, 0}, {0x80000000, 0}, {0x80000001, 0}};
  EXPECT_EQ(asked, expected);
  EXPECT_EQ(word(cpu_word_leaf1_edx), 0x10000010u);  // replaces the FPU test's bit
  EXPECT_EQ(word(cpu_word_ext1_edx), 0x80000001u);
  EXPECT_EQ(word(cpu_word_leaf1_ecx), 0x40000014u);
  EXPECT_EQ(word(cpu_word_ext1_ecx), 0x80000006u);
  EXPECT_EQ(word(cpu_word_leaf7_ecx), 0x70000016u);
  for (unsigned n : {2u, 3u, 5u, 7u, 8u, 15u, 17u, 21u}) EXPECT_EQ(word(n), 0u) << n;
  EXPECT_EQ(std::string(cpu_vendor_id, 12), "GenuineIntel");
  EXPECT_TRUE(cpu_feature_present(cpu_feature_tsc));
  EXPECT_TRUE(cpu_feature_present(cpu_feature_rdrand));
  EXPECT_FALSE(cpu_feature_present(cpu_feature_bit(4, 29)));
  EXPECT_FALSE(cpu_feature_present(cpu_feature_word_count * 32));
}

TEST_F(CpuFeatures, MaximumLeavesDecideWhatIsRead) {
  struct row {
    std::uint32_t max_leaf, max_extended;
    bool leaf1, leaf7, extended;
  };
  const row rows[] = {
      {0, 0x80000008, false, false, true},
      {6, 0x80000008, true, false, true},
      {7, 0x80000000, true, true, false},
      {1, 0x80000001, true, false, true},
      {0x10000, 0x8000ffff, false, true, true},  // out of range for leaf 1
      {0xd, 0x80010000, true, true, false},
      {0xd, 0x7fffffff, true, true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.max_leaf) + " / " + std::to_string(r.max_extended));
    fake::reset_cpu();
    reset_cpu_features();
    with_leaves(marked_leaves(r.max_leaf, r.max_extended));
    probe_cpu_features();
    EXPECT_EQ(word(cpu_word_leaf1_edx), r.leaf1 ? 0x10000010u : 1u);  // else the FPU test's bit
    EXPECT_EQ(word(cpu_word_leaf1_ecx), r.leaf1 ? 0x40000014u : 0u);
    EXPECT_EQ(cpu_info_cache.family, r.leaf1 ? 6u : 0u);
    EXPECT_EQ(word(cpu_word_leaf7_ecx), r.leaf7 ? 0x70000016u : 0u);
    EXPECT_EQ(word(cpu_word_ext1_edx), r.extended ? 0x80000001u : 0u);
    EXPECT_EQ(word(cpu_word_ext1_ecx), r.extended ? 0x80000006u : 0u);
  }
}

TEST_F(CpuFeatures, FamilyAndModel) {
  struct row {
    std::uint32_t eax;
    std::uint32_t family, model;
  };
  const row rows[] = {
      {0x000906a3, 6, 0x9a},  // extended model added from family 6 on
      {0x000905a3, 5, 0x0a},
      {0x00000f43, 0xf, 0x04},
      {0x0ff90f43, 0xf, 0x94},  // the extended family is not added
      {0x00000000, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.eax);
    fake::reset_cpu();
    reset_cpu_features();
    with_leaves({{{0, 0}, {1, 0, 0, 0}}, {{1, 0}, {r.eax, 0, 0, 0}}});
    probe_cpu_features();
    EXPECT_EQ(cpu_info_cache.family, r.family);
    EXPECT_EQ(cpu_info_cache.level, r.family);
    EXPECT_EQ(cpu_info_cache.model, r.model);
  }
}

TEST_F(CpuFeatures, ProbesOnlyOnce) {
  with_leaves(marked_leaves(0xd, 0x80000008));
  EXPECT_TRUE(cpu_feature_present(cpu_feature_tsc));
  EXPECT_EQ(cpu_probe_done, 1u);
  const unsigned calls = fake::cpu().cpuid_calls;
  EXPECT_EQ(calls, 5u);

  // Even a changed processor is not asked again.
  table.clear();
  EXPECT_TRUE(cpu_feature_present(cpu_feature_rdrand));
  probe_cpu_features();
  EXPECT_EQ(fake::cpu().cpuid_calls, calls);
  EXPECT_EQ(fake::cpu().fpu_inits, 1u);
}

TEST_F(CpuFeatures, CpuidQueryIsOneUncachedInstruction) {
  with_leaves({{{0x21, 0}, {1, 2, 3, 4}}, {{0x21, 1}, {5, 6, 7, 8}}});
  std::uint32_t a, b, c, d;
  cpuid_query(0x21, 1, &a, &b, &c, &d);
  EXPECT_EQ((std::vector<std::uint32_t>{a, b, c, d}), (std::vector<std::uint32_t>{5, 6, 7, 8}));
  cpuid_query(0x21, 0, &a, &b, &c, &d);
  EXPECT_EQ((std::vector<std::uint32_t>{a, b, c, d}), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(asked, (std::vector<leaf_key>{{0x21, 1}, {0x21, 0}}));
  EXPECT_EQ(cpu_probe_done, 0u);
}

TEST_F(CpuFeatures, FlagToggleTestRestoresTheFlags) {
  fake::cpu().flags = 0x246;
  fake::cpu().flags_fixed = 0x40000;
  EXPECT_TRUE(cpu_flag_toggles(flags_id_bit));
  EXPECT_FALSE(cpu_flag_toggles(0x40000));
  EXPECT_TRUE(cpu_flag_toggles(0x40000 | flags_id_bit));
  EXPECT_EQ(fake::cpu().flags, 0x246u);
  fake::cpu().flags = 0x246 | flags_id_bit;
  EXPECT_TRUE(cpu_flag_toggles(flags_id_bit));
  EXPECT_EQ(fake::cpu().flags, 0x246u | flags_id_bit);
}

}  // namespace
