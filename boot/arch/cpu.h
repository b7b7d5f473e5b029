// The one seam for privileged operations. The image links the inline-assembly
// versions (x86_64.cpp); host tests link the fake CPU (tests/fakes/fake_cpu.cpp).
#pragma once

#include <cstdint>

namespace arch {

struct cpuid_regs {
  std::uint32_t eax, ebx, ecx, edx;
};

// The operand of LGDT/LIDT in 64-bit mode.
#pragma pack(push, 1)
struct descriptor_pointer {
  std::uint16_t limit;
  std::uint64_t base;
};
#pragma pack(pop)
static_assert(sizeof(descriptor_pointer) == 10);

// Results of FNINIT followed by FNSTSW and FNSTCW (both pre-set to 0xffff).
struct fpu_probe_words {
  std::uint16_t status;
  std::uint16_t control;
};

cpuid_regs cpuid(std::uint32_t leaf, std::uint32_t subleaf);

std::uint64_t read_msr(std::uint32_t msr);
void write_msr(std::uint32_t msr, std::uint64_t value);

std::uint64_t read_cr2();
std::uint64_t read_cr0();
void write_cr0(std::uint64_t value);
std::uint64_t read_cr3();
void write_cr3(std::uint64_t value);
std::uint64_t read_cr4();
void write_cr4(std::uint64_t value);

void load_gdt(const descriptor_pointer& pointer);
void load_idt(const descriptor_pointer& pointer);
descriptor_pointer store_idt();

// Calls a copy of the paging-level switch code (below 4 GiB, identity-mapped)
// with the address of the new top-level table; returns in 64-bit mode.
void call_paging_switch(const void* code, std::uint32_t top_table);

// CLI.
void disable_interrupts();

// Jumps (no return address) to the kernel's entry with RSI = the boot
// parameter page, on the current stack.
[[noreturn]] void enter_kernel(std::uint64_t entry, std::uint64_t boot_param_page);

std::uint64_t read_flags();
void write_flags(std::uint64_t value);

fpu_probe_words fpu_init_and_store();

std::uint8_t port_in8(std::uint16_t port);
void port_out8(std::uint16_t port, std::uint8_t value);
void port_out16(std::uint16_t port, std::uint16_t value);

std::uint64_t read_tsc();
// RDRAND of 64 bits; false when the processor reported no value.
bool read_random64(std::uint64_t* value);

void flush_cache_line(const void* address);
void memory_fence();
void pause();

// Interrupts off, HLT in an endless loop.
[[noreturn]] void halt_forever();
// HLT in an endless loop, interrupts left as they are.
[[noreturn]] void halt_loop();

}  // namespace arch
