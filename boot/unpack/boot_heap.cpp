// The boot heap (see boot_heap.h), and the check that it holds what the
// unpacker takes from it for the carried kernel.
#include "boot/unpack/boot_heap.h"

#include "kernel_constants.h"
#include "zstd_constants.h"

// The unpacker holds the zstd workspace and then the copy of the program
// headers (56 bytes each) at once; a block may not end exactly at the heap end.
static_assert(zstd_workspace_size % 8 == 0);
static_assert(zstd_workspace_size + (kernel_phnum * 56 + 7) / 8 * 8 < heap_arena_size,
              "the boot heap is too small for the zstd workspace and the program headers");

alignas(64) std::uint8_t heap_arena[heap_arena_size];

std::uint8_t* boot_heap_base;
std::uint8_t* boot_heap_end;
std::uint8_t* boot_heap_cursor;
std::int32_t boot_heap_live;

void* boot_heap_alloc(std::int32_t size) {
  if (size < 0) return nullptr;
  std::uintptr_t from = reinterpret_cast<std::uintptr_t>(boot_heap_cursor ? boot_heap_cursor : boot_heap_base);
  std::uintptr_t start = (from + 7) & ~std::uintptr_t{7};
  std::uintptr_t next = start + static_cast<std::uint32_t>(size);
  boot_heap_cursor = reinterpret_cast<std::uint8_t*>(next);
  if (boot_heap_end && next >= reinterpret_cast<std::uintptr_t>(boot_heap_end)) return nullptr;
  ++boot_heap_live;
  return reinterpret_cast<void*>(start);
}

void boot_heap_release(void*) {
  if (--boot_heap_live == 0) boot_heap_cursor = boot_heap_base;
}
