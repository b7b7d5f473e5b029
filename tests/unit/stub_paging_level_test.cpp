// Host tests of the UEFI road's paging-level switch: when the area below
// 4 GiB is prepared and what it holds, and the switch before the kernel's
// entry for every combination of the processor's mode, "no5lvl" and a
// prepared area, with the new top-level table of both directions.
#include "efi/stub/paging_level.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot/paging/paging_switch.h"
#include "efi/stub/memory.h"
#include "efi/stub/options.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/fakes/fake_firmware.h"

namespace {

constexpr std::uint64_t cr4_pae = 1u << 5;
constexpr std::uint64_t cr4_pcide = 1u << 17;

// Page alignment keeps the low 12 bits of a table's address zero, so flags can be ORed in without
// disturbing the address.
struct alignas(4096) table_page {
  std::uint64_t entries[512];
};

std::uint64_t address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The feature bit is set independently of the highest leaf, so a row can offer LA57 in a leaf 7
// that leaf 0 puts out of range.
void report_la57(bool present, std::uint32_t highest_leaf = 7) {
  fake::cpu().set_cpuid(0, {highest_leaf, 0, 0, 0});
  fake::cpu().set_cpuid(7, {0, 0, present ? cpuid7_ecx_la57 : 0u, 0});
}

// The two halves under test meet in the global level_switch_page: efi_setup_5level_paging stores
// the area's address there and switch_level_before_entry acts on it, with 0 meaning no area. The
// globals outlive a test, so they are cleared before and after each one.
class StubPagingLevel : public ::testing::Test {
 protected:
  // Also called by hand inside loops that run several switches in one test, so that registers,
  // counters and options start fresh for each row.
  void SetUp() override {
    fake::reset_cpu();
    fake::reset_firmware(true);
    stub_options = {};
    level_switch_page = 0;
    memory_attribute_ref = 0;
    dxe_services_ref = 0;
  }
  void TearDown() override {
    level_switch_page = 0;
    memory_attribute_ref = 0;
    stub_options = {};
  }

  // A prepared area, as efi_setup_5level_paging leaves it.
  unsigned char* prepare() {
    // LA57 must be reported first: without it the setup still returns EFI_SUCCESS but leaves
    // level_switch_page at 0.
    report_la57(true);
    EXPECT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    EXPECT_NE(level_switch_page, 0u);
    return reinterpret_cast<unsigned char*>(level_switch_page);
  }
};

TEST_F(StubPagingLevel, AreaIsPreparedOnlyOnSixtyFourBitFirmwareWithLa57) {
  struct row {
    const char* name;
    bool firmware_64bit;
    std::uint32_t highest_leaf;
    bool la57;
    bool prepared;
  };
  // no_leaf_7 sets the LA57 bit but limits CPUID to leaf 6; the bit counts only when leaf 7 is in
  // range.
  const row rows[] = {
      {"la57", true, 7, true, true},
      {"no_la57_bit", true, 7, false, false},
      {"no_leaf_7", true, 6, true, false},
      {"thirty_two_bit_firmware", false, 7, true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fake::reset_cpu();
    fake::reset_firmware(r.firmware_64bit);
    level_switch_page = 0;
    report_la57(r.la57, r.highest_leaf);
    EXPECT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    EXPECT_EQ(level_switch_page != 0, r.prepared);
    EXPECT_EQ(fake::firmware().count(fake::efi_service::AllocatePages), r.prepared ? 1u : 0u);
  }
}

TEST_F(StubPagingLevel, AreaHoldsThePatchedCodeThenNopsAndIsBelowFourGib) {
  memory_attribute_ref = fake::install_memory_attribute_protocol();
  const unsigned char* area = prepare();
  const std::uint64_t at = level_switch_page;

  const auto& requests = fake::firmware().page_requests;
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].type, AllocateMaxAddress);
  EXPECT_EQ(requests[0].memory_type, EfiLoaderData);
  EXPECT_EQ(requests[0].pages, 2u);
  // With AllocateMaxAddress this is the highest address allowed, so the area lands where 32-bit
  // code can reach it.
  EXPECT_EQ(requests[0].address, 0xffffffffu);
  EXPECT_EQ(at % 4096, 0u);
  EXPECT_LE(at + level_switch_area_size - 1, 0xffffffffu);

