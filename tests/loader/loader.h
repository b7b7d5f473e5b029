// Declarations shared by the test loader's parts: its console on COM1, the
// memory routines, the hand-offs in entry.S, the link-layout symbols and the
// fake UEFI hand-over.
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

struct boot_param_page;

// The fake UEFI hand-over (efi_handoff.cpp): EFI tables and memory map for the
// page's E820 table, bits 64 or 32; chain: also a type-4 chain node.
void build_efi_handoff(boot_param_page& page, unsigned bits, bool chain);
// The ACPI RSDP in the EBDA's first KiB or in 0xe0000-0xfffff; 0 when none.
std::uint32_t find_bios_rsdp();

// Console on COM1: every line the loader prints starts with "loader: ".
namespace console {
void init();
void put(const char* text);
void put_hex(std::uint64_t value);
void put_decimal(std::uint32_t value);
void line(const char* text);  // "loader: " text newline
[[noreturn]] void fatal(const char* text, const char* detail = nullptr);
}  // namespace console
