// Page attributes and boot page faults over boot tables built in test
// buffers: splitting a 2 MiB mapping into 512 entries, the target entry, the
// cache flushes around encryption-bit changes, an empty pool, the GHCB page's
// life cycle, mapping on demand and the exact text of the fault report.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "boot/coco/sev.h"
#include "boot/image/link_layout.h"
#include "boot/lib/console.h"
#include "boot/paging/exception_frame.h"
#include "boot/paging/ident_map.h"
#include "boot/paging/page_attr.h"
#include "boot/paging/paging_levels.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/fakes/fake_uart.h"

namespace {

using u64 = std::uint64_t;

constexpr u64 mib2 = 0x200000;
constexpr u64 sev_c_bit = u64{1} << 51;
// Bits 12 to 51, the address field of an entry. Bit 51 is also sev_c_bit, so this mask alone does
// not separate an encrypted entry's address from its encryption bit.
constexpr u64 address_bits = ((u64{1} << 52) - 1) & ~u64{0xfff};
constexpr u64 image_head = 0x1000000;

// Zeroed host memory, owned by the object and freed once, which is why copies are deleted. The
// tests use host pointers as physical addresses, so entries built from them can be followed
// directly. The byte count must be a multiple of the alignment, as aligned_alloc requires.
class aligned_block {
 public:
  aligned_block(u64 alignment, u64 bytes) {
    data_ = static_cast<unsigned char*>(std::aligned_alloc(alignment, bytes));
    std::memset(data_, 0, bytes);
  }
  ~aligned_block() { std::free(data_); }
  aligned_block(const aligned_block&) = delete;
  aligned_block& operator=(const aligned_block&) = delete;
  unsigned char* bytes() const { return data_; }
  u64 address(u64 offset = 0) const { return reinterpret_cast<std::uintptr_t>(data_) + offset; }

