// Page attributes and boot page faults over the boot identity tables: the
// flag change of one 4 KiB page (splitting its 2 MiB mapping the first time),
// its three wrappers for the GHCB page, and the page-fault handler that maps
// memory on first touch and reports every other fault.
#pragma once

#include <cstdint>

struct saved_register_frame;

// Sets and then clears flag bits in the entry of the 4 KiB page that holds
// address. A change of the memory-encryption bit flushes the page from the
// caches and, under SEV-SNP, changes the page's state. 0, or -12 when no table
// page is left for the split (nothing changed then).
int change_page_flags(std::uint64_t address, std::uint64_t set, std::uint64_t clear);

int mark_page_unencrypted(std::uint64_t address);  // clears the encryption bit
int mark_page_encrypted(std::uint64_t address);    // sets the encryption bit
int mark_page_not_present(std::uint64_t address);  // clears the present bit

// The #PF handler behind the entry stub. A fault on memory that is not mapped
// yet maps the 2 MiB around CR2 and returns; a protection, user-mode or
// reserved-bit fault, or any fault on the GHCB page, is reported and halts.
extern "C" void handle_boot_page_fault(saved_register_frame* frame, std::uint64_t error_code);

// Prints the text, the error code, the faulting address and the instruction's
// offset from _head on the early console, then halts.
[[noreturn]] void report_page_fault(const char* text, std::uint64_t error_code, std::uint64_t address,
                                    std::uint64_t rip);
