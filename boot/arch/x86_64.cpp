// The image's privileged operations: one inline-assembly routine each.
#include "boot/arch/cpu.h"

namespace arch {

// ECX is loaded even for leaves without subleaves, so the result never depends on what the
// register held before.
cpuid_regs cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
  cpuid_regs r;
  asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
  return r;
}

// RDMSR splits the value over EDX:EAX: halves 0x1 and 0x2 give 0x100000002. An MSR the processor
// lacks raises #GP, so support must be established first.
std::uint64_t read_msr(std::uint32_t msr) {
  std::uint32_t lo, hi;
  asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
  return (std::uint64_t{hi} << 32) | lo;
}

void write_msr(std::uint32_t msr, std::uint64_t value) {
  asm volatile("wrmsr" ::"c"(msr), "a"(static_cast<std::uint32_t>(value)),
               "d"(static_cast<std::uint32_t>(value >> 32))
               : "memory");
}

std::uint64_t read_cr2() { std::uint64_t v; asm volatile("mov %%cr2, %0" : "=r"(v)); return v; }
std::uint64_t read_cr0() { std::uint64_t v; asm volatile("mov %%cr0, %0" : "=r"(v)); return v; }
void write_cr0(std::uint64_t v) { asm volatile("mov %0, %%cr0" ::"r"(v) : "memory"); }
std::uint64_t read_cr3() { std::uint64_t v; asm volatile("mov %%cr3, %0" : "=r"(v)); return v; }
// Loading CR3 switches address translation at once; the memory clobber keeps the compiler from
// moving page-table stores past it.
void write_cr3(std::uint64_t v) { asm volatile("mov %0, %%cr3" ::"r"(v) : "memory"); }
std::uint64_t read_cr4() { std::uint64_t v; asm volatile("mov %%cr4, %0" : "=r"(v)); return v; }
void write_cr4(std::uint64_t v) { asm volatile("mov %0, %%cr4" ::"r"(v) : "memory"); }

// LGDT leaves the segment registers with their cached descriptors; new ones take effect only when
// a selector is reloaded.
void load_gdt(const descriptor_pointer& pointer) { asm volatile("lgdt %0" ::"m"(pointer) : "memory"); }
void load_idt(const descriptor_pointer& pointer) { asm volatile("lidt %0" ::"m"(pointer) : "memory"); }
descriptor_pointer store_idt() {
  descriptor_pointer p;
  asm volatile("sidt %0" : "=m"(p));
  return p;
}

// An ordinary C++ call, so the copied code must return normally and preserve the callee-saved
// registers; top_table arrives zero-extended to 64 bits.
void call_paging_switch(const void* code, std::uint32_t top_table) {
  reinterpret_cast<void (*)(std::uint64_t)>(const_cast<void*>(code))(top_table);
}

void disable_interrupts() { asm volatile("cli" ::: "memory"); }

// The memory clobber makes the compiler finish pending stores, such as those to the parameter
// page, before the jump.
void enter_kernel(std::uint64_t entry, std::uint64_t boot_param_page) {
  asm volatile("jmp *%0" ::"r"(entry), "S"(boot_param_page) : "memory");
  __builtin_unreachable();
}

std::uint64_t read_flags() {
  std::uint64_t v;
  asm volatile("pushfq; popq %0" : "=r"(v));
  return v;
}
void write_flags(std::uint64_t v) { asm volatile("pushq %0; popfq" ::"r"(v) : "memory", "cc"); }

// The "+m" operands keep the 0xffff presets alive: without an FPU nothing is stored and they come
// back unchanged, while a working one gives status 0.
fpu_probe_words fpu_init_and_store() {
  fpu_probe_words w{0xffff, 0xffff};
  asm volatile("fninit; fnstsw %0; fnstcw %1" : "+m"(w.status), "+m"(w.control));
  return w;
}

std::uint8_t port_in8(std::uint16_t port) {
  std::uint8_t v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
void port_out8(std::uint16_t port, std::uint8_t value) { asm volatile("outb %0, %1" ::"a"(value), "Nd"(port)); }
void port_out16(std::uint16_t port, std::uint16_t value) { asm volatile("outw %0, %1" ::"a"(value), "Nd"(port)); }

std::uint64_t read_tsc() {
  std::uint32_t lo, hi;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return (std::uint64_t{hi} << 32) | lo;
}

// RDRAND reports success in the carry flag, which "=@ccc" reads; *value is written even on failure
// and must then be ignored.
bool read_random64(std::uint64_t* value) {
  bool ok;
  asm volatile("rdrand %0" : "=r"(*value), "=@ccc"(ok));
  return ok;
}

void flush_cache_line(const void* address) { asm volatile("clflush (%0)" ::"r"(address) : "memory"); }
void memory_fence() { asm volatile("mfence" ::: "memory"); }
void pause() { asm volatile("pause"); }

// An NMI can end HLT even with interrupts off, hence the loop.
void halt_forever() {
  for (;;) asm volatile("cli; hlt");
}

void halt_loop() {
  for (;;) asm volatile("hlt");
}

}  // namespace arch
