// The image's one 64-bit interrupt descriptor table: its gate format, the
// table and its LIDT operand, the first stage (#VC for CPUID before the
// self-copy), the second stage (#PF, NMI, #VC in the relocated image), its
// removal before the kernel is entered, and the entry stubs behind the gates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "boot/arch/cpu.h"

struct saved_register_frame;

#pragma pack(push, 1)
// An x86-64 IDT gate (16 bytes).
struct gate_descriptor64 {
  std::uint16_t target_low;       // target bits 0-15
  std::uint16_t selector;         // code segment
  std::uint8_t stack_index;       // interrupt stack table index, 0 = no stack switch
  std::uint8_t type_attributes;   // present, privilege level, gate type
  std::uint16_t target_middle;    // target bits 16-31
  std::uint32_t target_high;      // target bits 32-63
  std::uint32_t reserved;
};
#pragma pack(pop)

static_assert(sizeof(gate_descriptor64) == 16);
static_assert(offsetof(gate_descriptor64, selector) == 2);
static_assert(offsetof(gate_descriptor64, stack_index) == 4);
static_assert(offsetof(gate_descriptor64, type_attributes) == 5);
static_assert(offsetof(gate_descriptor64, target_middle) == 6);
static_assert(offsetof(gate_descriptor64, target_high) == 8);
static_assert(offsetof(gate_descriptor64, reserved) == 12);

inline constexpr std::size_t boot_gate_count = 32;               // vectors 0-31
inline constexpr std::uint16_t boot_gate_table_limit = boot_gate_count * sizeof(gate_descriptor64) - 1;
inline constexpr std::uint16_t boot_gate_selector = 0x10;        // 64-bit code of entry_gdt
inline constexpr std::uint8_t boot_gate_type = 0x8f;             // present, DPL 0, 64-bit trap gate

inline constexpr unsigned vector_nmi = 2;
inline constexpr unsigned vector_page_fault = 14;
inline constexpr unsigned vector_vmm_communication = 29;         // #VC

extern "C" {
// Initialised data: they move with the image's self-copy.
extern gate_descriptor64 boot_gate_table[boot_gate_count];
extern arch::descriptor_pointer boot_gate_table_desc;
// NMIs seen since relocated_entry cleared the zero-initialised data.
extern std::int32_t stray_nmi_counter;

// The NMI handler behind nmi_entry_stub: counts, nothing else.
void count_stray_nmi(saved_register_frame* frame, std::uint64_t error_code);

// Gate targets (boot/paging/exception_stubs.S). They are never called as
// functions; their addresses go into the gates. Each pushes the registers
// into a saved_register_frame and calls its handler with (frame, error code).
void page_fault_entry_stub();       // -> handle_boot_page_fault
void nmi_entry_stub();              // -> count_stray_nmi (error code 0)
void vc_first_stage_entry_stub();   // -> vc_cpuid_without_ghcb
void vc_second_stage_entry_stub();  // -> vc_handle_with_ghcb
}

// Called by the entry code (image_entry64 and relocated_entry).
extern "C" {
// Before the self-copy: gate 29 only, then LIDT.
void install_first_stage_idt();
// In the relocated image: gates 14, 2 and 29 (29 with target 0 unless the
// guest runs SEV-ES), then LIDT.
void install_second_stage_idt();
}
// Retires the GHCB (while page faults are still handled), then loads an empty
// IDTR (limit 0, base 0).
void drop_boot_idt();

#if defined(BOOT_HOST)
// What drop_boot_idt calls to retire the GHCB; ghcb_retire unless a test
// puts an observer in its place.
extern void (*drop_boot_idt_retire)();
#endif
