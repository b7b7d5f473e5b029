// The boot parameter page: cleaning a page copied wholesale from the file, the
// E820 count accessor and the bounded walk of the chain of extra boot data.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot/image/boot_param_page.h"

namespace {

struct byte_range {
  unsigned first, last;  // inclusive
};

// What a clean page drops, as the boot protocol's field list gives it.
const byte_range dropped[] = {
    {0x054, 0x057}, {0x070, 0x07f}, {0x0c0, 0x13b}, {0x140, 0x1bf}, {0x1eb, 0x1eb},
    {0x1ed, 0x1f0}, {0x26c, 0x28f}, {0xcd0, 0xcff}, {0xeec, 0xfff},
};

bool is_dropped(unsigned offset) {
  for (const auto& r : dropped)
    if (offset >= r.first && offset <= r.last) return true;
  return false;
}

// The lowest bit is always set, so a kept byte is never 0 and cannot be mistaken for a cleared
// one.
unsigned char pattern_byte(unsigned i) { return static_cast<unsigned char>(0x5a ^ (i * 13) ^ (i >> 8)) | 1; }

TEST(BootParamPage, CleaningKeepsThePreservedRangesAndZeroesEverythingElse) {
  boot_param_page page, scratch;
  auto* bytes = reinterpret_cast<unsigned char*>(&page);
  for (unsigned i = 0; i < sizeof page; ++i) bytes[i] = pattern_byte(i);
  // A marker other than 0 is what makes the call clean the page; with 0 it returns false.
  page.stale_copy_marker = 0xff;
  // Any byte that reaches the page from an uncleared scratch shows up as 0x77 where 0 is due.
  std::memset(&scratch, 0x77, sizeof scratch);

  ASSERT_TRUE(clean_stale_param_page(&page, &scratch));
  for (unsigned i = 0; i < sizeof page; ++i) {
    if (is_dropped(i))
      ASSERT_EQ(bytes[i], 0) << "offset 0x" << std::hex << i;
    else
      ASSERT_EQ(bytes[i], pattern_byte(i)) << "offset 0x" << std::hex << i;
  }
  // The marker is gone with the rest, so the page is never cleaned twice.
  EXPECT_EQ(+page.stale_copy_marker, 0);
  // The second call must report that it did nothing and leave every byte as it was.
  std::vector<unsigned char> before(bytes, bytes + sizeof page);
  EXPECT_FALSE(clean_stale_param_page(&page, &scratch));
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + sizeof page), before);
}

TEST(BootParamPage, CleaningSplitsTheHalvesOfTheAddresses) {
  boot_param_page page{}, scratch;
  page.stale_copy_marker = 0xff;
  page.header.cmdline_address = 0x9000;
  // Before cleaning, the two halves stand for 0x1200009000. The upper half is dropped and the
  // lower one kept, so 0x9000 remains.
  page.cmdline_address_high = 0x12;
  page.rsdp_location = 0xe0000;
  page.keyboard_flags = 3;
  page.edid_block[5] = 9;
  page.secure_boot_status = 3;
  page.cc_blob_location = 0xabc000;
  page.e820_count = 2;
  page.e820_records[1] = {0x100000, 0x7f00000, 1};

  ASSERT_TRUE(clean_stale_param_page(&page, &scratch));
  EXPECT_EQ(page_cmdline_address(page), 0x9000u);
  // Unary plus passes a copy of the field, as EXPECT_EQ binds references, and makes byte fields
  // print as numbers.
  EXPECT_EQ(+page.rsdp_location, 0u);
  EXPECT_EQ(+page.keyboard_flags, 0);
  EXPECT_EQ(+page.edid_block[5], 0);
  EXPECT_EQ(+page.secure_boot_status, 3);
  EXPECT_EQ(+page.cc_blob_location, 0xabc000u);
  EXPECT_EQ(+page.e820_count, 2);
  EXPECT_EQ(+page.e820_records[1].length, 0x7f00000u);
}

// rsdp_location is among the fields that cleaning clears, so its old value shows that the page was
// not touched.
TEST(BootParamPage, AFreshPageIsLeftAlone) {
  boot_param_page page, scratch;
  std::memset(&page, 0x33, sizeof page);
  page.stale_copy_marker = 0;
  EXPECT_FALSE(clean_stale_param_page(&page, &scratch));
  EXPECT_EQ(+page.rsdp_location, 0x3333333333333333u);
}

TEST(BootParamPage, E820CountIsCappedAtTheTableSize) {
  boot_param_page page{};
  // The count is one byte and can claim up to 255 records, while the accessor returns at most 128;
  // the values lie on both sides of that limit.
  for (unsigned count : {0u, 1u, 127u, 128u, 129u, 0xffu}) {
    page.e820_count = static_cast<std::uint8_t>(count);
    EXPECT_EQ(e820_valid_count(page), count < 128 ? count : 128u) << count;
  }
}

// Room for eight aligned nodes, zeroed so that each link starts out as the end of the chain. node
// gives access to a slot and address gives the value that links to it.
struct chain_buffer {
  alignas(8) unsigned char bytes[8][64]{};
  param_chain_node* node(unsigned i) { return reinterpret_cast<param_chain_node*>(bytes[i]); }
  std::uint64_t address(unsigned i) { return reinterpret_cast<std::uintptr_t>(bytes[i]); }
};

TEST(BootParamPage, ChainWalkVisitsNodesInOrder) {
  chain_buffer b;
  b.node(0)->type = 1;
  b.node(0)->next = b.address(1);
  b.node(1)->type = 7;
  b.node(1)->next = 0;
  std::vector<std::uint32_t> seen;
  EXPECT_EQ(param_chain_walk(b.address(0), [&](const param_chain_node* n) {
              seen.push_back(n->type);
              return true;
            }),
            chain_walk_result::complete);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 7}));

  // A callback that returns false stops the walk, so only the first of the two nodes is seen.
  seen.clear();
  param_chain_walk(b.address(0), [&](const param_chain_node* n) {
    seen.push_back(n->type);
    return false;
  });
  EXPECT_EQ(seen.size(), 1u);
  // A head of 0 is an empty chain and counts as a complete walk.
  EXPECT_EQ(param_chain_walk(0, [](const param_chain_node*) { return true; }), chain_walk_result::complete);
}

// Each node leads to the other, so only the bound can end the walk. The callback runs exactly
// param_chain_walk_bound times, and the result differs from that of a chain that ends by itself.
TEST(BootParamPage, ChainWalkEndsOnACycle) {
  chain_buffer b;
  b.node(0)->next = b.address(1);
  b.node(1)->next = b.address(0);
  unsigned visits = 0;
  EXPECT_EQ(param_chain_walk(b.address(0), [&](const param_chain_node*) {
              ++visits;
              return true;
            }),
            chain_walk_result::bound_reached);
  EXPECT_EQ(visits, param_chain_walk_bound);
}

}  // namespace