 private:
  unsigned char* data_;
};

// Follows an entry to the table it names. Removing c_bit_mask as well as the flags matters under
// SEV, where bit 51 lies inside address_bits and would otherwise end up in the pointer.
u64* table_at(u64 entry) {
  return reinterpret_cast<u64*>(static_cast<std::uintptr_t>(entry & address_bits & ~c_bit_mask));
}

// These three globals describe one mode and must change together. With four levels the top index
// comes from bit 39 up and the fifth level folds to a single entry; with five it comes from bit 48
// up.
void use_paging_levels(int levels) {
  paging_5level = levels == 5;
  top_level_shift = levels == 5 ? 48 : 39;
  pml4_entries_per_table = levels == 5 ? 512 : 1;
}

std::string level_name(int levels) { return levels == 5 ? "five_levels" : "four_levels"; }

// Every leaf of the tree by virtual address: (size shift, entry).
void collect_leaves(const u64* table, int level, u64 base, std::map<u64, std::pair<int, u64>>& out) {
  // Level 1 gives 12 (4 KiB), level 2 gives 21 (2 MiB), level 3 gives 30 (1 GiB), and so on up to
  // 48 for level 5.
  const int shift = 12 + 9 * (level - 1);
  for (unsigned i = 0; i < 512; ++i) {
    const u64 e = table[i];
    if (!(e & entry_present)) continue;
    const u64 va = base + (u64{i} << shift);
    // The page-size bit marks a leaf only at levels 2 and 3. In a level 1 entry the same bit
    // selects a memory type, so a present entry there is a leaf whatever that bit says.
    if (level == 1 || (level <= 3 && (e & entry_page_size)))
      out[va] = {shift, e};
    else
      collect_leaves(table_at(e), level - 1, va, out);
  }
}

// The parameter is the number of paging levels, 4 or 5. SetUp selects the mode but builds no
// tables, so a test calls boot_tables first, then maps, then counts what the code under test does.
class PageAttrTest : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    fake::reset_cpu();
    use_paging_levels(GetParam());
    set_link_layout_for_tests({image_head, 0, 0, area.address(), 0, image_head + 0xee2000});
  }
  // The globals outlive the fixture and some point into area, which is freed after this runs. They
  // are cleared here so that no later test follows them into freed memory or inherits a mode or
  // encryption bit.
  void TearDown() override {
    use_paging_levels(4);
    c_bit_mask = 0;
    sev_status_cache = 0;
    phys_addr_mask = (u64{1} << 52) - 1;
    boot_map_params = {};
    boot_table_pool = {};
    boot_top_table = nullptr;
    set_link_layout_for_tests({});
    fake::reset_cpu();
  }
  int levels() const { return GetParam(); }

  // The boot tables as the set-up leaves them with a fresh top table, over a
  // pool of the given size, with the encryption bit c.
  void boot_tables(unsigned pool_pages, u64 c) {
    c_bit_mask = c;
    // The encryption bit is taken out of the physical address mask, since under SEV bit 51 is a
    // flag and not part of an address.
    phys_addr_mask = ((u64{1} << 52) - 1) & ~c;
    // The pool starts again from the same memory on each call, so tables left by an earlier case
    // have to be wiped or their entries would show up in the new tree.
    std::memset(area.bytes(), 0, boot_table_area_size);
    boot_table_pool = {area.address(), u64{pool_pages} * 0x1000, 0};
    boot_map_params = {};
    boot_map_params.page_source = take_table_page;
    boot_map_params.source_context = &boot_table_pool;
    boot_map_params.large_page_flags = c | leaf_entry_flags;
    boot_map_params.table_flags = c | table_entry_flags;
    // The top table comes out of the pool too, so the pool must be set up first, and the used
    // count already includes this page when the tests read it.
    boot_top_table = static_cast<u64*>(take_table_page(&boot_table_pool));
    auto& cpu = fake::cpu();
    // Counting starts here. Tests that give absolute counts rely on building and mapping the
    // tables before the calls they measure.
    cpu.cr3_writes = cpu.fences = cpu.flushes = cpu.halts = 0;
  }
  // Tables of a tree with one 2 MiB leaf, the top table included.
  unsigned pages_for_one_leaf() const { return levels() == 5 ? 4 : 3; }

  void map_2m_around(u64 address) {
    const u64 base = address & ~(mib2 - 1);
    ASSERT_EQ(kernel_ident_mapping_init(&boot_map_params, boot_top_table, base, base + mib2), 0);
  }

  // Walks down to the level 2 entry and returns a reference, so a test can also overwrite it.
  // Nothing checks the present bit on the way, so the address must already be mapped. For
  // 0x1200000 the last index is 9.
  u64& pd_entry(u64 va) {
    u64 e = boot_top_table[(va >> top_level_shift) & 0x1ff];
    if (levels() == 5) e = table_at(e)[(va >> 39) & 0x1ff];
    u64* pd = table_at(table_at(e)[(va >> 30) & 0x1ff]);
    return pd[(va >> 21) & 0x1ff];
  }
  // Meaningful only after a split. Before it the level 2 entry is a leaf, and its address is the 2
  // MiB page and not a table.
  u64* page_table(u64 va) { return table_at(pd_entry(va)); }

  std::map<u64, std::pair<int, u64>> leaves() {
    std::map<u64, std::pair<int, u64>> out;
    collect_leaves(boot_top_table, levels(), 0, out);
    return out;
  }

  // Page-aligned because an entry has no room for address bits below 12.
  aligned_block area{0x1000, boot_table_area_size};
  aligned_block target_page{0x1000, 0x2000};  // two pages: the target and a neighbour
  u64 target() const { return target_page.address(); }
};

// --- change_page_flags and its wrappers ---

enum class change { unencrypted, encrypted, not_present, other_flags };

int apply(change op, u64 address) {
  switch (op) {
    case change::unencrypted: return mark_page_unencrypted(address);
    case change::encrypted: return mark_page_encrypted(address);
    case change::not_present: return mark_page_not_present(address);
    // Sets 0x18 and clears the writable bit: 0x163 becomes 0x17b, then 0x179.
    case change::other_flags: return change_page_flags(address, 0x18, entry_writable);
  }
  // Neither 0 nor -12, so a value outside the enum fails whichever result a test expects.
  return 1;
}

using PageAttrChange = PageAttrTest;

