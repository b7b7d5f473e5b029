// The boot heap: the protected-mode image's one allocator, a bump allocator
// over heap_arena. Allocations are short-lived and nested in time; the heap is
// free again when the last live block is released.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t heap_arena_size = 0x30000;

// The heap's memory, in zero-initialised data.
alignas(64) extern std::uint8_t heap_arena[heap_arena_size];

// Start and (exclusive) end of the heap, set before the first allocation;
// an end of 0 means no end test.
extern std::uint8_t* boot_heap_base;
extern std::uint8_t* boot_heap_end;
// Next free byte; 0 before the first allocation.
extern std::uint8_t* boot_heap_cursor;
// Blocks not yet released.
extern std::int32_t boot_heap_live;

// An 8-byte aligned block of size bytes (not zeroed), or null when the size is
// negative or the block would reach the end of the heap. A refused request
// leaves the cursor past the end until every live block is released.
void* boot_heap_alloc(std::int32_t size);

// Ends one allocation; the last one frees the whole heap. The pointer is not
// looked at.
void boot_heap_release(void* block);
