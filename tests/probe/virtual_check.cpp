// Kernel code of the probe (built with the kernel code model): it runs only
// through the probe's relocated virtual mapping and checks from there that
// absolute addresses, fixed up by the image's relocation lists, lead to the
// right bytes.
#include "tests/probe/probe.h"

namespace {

// An array read with a register index uses a 32-bit absolute address (list A).
const std::uint64_t pattern[4] = {probe_magic, ~probe_magic, probe_magic >> 1, probe_magic << 1};

}  // namespace

extern "C" std::uint32_t probe_virtual_check(std::uint64_t virtual_base, std::uint64_t size) {
  std::uint32_t failed = 0;
  std::uint64_t rip;
  asm volatile("leaq 0(%%rip), %0" : "=r"(rip));
  if (rip < virtual_base || rip - virtual_base >= size) failed |= virtual_check_rip;
  const auto self = reinterpret_cast<std::uint64_t>(&probe_virtual_check);
  if (self < virtual_base || self - virtual_base >= size) failed |= virtual_check_rip;
  // The 64-bit field of list C points at the magic.
  if (*reinterpret_cast<const std::uint64_t*>(probe_reloc_field_c) != probe_magic) failed |= virtual_check_magic;
  volatile unsigned index = 3;
  if (pattern[index] != (probe_magic << 1) || pattern[index - 3] != probe_magic) failed |= virtual_check_table;
  return failed;
}

extern "C" const virtual_check_fn probe_virtual_entry = probe_virtual_check;