TEST_P(PageAttrChange, SplitsThe2MiBPageAndChangesOnlyTheTargetEntry) {
  struct change_case {
    const char* name;
    u64 c_bit;
    change op;
    u64 offset;           // into the target page
    u64 target_flags;     // of the target entry afterwards, without the address
    bool flushes;         // the encryption bit changes
  };
  const u64 c = sev_c_bit;
  // 0x163 is present, writable, accessed, dirty and global, without the page-size bit 0x80 that
  // the 2 MiB leaf had. Clearing present gives 0x162. The offset 0x808 shows that an address
  // inside the page selects the same entry as its start.
  const change_case cases[] = {
      {"no SEV: unencrypted only splits", 0, change::unencrypted, 0, 0x163, false},
      {"no SEV: encrypted only splits", 0, change::encrypted, 0, 0x163, false},
      {"no SEV: not present clears the present bit", 0, change::not_present, 0, 0x162, false},
      {"SEV: unencrypted drops the bit", c, change::unencrypted, 0, 0x163, true},
      {"SEV: encrypted keeps the bit", c, change::encrypted, 0, c | 0x163, true},
      {"SEV: not present keeps the bit", c, change::not_present, 0, c | 0x162, false},
      {"set then clear, inside the page", c, change::other_flags, 0x808, c | 0x179, false},
  };
  for (const auto& cc : cases) {
    SCOPED_TRACE(cc.name);
    boot_tables(32, cc.c_bit);
    map_2m_around(target());
    const u64 base = target() & ~(mib2 - 1);
    // The entry code's form of the leaf: the split takes the boot flags, not these.
    pd_entry(target()) = base | cc.c_bit | 0x183;
    const u64 used = boot_table_pool.used;

    ASSERT_EQ(apply(cc.op, target() + cc.offset), 0);

    EXPECT_EQ(boot_table_pool.used, used + 0x1000);
    const u64* pt = page_table(target());
    // The page table itself stays encrypted even when the target page becomes unencrypted, so the
    // entry that names it keeps the encryption bit.
    EXPECT_EQ(pd_entry(target()), reinterpret_cast<std::uintptr_t>(pt) | cc.c_bit | table_entry_flags);
    const unsigned index = (target() >> 12) & 0x1ff;
    for (unsigned i = 0; i < 512; ++i) {
      // The 511 other entries must together still map the same 2 MiB with the boot flags, each 4
      // KiB after the one before.
      const u64 flags = i == index ? cc.target_flags : cc.c_bit | 0x163;
      ASSERT_EQ(pt[i], (base + i * 0x1000) | flags) << "entry " << i;
    }
    EXPECT_EQ(fake::cpu().cr3, reinterpret_cast<std::uintptr_t>(boot_top_table));
    EXPECT_EQ(fake::cpu().cr3_writes, 2u);  // after the split and after the change
    EXPECT_EQ(fake::cpu().fences, cc.flushes ? 1u : 0u);
    // One flush for each 64-byte cache line of the 4 KiB page: 4096 / 64 = 64.
    EXPECT_EQ(fake::cpu().flushes, cc.flushes ? 64u : 0u);
  }
}

TEST_P(PageAttrChange, GhcbPageLifeCycleSplitsOnceAndFlushesOnEveryEncryptionChange) {
  boot_tables(32, sev_c_bit);
  map_2m_around(target());
  const u64 page = target();
  const unsigned index = (page >> 12) & 0x1ff;

  struct step {
    const char* name;
    change op;
    u64 flags;
    // Running totals since boot_tables, not counts for one step. The first step writes CR3 twice
    // because it also splits; the later ones add one each. The last step leaves the encryption bit
    // alone, so flushes stay at 128 and fences at 2.
    unsigned flushes, fences, cr3_writes;
  };
  // Shared with the hypervisor, private again before the kernel, then unmapped.
  const step steps[] = {
      {"unencrypted", change::unencrypted, 0x163, 64, 1, 2},
      {"encrypted", change::encrypted, sev_c_bit | 0x163, 128, 2, 3},
      {"not present", change::not_present, sev_c_bit | 0x162, 128, 2, 4},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(apply(s.op, page), 0);
    EXPECT_EQ(page_table(page)[index], page | s.flags);
    EXPECT_EQ(fake::cpu().flushes, s.flushes);
    EXPECT_EQ(fake::cpu().fences, s.fences);
    EXPECT_EQ(fake::cpu().cr3_writes, s.cr3_writes);
  }
  // One page more than the mapping needed: 0x4000 bytes with four levels, 0x5000 with five. Three
  // changes therefore made a single split.
  EXPECT_EQ(boot_table_pool.used, u64{pages_for_one_leaf() + 1} * 0x1000);

  // The neighbour uses the same page table; the GHCB entry stays as it is.
  ASSERT_EQ(mark_page_unencrypted(page + 0x1000), 0);
  EXPECT_EQ(page_table(page)[index], page | sev_c_bit | 0x162);
  EXPECT_EQ(page_table(page)[(index + 1) % 512] & ~address_bits, 0x163u);
  EXPECT_EQ(boot_table_pool.used, u64{pages_for_one_leaf() + 1} * 0x1000);
}

