// The boot heap: one table of allocation and release sequences, each step
// checked for its result, the cursor and the live count.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "boot/unpack/boot_heap.h"

namespace {

// One call together with the heap state it must leave behind.
struct heap_step {
  enum { alloc, release } op;
  std::int32_t size;                    // alloc only
  std::optional<std::ptrdiff_t> block;  // alloc: offset from the base, nullopt = refused
  std::ptrdiff_t cursor;                // from the base, after the step
  std::int32_t live;
};

heap_step alloc(std::int32_t size, std::optional<std::ptrdiff_t> block, std::ptrdiff_t cursor, std::int32_t live) {
  return {heap_step::alloc, size, block, cursor, live};
}
// A release has no block to compare, so size and block are only placeholders here.
heap_step release(std::ptrdiff_t cursor, std::int32_t live) { return {heap_step::release, 0, {}, cursor, live}; }

struct heap_case {
  std::string name;
  std::vector<heap_step> steps;
  std::ptrdiff_t base_offset = 0;  // base inside heap_arena
  bool no_end = false;             // boot_heap_end 0: no end test
};

// GoogleTest finds this by its name and prints the case name instead of the raw bytes.
void PrintTo(const heap_case& c, std::ostream* os) { *os << c.name; }

constexpr std::ptrdiff_t size = heap_arena_size;
constexpr std::optional<std::ptrdiff_t> refused;

// A refused block still moves the cursor: 0x10000 asked at 0x20000 leaves it at 0x30000 until the
// live count falls to 0. A negative size moves nothing. Starts are rounded by address, not by
// offset: with the base at 3 the first block starts at address 8 of the arena, offset 5, and ends
// at offset 9; the next starts at 16, offset 13.
const heap_case heap_cases[] = {
    {"workspace_first_lands_at_base", {alloc(0x176c8, 0, 0x176c8, 1)}},
    {"block_ending_at_the_end_is_refused_and_the_heap_stays_full",
     {alloc(size, refused, size, 0), alloc(8, refused, size + 8, 0),
      // Nothing was live: a release drives the count negative and rewinds nothing.
      release(size + 8, -1), alloc(8, refused, size + 16, -1)}},
    {"block_ending_one_byte_short_of_the_end_is_given", {alloc(size - 1, 0, size - 1, 1)}},
    {"sizes_round_the_next_start_up_to_8",
     {alloc(0, 0, 0, 1), alloc(5, 0, 5, 2), alloc(8, 8, 16, 3), alloc(1, 16, 17, 4)}},
    {"only_the_last_release_rewinds",
     {alloc(16, 0, 16, 1), alloc(16, 16, 32, 2), release(32, 1), release(0, 0), alloc(4, 0, 4, 1)}},
    {"negative_size_changes_nothing", {alloc(8, 0, 8, 1), alloc(-1, refused, 8, 1), alloc(8, 8, 16, 2)}},
    {"refusal_while_live_recovers_when_all_are_released",
     {alloc(0x20000, 0, 0x20000, 1), alloc(0x10000, refused, 0x30000, 1), release(0, 0),
      alloc(0x10000, 0, 0x10000, 1)}},
    {"unaligned_base_starts_at_the_next_multiple_of_8", {alloc(4, 5, 9, 1), alloc(4, 13, 17, 2)}, 3},
    {"no_end_means_no_end_test", {alloc(2 * size, 0, 2 * size, 1)}, 0, true},
};

class boot_heap_cases : public testing::TestWithParam<heap_case> {};

TEST_P(boot_heap_cases, steps) {
  const heap_case& c = GetParam();
  std::uint8_t* base = heap_arena + c.base_offset;
  boot_heap_base = base;
  boot_heap_end = c.no_end ? nullptr : heap_arena + heap_arena_size;
  // With a null cursor the first allocation starts from the base.
  boot_heap_cursor = nullptr;
  boot_heap_live = 0;

  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const heap_step& s = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    if (s.op == heap_step::alloc) {
      void* block = boot_heap_alloc(s.size);
      if (s.block)
        EXPECT_EQ(block, static_cast<void*>(base + *s.block));
      else
        EXPECT_EQ(block, nullptr);
    } else {
      // The cases depend only on how many blocks are live, not on which one is given back, so null
      // will do.
      boot_heap_release(nullptr);
    }
    // Subtracts integers because the cursor may lie beyond the arena, where a pointer difference
    // is undefined.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(boot_heap_cursor) - reinterpret_cast<std::uintptr_t>(base),
              static_cast<std::uintptr_t>(s.cursor));
    EXPECT_EQ(boot_heap_live, s.live);
  }
  // Leaves no pointer into the arena behind for tests that run later.
  boot_heap_base = boot_heap_end = boot_heap_cursor = nullptr;
  boot_heap_live = 0;
}

// GoogleTest needs these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(boot_heap, boot_heap_cases, testing::ValuesIn(heap_cases),
                         [](const testing::TestParamInfo<heap_case>& info) { return info.param.name; });

}  // namespace
