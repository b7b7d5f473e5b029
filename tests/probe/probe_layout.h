/* Constants of the probe kernel shared by its assembly and C++ parts. */
#pragma once

/* Link addresses of the kernel's first byte. */
#define PROBE_PHYS_BASE 0x1000000
#define PROBE_VIRT_BASE 0xffffffff81000000

/* The fixed address that the PC-relative field of list B refers to. It is an
   absolute symbol, so it stays put when the kernel is displaced. Any address
   near zero keeps the field inside 32 bits. */
#define PROBE_FIXED_ANCHOR 0x1000

/* The value that the relocated pointers lead to. */
#define PROBE_MAGIC 0x50524f4245d1ce11

#define PROBE_STACK_SIZE 0x4000
