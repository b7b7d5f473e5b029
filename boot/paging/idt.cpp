// The boot IDT: gate writing, the two installation stages, the removal before
// the kernel starts, and the stray-NMI count. Gate targets are taken at run
// time: the image carries no relocations, so no address sits in an initialiser.
#include "boot/paging/idt.h"

#include "boot/coco/sev.h"
#include "boot/image/sections.h"

#if defined(BOOT_HOST)
#include <stdexcept>
#endif

extern "C" {
BOOT_PERSISTENT gate_descriptor64 boot_gate_table[boot_gate_count];
BOOT_PERSISTENT arch::descriptor_pointer boot_gate_table_desc = {boot_gate_table_limit, 0};
std::int32_t stray_nmi_counter;
}

#if defined(BOOT_HOST)
// The host build has no entry stubs: distinct stand-ins give the gates
// addresses that tests can compare.
extern "C" {
void page_fault_entry_stub() { throw std::logic_error("page_fault_entry_stub is a gate target"); }
void nmi_entry_stub() { throw std::logic_error("nmi_entry_stub is a gate target"); }
void vc_first_stage_entry_stub() { throw std::logic_error("vc_first_stage_entry_stub is a gate target"); }
void vc_second_stage_entry_stub() { throw std::logic_error("vc_second_stage_entry_stub is a gate target"); }
}
void (*drop_boot_idt_retire)() = ghcb_retire;
#else
namespace {
constexpr void (*drop_boot_idt_retire)() = ghcb_retire;
}
#endif

namespace {

constexpr std::uint64_t sev_status_es_enabled = 1u << 1;

std::uint64_t address_of(void (*stub)()) { return reinterpret_cast<std::uint64_t>(stub); }

// The gate is built in full, reserved bytes zero, and stored as one record.
void write_gate(unsigned vector, std::uint64_t handler) {
  gate_descriptor64 gate{};
  gate.target_low = static_cast<std::uint16_t>(handler);
  gate.selector = boot_gate_selector;
  gate.stack_index = 0;
  gate.type_attributes = boot_gate_type;
  gate.target_middle = static_cast<std::uint16_t>(handler >> 16);
  gate.target_high = static_cast<std::uint32_t>(handler >> 32);
  boot_gate_table[vector] = gate;
}

void point_descriptor_at_table() {
  boot_gate_table_desc.base = reinterpret_cast<std::uint64_t>(&boot_gate_table[0]);
}

}  // namespace

void install_first_stage_idt() {
  point_descriptor_at_table();
  write_gate(vector_vmm_communication, address_of(vc_first_stage_entry_stub));
  arch::load_idt(boot_gate_table_desc);
}

void install_second_stage_idt() {
  // The table has moved with the image; so have the stubs.
  point_descriptor_at_table();
  write_gate(vector_page_fault, address_of(page_fault_entry_stub));
  write_gate(vector_nmi, address_of(nmi_entry_stub));
  // Without SEV-ES no #VC is ever raised; target 0 removes the stale
  // first-stage address that the copy carried along.
  write_gate(vector_vmm_communication,
             (sev_status_cache & sev_status_es_enabled) ? address_of(vc_second_stage_entry_stub) : 0);
  arch::load_idt(boot_gate_table_desc);
}

void drop_boot_idt() {
  // The GHCB goes first: retiring it changes page attributes, which may fault.
  drop_boot_idt_retire();
  boot_gate_table_desc.limit = 0;
  boot_gate_table_desc.base = 0;
  arch::load_idt(boot_gate_table_desc);
}

extern "C" void count_stray_nmi(saved_register_frame*, std::uint64_t) { ++stray_nmi_counter; }
