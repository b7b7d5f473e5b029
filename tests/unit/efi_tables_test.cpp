// The EFI table lookup from the boot parameter page: the firmware kind by the
// loader tag, the system table's address halves, the configuration-table array
// from the system table or from a chain_efi_data node (a short node passed
// over, a cyclic chain bounded), and the lookup by GUID halves, for both the
// 64-bit and the 32-bit table layouts.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "boot/image/boot_param_page.h"
#include "boot/platform/efi_tables.h"
#include "tests/unit/low_arena.h"

namespace {

using test_memory::low_arena;

std::uint64_t address_of(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

// Copies the four characters without a terminator, as the tag field has no room for one.
void set_tag(boot_param_page& page, const char* tag) { std::memcpy(page.efi_handoff.loader_tag, tag, 4); }

void set_systab(boot_param_page& page, std::uint64_t address) {
  page.efi_handoff.system_table_low = static_cast<std::uint32_t>(address);
  page.efi_handoff.system_table_high = static_cast<std::uint32_t>(address >> 32);
}

// Two GUIDs in their memory form, and their halves written out by hand.
constexpr std::uint8_t guid_a_bytes[16] = {0x3c, 0xde, 0xd1, 0xd5, 0x5c, 0x10, 0xf9, 0x44,
                                           0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31};
// The first three GUID fields are stored little-endian, so bytes 0 to 7 read as one word give
// 0x44f9105cd5d1de3c. The last eight bytes are stored in written order, so as a little-endian word
// they appear reversed: 9e a9 ... 31 becomes 0x31...a99e.
constexpr efi_guid_halves guid_a = {0x44f9105cd5d1de3c, 0x31001298efbca99e};
constexpr std::uint8_t guid_b_bytes[16] = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                                           0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
constexpr efi_guid_halves guid_b = {0x11d3e4f18868e871, 0x81883cc7800022bc};

TEST(EfiTables, GuidHalvesAreTheMemoryFormAsTwoLittleEndianWords) {
  // {d5d1de3c-105c-44f9-9ea9-bcef98120031} and {8868e871-e4f1-11d3-bc22-0080c73c8881}
  constexpr efi_guid_halves a = efi_guid_from_parts(0xd5d1de3c, 0x105c, 0x44f9, 0x9ea9, 0xbcef98120031);
  constexpr efi_guid_halves b = efi_guid_from_parts(0x8868e871, 0xe4f1, 0x11d3, 0xbc22, 0x0080c73c8881);
  EXPECT_EQ(a.first, guid_a.first);
  EXPECT_EQ(a.second, guid_a.second);
  EXPECT_EQ(b.first, guid_b.first);
  EXPECT_EQ(b.second, guid_b.second);
  // Ties the handwritten halves to the real memory form: loading the 16 bytes as two words must
  // give the same values that efi_guid_from_parts builds, because the lookup compares words read
  // from the table.
  std::uint64_t halves[2];
  std::memcpy(halves, guid_b_bytes, sizeof(halves));
  EXPECT_EQ(halves[0], guid_b.first);
  EXPECT_EQ(halves[1], guid_b.second);
}

TEST(EfiTables, SystemTableSignatureIsIbiSyst) {
  // Building the expected value from the text bytes keeps the check independent of how the
  // constant is written.
  std::uint64_t expected;
  std::memcpy(&expected, "IBI SYST", 8);
  EXPECT_EQ(efi_system_table_signature, expected);
}

// All four bytes must match, including case: "el64", "EL63" and a tag cut short by a zero byte
// each give none. The fifth element of tag just holds the literal's terminator.
TEST(EfiTables, KindFollowsTheLoaderTagExactly) {
  struct row {
    const char tag[5];
    firmware_kind kind;
  };
  const row rows[] = {
      {"EL64", firmware_kind::uefi_64}, {"EL32", firmware_kind::uefi_32}, {"el64", firmware_kind::none},
      {"EL6\0", firmware_kind::none},   {"EL63", firmware_kind::none},    {"\0\0\0\0", firmware_kind::none},
      {"32LE", firmware_kind::none},
  };
  for (const row& r : rows) {
    boot_param_page page{};
    set_tag(page, r.tag);
    EXPECT_EQ(efi_kind_from_boot_params(page), r.kind) << r.tag;
  }
  // The numbers themselves are pinned, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<std::uint32_t>(firmware_kind::uefi_64), 0u);
  EXPECT_EQ(static_cast<std::uint32_t>(firmware_kind::uefi_32), 1u);
  EXPECT_EQ(static_cast<std::uint32_t>(firmware_kind::none), 2u);
}

TEST(EfiTables, SystemTableAddressJoinsItsHalves) {
  struct row {
    std::uint32_t low, high;
    std::uint64_t address;
  };
  // The row with low 0 and high 1 catches a high half shifted within 32 bits, which would be lost.
  // The mixed digits of 0x0123456789abcdef show halves that were swapped.
  const row rows[] = {
      {0, 0, 0},
      {0x7fe8e018, 0, 0x7fe8e018},
      {0, 1, 0x100000000},
      {0x89abcdef, 0x01234567, 0x0123456789abcdef},
      {0xffffffff, 0xffffffff, ~std::uint64_t{0}},
  };
  for (const row& r : rows) {
    boot_param_page page{};
    set_tag(page, "EL64");
    page.efi_handoff.system_table_low = r.low;
    page.efi_handoff.system_table_high = r.high;
    EXPECT_EQ(efi_systab_from_boot_params(page), r.address) << std::hex << r.low << " " << r.high;
  }
}

// Both table layouts: the loader tag and the system table that the page names.
template <typename Word>
struct layout;
// Only the two widths have a definition, so a test with any other word type doesn't compile.
template <>
struct layout<std::uint64_t> {
  static constexpr const char* tag = "EL64";
};
template <>
struct layout<std::uint32_t> {
  static constexpr const char* tag = "EL32";
};

// Runs each test for both table layouts. Word is the width of the addresses and counts stored in
// the tables, and the loader tag is chosen to match, since the code under test learns the layout
// from the tag alone.
template <typename Word>
class EfiTablesLayout : public testing::Test {
 protected:
  using systab_type = efi_systab_view<Word>;
  using entry_type = efi_config_entry<Word>;

  // The table lives in the low arena because the 32-bit layout keeps addresses in 32-bit fields.
  // The page must name the table before a test looks anything up.
  void SetUp() override {
    set_tag(page, layout<Word>::tag);
    systab = arena.make<systab_type>();
    systab->Hdr.Signature = efi_system_table_signature;
    set_systab(page, address_of(systab));
  }

  struct entry {
    const std::uint8_t* guid;  // 16 bytes, memory form
    Word vendor_table;
  };
  // A configuration-table array of these entries, named by the system table.
  entry_type* use_entries(const std::vector<entry>& entries) {
    entry_type* array = arena.make<entry_type>(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // The GUID is copied in its memory form, so the lookup has to do its own reading as halves.
      std::memcpy(&array[i].VendorGuid, entries[i].guid, 16);
      array[i].VendorTable = entries[i].vendor_table;
    }
    // The cast to Word would cut off the upper half of an address in the 32-bit layout, so the
    // array has to come from the arena as well.
    systab->ConfigurationTable = static_cast<Word>(address_of(array));
    systab->NumberOfTableEntries = static_cast<Word>(entries.size());
    return array;
  }

  low_arena arena;
  boot_param_page page{};
  systab_type* systab = nullptr;
};

using table_layouts = testing::Types<std::uint64_t, std::uint32_t>;
TYPED_TEST_SUITE(EfiTablesLayout, table_layouts);

TYPED_TEST(EfiTablesLayout, ArrayAndCountComeFromTheSystemTable) {
  // Three entries with one GUID repeated: the count is that of the entries, not of distinct GUIDs.
  auto* array = this->use_entries({{guid_a_bytes, 1}, {guid_b_bytes, 2}, {guid_a_bytes, 3}});
  std::uint64_t got_array = 0;
  std::uint32_t got_count = 0;
  ASSERT_EQ(efi_config_array_get(this->page, &got_array, &got_count), 0);
  EXPECT_EQ(got_array, address_of(array));
  EXPECT_EQ(got_count, 3u);
}

TYPED_TEST(EfiTablesLayout, ArrayGetRefusesAndLeavesTheOutputsUntouched) {
  this->use_entries({{guid_a_bytes, 1}});
  struct row {
    const char* what;
    bool array_out, count_out;
    bool no_systab, other_tag;
  };
  const row rows[] = {
      {"no array output", false, true, false, false},
      {"no count output", true, false, false, false},
      {"no system table", true, true, true, false},
      {"no UEFI tag", true, true, false, true},
  };
  for (const row& r : rows) {
    // Each row changes its own copy of the page, so a removed system table or a wrong tag doesn't
    // carry over to the next row.
    boot_param_page page = this->page;
    if (r.no_systab) set_systab(page, 0);
    if (r.other_tag) set_tag(page, "EL16");
    // Marker values: on a refusal with -22 neither output may be written, including the one that
    // was supplied when the other was missing.
    std::uint64_t array = 0x5a5a;
    std::uint32_t count = 0xa5a5;
    EXPECT_EQ(efi_config_array_get(page, r.array_out ? &array : nullptr, r.count_out ? &count : nullptr), -22)
        << r.what;
    EXPECT_EQ(array, 0x5a5au) << r.what;
    EXPECT_EQ(count, 0xa5a5u) << r.what;
  }
}

TYPED_TEST(EfiTablesLayout, LookupReturnsTheFirstEntryWhoseWholeGuidMatches) {
  // Bit 31 set: a 32-bit VendorTable is zero-extended.
  this->use_entries({{guid_a_bytes, 0x1000}, {guid_b_bytes, 0x80002000}, {guid_b_bytes, 0x3000}});
  std::uint64_t array = 0;
  std::uint32_t count = 0;
  ASSERT_EQ(efi_config_array_get(this->page, &array, &count), 0);
  struct row {
    const char* what;
    efi_guid_halves guid;
    std::uint64_t found;
  };
  // Rows mixing the halves of two known GUIDs prove that both halves must match within the same
  // entry. With guid_b present twice, the earlier entry wins, so the answer is 0x80002000 and not
  // 0x3000.
  const row rows[] = {
      {"first entry", guid_a, 0x1000},
      {"first of two equal GUIDs", guid_b, 0x80002000},
      {"first half alone matches", {guid_a.first, guid_b.second}, 0},
      {"second half alone matches", {guid_b.first, guid_a.second}, 0},
      {"halves swapped", {guid_a.second, guid_a.first}, 0},
      {"unknown GUID", {1, 2}, 0},
  };
  for (const row& r : rows)
    EXPECT_EQ(efi_config_table_lookup(this->page, array, count, r.guid.first, r.guid.second), r.found) << r.what;
}

// With a count of 1 the search stops before the entry for guid_b, although it is there in memory;
// a count of 2 finds it.
TYPED_TEST(EfiTablesLayout, LookupReadsOnlyCountEntries) {
  auto* array = this->use_entries({{guid_a_bytes, 0x1000}, {guid_b_bytes, 0x2000}});
  EXPECT_EQ(efi_config_table_lookup(this->page, address_of(array), 1, guid_b.first, guid_b.second), 0u);
  EXPECT_EQ(efi_config_table_lookup(this->page, address_of(array), 2, guid_b.first, guid_b.second), 0x2000u);
}

// The search ends at the first match even if its pointer is 0 and doesn't go on to 0x4000. Callers
// can't tell this result from a missing GUID.
TYPED_TEST(EfiTablesLayout, AMatchWithVendorTableZeroLooksLikeNoMatch) {
  auto* array = this->use_entries({{guid_a_bytes, 0}, {guid_a_bytes, 0x4000}});
  EXPECT_EQ(efi_config_table_lookup(this->page, address_of(array), 2, guid_a.first, guid_a.second), 0u);
}

TYPED_TEST(EfiTablesLayout, LookupWithoutEntriesOrWithoutUefiTagReadsNoArray) {
  // An address no test owns: reading it would fault.
  constexpr std::uint64_t nowhere = 0x10;
  // A count of 0 must return before the array address is used. Below, the same holds for an
  // unknown tag, even with a count of 5, since the entry width isn't known then.
  EXPECT_EQ(efi_config_table_lookup(this->page, nowhere, 0, guid_a.first, guid_a.second), 0u);
  boot_param_page page = this->page;
  set_tag(page, "EFI!");
  EXPECT_EQ(efi_config_table_lookup(page, nowhere, 5, guid_a.first, guid_a.second), 0u);
}

// The 64-bit layout's UINTN entry count: only its low 32 bits count.
TEST(EfiTables, OnlyTheLow32BitsOfA64BitEntryCountCount) {
  low_arena arena;
  boot_param_page page{};
  set_tag(page, "EL64");
  auto* systab = arena.make<efi_systab_view64>();
  set_systab(page, address_of(systab));
  systab->ConfigurationTable = 0x7f000;
  // Cut to 32 bits, 0x100000003 becomes 3. The array address is merely passed on, so it needs no
  // memory behind it.
  systab->NumberOfTableEntries = 0x100000003;
  std::uint64_t array = 0;
  std::uint32_t count = 0;
  ASSERT_EQ(efi_config_array_get(page, &array, &count), 0);
  EXPECT_EQ(array, 0x7f000u);
  EXPECT_EQ(count, 3u);
}

// The chain of extra boot data: which array efi_config_array_get takes.
class EfiTablesChain : public testing::Test {
 protected:
  // A plain number that is compared and not read through, as these tests fetch the array address
  // without searching the array.
  static constexpr std::uint64_t systab_array = 0x7f000;
  static constexpr std::uint32_t systab_count = 7;

  // Both system tables hold the same array and count, so a test can change the tag and the address
  // and still expect the same answer. The page names the 64-bit one at first.
  void SetUp() override {
    set_tag(page, "EL64");
    systab = arena.make<efi_systab_view64>();
    systab->ConfigurationTable = systab_array;
    systab->NumberOfTableEntries = systab_count;
    set_systab(page, address_of(systab));
    systab32 = arena.make<efi_systab_view32>();
    systab32->ConfigurationTable = static_cast<std::uint32_t>(systab_array);
    systab32->NumberOfTableEntries = systab_count;
  }

  struct node_shape {
    chain_type type;
    std::uint32_t length;       // of the data
    std::uint64_t array_value;  // written at data + 0x10 when the data holds it
  };
  // Nodes of exactly their size (ASan catches a read past one), linked in
  // order; cycle_to >= 0 links the last node back to that one.
  void build_chain(const std::vector<node_shape>& shapes, int cycle_to = -1) {
    nodes.clear();
    for (const node_shape& s : shapes) {
      // A node is a 16-byte header plus its data, rounded up to whole 64-bit words, which also
      // gives the alignment the header needs. For 20 bytes of data: (16 + 20 + 7) / 8 = 5 words.
      nodes.push_back(std::make_unique<std::uint64_t[]>((16 + s.length + 7) / 8));
      auto* node = reinterpret_cast<param_chain_node*>(nodes.back().get());
      node->next = 0;
      node->type = static_cast<std::uint32_t>(s.type);
      node->length = s.length;
      // The filler is nonzero, so a field taken from a node that is too short yields a strange
      // address instead of passing for the system table's array.
      std::memset(node->data, 0xee, s.length);
      // The field takes the 8 bytes from 0x10 on, so the data must be at least 0x18 long to hold
      // it.
      if (s.length >= 0x18) std::memcpy(node->data + 0x10, &s.array_value, 8);
    }
    // Written as i + 1 < size so that an empty chain does no work; size() - 1 would wrap around.
    // Linking waits until all nodes exist.
    for (std::size_t i = 0; i + 1 < nodes.size(); ++i) node(i)->next = address_of(node(i + 1));
    if (cycle_to >= 0) node(nodes.size() - 1)->next = address_of(node(static_cast<std::size_t>(cycle_to)));
    // A head of 0 means that there is no chain.
    page.header.param_chain_head = nodes.empty() ? 0 : address_of(node(0));
  }
  param_chain_node* node(std::size_t i) { return reinterpret_cast<param_chain_node*>(nodes[i].get()); }

  low_arena arena;
  boot_param_page page{};
  efi_systab_view64* systab = nullptr;
  efi_systab_view32* systab32 = nullptr;
  std::vector<std::unique_ptr<std::uint64_t[]>> nodes;
};

TEST_F(EfiTablesChain, TheFirstEfiDataNodeWithAnArraySuppliesItAndTheSystemTableTheCount) {
  constexpr auto e820 = chain_type::chain_e820_extension;
  constexpr auto efi = chain_type::chain_efi_data;
  struct row {
    const char* what;
    std::vector<node_shape> chain;
    int cycle_to;
    std::uint64_t array;
  };
  // The array comes from the first EFI data node long enough for the field, and that node settles
  // it: if it holds 0, the system table's array is used and later nodes are ignored. A length of
  // 0x17 is one byte short and the node is skipped. A cycle without such a node must still end and
  // fall back to the system table.
  const row rows[] = {
      {"no chain", {}, -1, systab_array},
      {"E820 node, then an EFI data node", {{e820, 20, 0}, {efi, 0x18, 0x9a000}}, -1, 0x9a000},
      {"EFI data node longer than the field", {{efi, 0x40, 0x9b000}}, -1, 0x9b000},
      {"first EFI data node holds 0: the second is not looked at",
       {{efi, 0x18, 0}, {efi, 0x18, 0x9c000}}, -1, systab_array},
      {"EFI data node too short for the field alone", {{efi, 0x17, 0}}, -1, systab_array},
      {"a too short node is passed over", {{efi, 0x10, 0}, {efi, 0x18, 0x9d000}}, -1, 0x9d000},
      {"no EFI data node", {{e820, 20, 0}, {chain_type::chain_cc_blob, 4, 0}}, -1, systab_array},
      {"a cycle without EFI data node ends at the walk's bound", {{e820, 20, 0}, {e820, 40, 0}}, 0, systab_array},
      {"a cycle after the EFI data node", {{e820, 20, 0}, {efi, 0x18, 0x9e000}}, 0, 0x9e000},
  };
  for (const row& r : rows) {
    // Replaces the previous row's nodes and sets the chain head again, so no row sees an earlier
    // chain.
    build_chain(r.chain, r.cycle_to);
    std::uint64_t array = 0;
    std::uint32_t count = 0;
    ASSERT_EQ(efi_config_array_get(page, &array, &count), 0) << r.what;
    EXPECT_EQ(array, r.array) << r.what;
    // The count comes from the system table even where the chain supplied the array.
    EXPECT_EQ(count, systab_count) << r.what;
  }
}

// The chain holds a usable array, but with the 32-bit tag the answer must be the one in the 32-bit
// system table.
TEST_F(EfiTablesChain, ThirtyTwoBitFirmwareIgnoresTheChain) {
  build_chain({{chain_type::chain_efi_data, 0x18, 0x9a000}});
  set_tag(page, "EL32");
  set_systab(page, address_of(systab32));
  std::uint64_t array = 0;
  std::uint32_t count = 0;
  ASSERT_EQ(efi_config_array_get(page, &array, &count), 0);
  EXPECT_EQ(array, systab_array);
  EXPECT_EQ(count, systab_count);
}

// The count can only come from the system table, so an array in the chain isn't enough, and both
// outputs keep their values.
TEST_F(EfiTablesChain, NoSystemTableRefusesEvenWithAnArrayInTheChain) {
  build_chain({{chain_type::chain_efi_data, 0x18, 0x9a000}});
  set_systab(page, 0);
  std::uint64_t array = 1;
  std::uint32_t count = 2;
  EXPECT_EQ(efi_config_array_get(page, &array, &count), -22);
  EXPECT_EQ(array, 1u);
  EXPECT_EQ(count, 2u);
}

}  // namespace
