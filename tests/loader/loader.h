// Declarations shared by the test loader's parts: its console on COM1, the
// memory routines, the hand-offs in entry.S and the link-layout symbols.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
// Link layout (loader.ld).
extern char loader_start[];
extern char loader_end[];

// Hand-offs (entry.S); neither returns. Each stores the time stamp counter,
// read right before its jump, at tsc_slot unless that is 0.
[[noreturn]] void enter_protected32(std::uint32_t entry, std::uint32_t page, std::uint32_t tsc_slot);
[[noreturn]] void enter_long64(std::uint32_t entry, std::uint32_t page, std::uint32_t cr3, std::uint32_t la57,
                               std::uint32_t tsc_slot);
[[noreturn]] void exit_qemu(std::uint32_t code);

void* memset(void* dest, int c, std::size_t n);
void* memmove(void* dest, const void* src, std::size_t n);
void* memcpy(void* dest, const void* src, std::size_t n);
}

// Console on COM1: every line the loader prints starts with "loader: ".
namespace console {
void init();
void put(const char* text);
void put_hex(std::uint64_t value);
void put_decimal(std::uint32_t value);
void line(const char* text);  // "loader: " text newline
[[noreturn]] void fatal(const char* text, const char* detail = nullptr);
}  // namespace console