TEST_P(PageAttrChange, EmptyPoolReturnsMinus12AndLeavesThe2MiBMapping) {
  for (const u64 c : {u64{0}, sev_c_bit}) {
    SCOPED_TRACE(c ? "SEV" : "no SEV");
    // The pool holds just the tables of the mapping, so the split finds no page left for its page
    // table.
    boot_tables(pages_for_one_leaf(), c);
    map_2m_around(target());
    const u64 leaf = pd_entry(target());
    ASSERT_EQ(leaf, (target() & ~(mib2 - 1)) | c | leaf_entry_flags);

    EXPECT_EQ(mark_page_unencrypted(target()), -12);
    // The second call meets the same full pool, which shows that the first failure left nothing
    // half done.
    EXPECT_EQ(mark_page_not_present(target()), -12);
    EXPECT_EQ(pd_entry(target()), leaf);
    // The failure has to come before any change to the tables, the caches or CR3, so all three
    // counters stay at zero.
    EXPECT_EQ(fake::cpu().cr3_writes, 0u);
    EXPECT_EQ(fake::cpu().flushes, 0u);
    EXPECT_EQ(fake::cpu().fences, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(PageAttr, PageAttrChange, testing::Values(4, 5),
                         [](const auto& info) { return level_name(info.param); });

// --- The page-fault handler ---

class PageAttrFault : public PageAttrTest {
 protected:
  void SetUp() override {
    PageAttrTest::SetUp();
    boot_tables(32, 0);
    console_reset_for_tests();
    // The console's port accesses go through these hooks to the fake UART, whose transmitted text
    // the tests compare byte for byte.
    port_io_hooks = {port_in_byte, port_out_byte, port_out_word};
    serial_console_port = uart.base;
    uart.attach();
  }
  void TearDown() override {
    console_reset_for_tests();
    PageAttrTest::TearDown();
  }

  // Puts the address in CR2, as the processor does on a fault, before calling the handler. The
  // instruction offset is added to image_head because the report prints it relative to the image's
  // start.
  void fault(u64 cr2, u64 error_code, u64 rip_offset = 0x4d2e) {
    fake::cpu().cr2 = cr2;
    frame.rip = image_head + rip_offset;
    handle_boot_page_fault(&frame, error_code);
  }

  saved_register_frame frame{};
  fake::uart uart{0x3f8};
};

TEST_P(PageAttrFault, NotPresentFaultMapsExactlyThe2MiBAroundCr2) {
  struct fault_case {
    const char* name;
    u64 cr2, error_code, page;
  };
  // None of these codes has the protection, user or reserved bit (0x1, 0x4, 0x8); write (0x2) and
  // fetch (0x10) do not prevent mapping. The page is CR2 rounded down to 2 MiB, so 0x3fffff gives
  // 0x200000.
  const fault_case cases[] = {
      {"read", 0x1234567, 0x0, 0x1200000},
      {"write at a page start", 0x200000, 0x2, 0x200000},
      {"instruction fetch at a page end", 0x3fffff, 0x10, 0x200000},
      {"write high up", 0x7f1234567890, 0x12, 0x7f1234400000},
  };
  for (const auto& fc : cases) {
    SCOPED_TRACE(fc.name);
    boot_tables(32, 0);
    fault(fc.cr2, fc.error_code);
    // Comparing the whole map also catches extra leaves. Shift 21 means one 2 MiB page, mapped to
    // its own address.
    const std::map<u64, std::pair<int, u64>> expected = {{fc.page, {21, fc.page | leaf_entry_flags}}};
    EXPECT_EQ(leaves(), expected);

    // A second fault in the same 2 MiB finds it mapped and adds nothing.
    const u64 used = boot_table_pool.used;
    fault(fc.page + mib2 - 8, 0);
    EXPECT_EQ(leaves(), expected);
    EXPECT_EQ(boot_table_pool.used, used);
  }
  // The text is not cleared between cases, so this covers all of them.
  EXPECT_EQ(uart.transmitted, "");
  EXPECT_EQ(fake::cpu().halts, 0u);
}

std::string report(const char* text, u64 error_code, u64 cr2, u64 rip_offset) {
  char buffer[256];
  // The casts match %llx, as a 64-bit integer may be unsigned long on the host. The longest text
  // used here fits the buffer well.
  std::snprintf(buffer, sizeof buffer,
                "%s\r\nError Code: %016llx\r\nCR2: 0x%016llx\r\nRIP relative to _head: 0x%016llx\r\n"
                "\r\n\r\nStopping.\r\n\r\n\r\n -- System halted",
                text, static_cast<unsigned long long>(error_code), static_cast<unsigned long long>(cr2),
                static_cast<unsigned long long>(rip_offset));
  return buffer;
}

TEST_P(PageAttrFault, ProtectionUserAndReservedBitFaultsAreReportedAndHalt) {
  fake::cpu().cr2 = 0x12345678;
  frame.rip = image_head + 0x4d2e;
  // The fake halt throws, which lets the test continue where the real processor would stop. The
  // full text is spelled out once here, so the report helper used below is not the only reference.
  EXPECT_THROW(handle_boot_page_fault(&frame, 0x3), fake::halted);
  EXPECT_EQ(uart.transmitted,
            "Unexpected page-fault:\r\nError Code: 0000000000000003\r\nCR2: 0x0000000012345678\r\n"
            "RIP relative to _head: 0x0000000000004d2e\r\n\r\n\r\nStopping.\r\n\r\n\r\n -- System halted");

  // Each code has at least one of the bits 0x1, 0x4 and 0x8, alone or with write and fetch: 0x6 is
  // user and write, 0x19 is protection, reserved and fetch.
  for (const u64 error_code : {0x1, 0x4, 0x6, 0x8, 0xd, 0x19, 0x1f}) {
    SCOPED_TRACE(error_code);
    uart.transmitted.clear();
    // Also sets the halt count back to zero, so each case expects exactly one.
    boot_tables(32, 0);
    const u64 used = boot_table_pool.used;
    EXPECT_THROW(fault(0xfee00123, error_code, 0xabc), fake::halted);
    EXPECT_EQ(uart.transmitted, report("Unexpected page-fault:", error_code, 0xfee00123, 0xabc));
    EXPECT_EQ(fake::cpu().halts, 1u);
    // A refused fault must be turned away before any mapping starts: no table page is taken and
    // the tree stays empty.
    EXPECT_EQ(boot_table_pool.used, used);
    EXPECT_TRUE(leaves().empty());
  }
}

TEST_P(PageAttrFault, PoolRunningOutHaltsWithTheMappingFailureText) {
  // Marks the pool as used up after SetUp took the top table. Error code 0 would normally be
  // mapped, but the first lower table cannot be had, so the handler halts with the mapping error
  // and no register values.
  boot_table_pool.used = boot_table_pool.size;
  EXPECT_THROW(fault(0x40000000, 0), fake::halted);
  EXPECT_EQ(uart.transmitted, "\r\n\r\nError: kernel_ident_mapping_init() failed\r\n\r\n\r\n -- System halted");
}

INSTANTIATE_TEST_SUITE_P(PageAttr, PageAttrFault, testing::Values(4, 5),
                         [](const auto& info) { return level_name(info.param); });

}  // namespace