  // The code proper, with the far jump's operand (named by the block's patch
  // offset word) moved by the area's address; nothing of the block beyond it.
  std::uint16_t operand_at;
  std::memcpy(&operand_at, paging_switch_code + paging_switch_patch_offset_at, 2);
  EXPECT_EQ(operand_at, 0x60);
  std::vector<unsigned char> expected(paging_switch_code, paging_switch_code + paging_switch_code_length);
  std::uint32_t operand;
  std::memcpy(&operand, &expected[operand_at], 4);
  // Before patching, the operand is an offset from the start of the code. With an area at
  // 0x200000, for example, the copy must hold 0x20001d.
  EXPECT_EQ(operand, 0x1du);
  operand += static_cast<std::uint32_t>(at);
  std::memcpy(&expected[operand_at], &operand, 4);
  EXPECT_EQ(std::vector<unsigned char>(area, area + paging_switch_code_length), expected);
  for (std::size_t i = paging_switch_code_length; i < 0x1000; ++i)
    ASSERT_EQ(area[i], level_switch_fill) << "offset 0x" << std::hex << i;

  // The code page made read-only and executable.
  bool executable = false;
  for (const auto& call : fake::firmware().attribute_calls)
    if (call.base == at && call.length == 0x1000) executable = true;
  EXPECT_TRUE(executable);
}

