// TDX guest detection. A TDX guest reports "IntelTDX    " in CPUID leaf 0x21;
// port I/O through the TDX module is not part of this image yet, so such a
// guest is stopped (silently: its ports cannot be reached without it).
#include "boot/coco/tdx.h"

#include "boot/arch/cpu.h"

void tdx_guest_probe() {
  if (arch::cpuid(0, 0).eax < 0x21) return;
  const arch::cpuid_regs r = arch::cpuid(0x21, 0);
  // "IntelTDX    " in EBX, EDX, ECX.
  if (r.ebx == 0x65746e49 && r.edx == 0x5844546c && r.ecx == 0x20202020) arch::halt_forever();
}
