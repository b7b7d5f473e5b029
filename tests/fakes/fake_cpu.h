// The processor of host tests: the boot code's privileged operations act on
// this state. Callbacks let a test model side effects; reset between tests.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "boot/arch/cpu.h"

namespace fake {

// Thrown where the processor would halt for good.
struct halted : std::exception {
  const char* what() const noexcept override { return "processor halted"; }
};

// Thrown where the boot code jumps into the kernel.
struct kernel_entered : std::exception {
  std::uint64_t entry, boot_param_page;
  kernel_entered(std::uint64_t e, std::uint64_t p) : entry(e), boot_param_page(p) {}
  const char* what() const noexcept override { return "kernel entered"; }
};

struct cpu_state {
  // CPUID: exact (leaf, subleaf) entries; a leaf stored with subleaf 0 also
  // answers other subleaves unless they have their own entry. Missing leaves
  // read as zeros. on_cpuid, when set, answers everything.
  std::map<std::pair<std::uint32_t, std::uint32_t>, arch::cpuid_regs> cpuid_leaves;
  std::function<arch::cpuid_regs(std::uint32_t, std::uint32_t)> on_cpuid;
  unsigned cpuid_calls = 0;

  std::map<std::uint32_t, std::uint64_t> msrs;
  std::function<void(std::uint32_t, std::uint64_t)> on_write_msr;  // after the store

  std::uint64_t cr0 = 0x11, cr2 = 0, cr3 = 0, cr4 = 0;
  unsigned cr3_writes = 0;
  std::function<void(std::uint64_t)> on_write_cr3;  // after the store

  arch::descriptor_pointer idt{0, 0};
  unsigned idt_loads = 0;
  arch::descriptor_pointer gdt{0, 0};
  unsigned gdt_loads = 0;

  // The paging-level switch: by default toggles CR4.LA57 and loads CR3 with
  // the table address, as the real code does; a test may replace it.
  std::function<void(const void* code, std::uint32_t top_table)> on_paging_switch;

  // RFLAGS (CLI clears bit 9); bits in flags_fixed keep their value on writes (e.g. 0x200000: no CPUID).
  std::uint64_t flags = 0x2;
  std::uint64_t flags_fixed = 0;

  arch::fpu_probe_words fpu{0, 0x37f};  // what FNSTSW/FNSTCW store after FNINIT
  unsigned fpu_inits = 0;

  // Port I/O; unset handlers read 0xff and drop writes.
  std::function<std::uint8_t(std::uint16_t)> on_in8;
  std::function<void(std::uint16_t, std::uint8_t)> on_out8;
  std::function<void(std::uint16_t, std::uint16_t)> on_out16;

  std::uint64_t tsc = 0, tsc_step = 1;
  std::deque<std::optional<std::uint64_t>> random_values;  // RDRAND results; empty = failure

  unsigned pauses = 0, fences = 0, flushes = 0, halts = 0;

  void set_cpuid(std::uint32_t leaf, arch::cpuid_regs r, std::uint32_t subleaf = 0) {
    cpuid_leaves[{leaf, subleaf}] = r;
  }
};

cpu_state& cpu();
void reset_cpu();

}  // namespace fake