TEST_F(StubPagingLevel, AllocationFailureIsReturnedAndNothingIsPrepared) {
  report_la57(true);
  // Refuses the first AllocatePages call. level_switch_page must stay 0, since the later switch
  // takes that as the sign that no area exists.
  fake::fail_call(fake::efi_service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(efi_setup_5level_paging(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(level_switch_page, 0u);
}

TEST_F(StubPagingLevel, FourToFiveMakesTheFirmwarePml4TheOnlyChildOfANewPml5) {
  unsigned char* area = prepare();
  auto* table = reinterpret_cast<std::uint64_t*>(area + level_switch_table_offset);
  for (int i = 0; i < 512; ++i) table[i] = 0xdeadbeef;  // whatever the firmware left
  fake::cpu().cr3 = 0x7654321018;  // low bits: PCD/PWT-style flags of CR3
  fake::cpu().cr4 = cr4_pae;

  switch_level_before_entry();

  // 0x7654321018 loses its low 12 bits and gains 0x67 (present, writable, user, accessed, dirty),
  // giving 0x7654321067.
  EXPECT_EQ(table[0], 0x7654321000u | 0x67);
  for (int i = 1; i < 512; ++i) ASSERT_EQ(table[i], 0u) << i;
  EXPECT_EQ(fake::cpu().cr3, level_switch_page + level_switch_table_offset);
  EXPECT_NE(fake::cpu().cr4 & cr4_la57, 0u);
  EXPECT_EQ(fake::cpu().gdt_loads, 1u);
  EXPECT_EQ(fake::cpu().gdt.limit, 0x17);
  const auto* gdt = reinterpret_cast<const std::uint64_t*>(fake::cpu().gdt.base);
  EXPECT_EQ(gdt[0], 0u);
  // Entry 1 is 32-bit code (D set) and entry 2 is 64-bit code (L set). LA57 cannot change in long
  // mode, so the switch needs both: one to drop to 32-bit code, one to come back.
  EXPECT_EQ(gdt[1], 0x00cf9b000000ffffu);
  EXPECT_EQ(gdt[2], 0x00af9b000000ffffu);
}

TEST_F(StubPagingLevel, FiveToFourUsesThePml4ItselfBelowFourGibAndACopyAbove) {
  struct row {
    const char* name;
    bool pml4_low;
  };
  for (const row r : {row{"below", true}, row{"above", false}}) {
    SCOPED_TRACE(r.name);
    SetUp();
    unsigned char* area = prepare();
    table_page high_pml4{};
    auto* pml4 = r.pml4_low ? static_cast<table_page*>(fake::low_memory(sizeof(table_page))) : &high_pml4;
    // The copy path is exercised only if the stack table really lies beyond 32 bits, so the test
    // stops here on a host where it does not.
    if (!r.pml4_low) ASSERT_GT(address_of(pml4), 0xffffffffu) << "host stack memory was expected above 4 GiB";
    // Each entry gets a different value, from 0x1063 up to 0x200063, so a partial or shifted copy
    // fails the memcmp below.
    for (int i = 0; i < 512; ++i) pml4->entries[i] = 0x1000u * (i + 1) | 0x63;
    auto* pml5 = static_cast<table_page*>(fake::low_memory(sizeof(table_page)));
    // Entry 0 with NX and software bits above bit 51: not part of the address.
    pml5->entries[0] = address_of(pml4) | 0x8ff0000000000067u;
    fake::cpu().cr3 = address_of(pml5);
    fake::cpu().cr4 = cr4_pae | cr4_la57;
    stub_options.no5lvl = 1;

    switch_level_before_entry();

    EXPECT_EQ(fake::cpu().cr4 & cr4_la57, 0u);
    if (r.pml4_low) {
      EXPECT_EQ(fake::cpu().cr3, address_of(pml4));
    } else {
      // 32-bit code can load only 32 bits into CR3, so a PML4 above 4 GiB has to be copied into
      // the area.
      EXPECT_EQ(fake::cpu().cr3, level_switch_page + level_switch_table_offset);
      EXPECT_EQ(std::memcmp(area + level_switch_table_offset, pml4, 4096), 0);
    }
  }
}

TEST_F(StubPagingLevel, SwitchHappensOnlyWhenTheModeDiffersAndAnAreaExists) {
  struct row {
    const char* name;
    bool five_now;
    bool no5lvl;
    bool area;
    bool switched;
  };
  // A switch is due when five_now equals no5lvl, meaning the current mode is the unwanted one, and
  // an area exists. 4_wants_5 has both false and switches; 5_wants_5 has them different and stays.
  const row rows[] = {
      {"4_wants_5", false, false, true, true},
      {"4_no5lvl", false, true, true, false},
      {"5_wants_5", true, false, true, false},
      {"5_no5lvl", true, true, true, true},
      {"4_wants_5_no_area", false, false, false, false},
      {"5_no5lvl_no_area", true, true, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    if (r.area) prepare();
    auto* pml4 = static_cast<table_page*>(fake::low_memory(sizeof(table_page)));
    auto* pml5 = static_cast<table_page*>(fake::low_memory(sizeof(table_page)));
    pml5->entries[0] = address_of(pml4) | 0x67;
    fake::cpu().cr3 = address_of(r.five_now ? pml5 : pml4);
    fake::cpu().cr4 = cr4_pae | (r.five_now ? cr4_la57 : 0);
    stub_options.no5lvl = r.no5lvl;
    unsigned switches = 0;
    fake::cpu().on_paging_switch = [&](const void* code, std::uint32_t) {
      EXPECT_EQ(address_of(code), level_switch_page);
      ++switches;
    };

    switch_level_before_entry();

    EXPECT_EQ(switches, r.switched ? 1u : 0u);
    EXPECT_EQ(fake::cpu().gdt_loads, r.switched ? 1u : 0u);
  }
}

TEST_F(StubPagingLevel, PcidIsTurnedOffBeforePagingIs) {
  prepare();
  fake::cpu().cr3 = 0x100000;
  // The processor faults when paging is turned off while CR4.PCIDE is set, so the bit must be gone
  // before the low code runs.
  fake::cpu().cr4 = cr4_pae | cr4_pcide;
  std::uint64_t cr4_at_switch = 0;
  // CR4 is sampled inside the hook because LA57 is added later. Equality with PAE alone also shows
  // that LA57 is not yet set on entry to the code.
  fake::cpu().on_paging_switch = [&](const void*, std::uint32_t) { cr4_at_switch = fake::cpu().cr4; };

  switch_level_before_entry();

  EXPECT_EQ(cr4_at_switch, cr4_pae);
}

}  // namespace
