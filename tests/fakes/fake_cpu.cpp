// The host implementation of boot/arch/cpu.h over fake::cpu_state.
#include "tests/fakes/fake_cpu.h"

namespace fake {
namespace {
// Stands in for the processor in host tests by keeping registers, counters and queued results in
// one shared object. The arch functions read and change it, and a test reaches the same object
// through cpu() to set inputs, install callbacks and check effects. Points of no return throw,
// which hands control back to the test.
cpu_state state;
}
cpu_state& cpu() { return state; }
// Also drops all callbacks and counters; references from cpu() stay valid because the object is
// assigned, not replaced.
void reset_cpu() { state = cpu_state{}; }
}  // namespace fake

namespace arch {
using fake::state;

cpuid_regs cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
  ++state.cpuid_calls;
  if (state.on_cpuid) return state.on_cpuid(leaf, subleaf);
  auto it = state.cpuid_leaves.find({leaf, subleaf});
  // With only {7, 0} stored, a query for {7, 1} gets that entry too.
  if (it == state.cpuid_leaves.end()) it = state.cpuid_leaves.find({leaf, 0});
  return it == state.cpuid_leaves.end() ? cpuid_regs{0, 0, 0, 0} : it->second;
}

std::uint64_t read_msr(std::uint32_t msr) {
  auto it = state.msrs.find(msr);
  return it == state.msrs.end() ? 0 : it->second;
}
void write_msr(std::uint32_t msr, std::uint64_t value) {
  state.msrs[msr] = value;
  if (state.on_write_msr) state.on_write_msr(msr, value);
}

std::uint64_t read_cr2() { return state.cr2; }
std::uint64_t read_cr0() { return state.cr0; }
void write_cr0(std::uint64_t v) { state.cr0 = v; }
std::uint64_t read_cr3() { return state.cr3; }
void write_cr3(std::uint64_t v) {
  state.cr3 = v;
  ++state.cr3_writes;
  if (state.on_write_cr3) state.on_write_cr3(v);
}
std::uint64_t read_cr4() { return state.cr4; }
void write_cr4(std::uint64_t v) { state.cr4 = v; }

void load_gdt(const descriptor_pointer& pointer) {
  state.gdt = pointer;
  ++state.gdt_loads;
}
void load_idt(const descriptor_pointer& pointer) {
  state.idt = pointer;
  ++state.idt_loads;
}
descriptor_pointer store_idt() { return state.idt; }

void call_paging_switch(const void* code, std::uint32_t top_table) {
  // A callback replaces the default entirely, so CR4 and CR3 change only if it changes them.
  if (state.on_paging_switch) {
    state.on_paging_switch(code, top_table);
    return;
  }
  state.cr4 ^= 1u << 12;
  // Stored directly, so cr3_writes and on_write_cr3 do not notice the switch.
  state.cr3 = top_table;
}

void disable_interrupts() { state.flags &= ~std::uint64_t{0x200}; }
void enter_kernel(std::uint64_t entry, std::uint64_t boot_param_page) {
  throw fake::kernel_entered{entry, boot_param_page};
}

std::uint64_t read_flags() { return state.flags; }
void write_flags(std::uint64_t v) {
  // With flags 0x2 and flags_fixed 0x200000, writing 0x200002 leaves 0x2: the fixed bit keeps its
  // old value.
  state.flags = (v & ~state.flags_fixed) | (state.flags & state.flags_fixed);
}

fpu_probe_words fpu_init_and_store() {
  ++state.fpu_inits;
  return state.fpu;
}

std::uint8_t port_in8(std::uint16_t port) { return state.on_in8 ? state.on_in8(port) : 0xff; }
void port_out8(std::uint16_t port, std::uint8_t value) {
  if (state.on_out8) state.on_out8(port, value);
}
void port_out16(std::uint16_t port, std::uint16_t value) {
  if (state.on_out16) state.on_out16(port, value);
}

std::uint64_t read_tsc() {
  std::uint64_t v = state.tsc;
  // Advancing on each read lets loops that wait for time to pass come to an end, unless a test
  // sets the step to 0.
  state.tsc += state.tsc_step;
  return v;
}

bool read_random64(std::uint64_t* value) {
  if (state.random_values.empty()) return false;
  auto v = state.random_values.front();
  state.random_values.pop_front();
  // A queued empty entry is used up and fails once; *value stays untouched on failure.
  if (!v) return false;
  *value = *v;
  return true;
}

void flush_cache_line(const void*) { ++state.flushes; }
void memory_fence() { ++state.fences; }
void pause() { ++state.pauses; }

void halt_forever() {
  ++state.halts;
  throw fake::halted{};
}
void halt_loop() {
  ++state.halts;
  throw fake::halted{};
}

}  // namespace arch
