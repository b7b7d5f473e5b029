/* Link layout of the test loader: one small 32-bit image at 8 MiB. QEMU puts
   the modules right behind it; [1 MiB, 8 MiB) stays free for a protected-mode
   image at a low run base (base=0x100000), the area from 16 MiB up for the
   kernel or the image's working area. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(loader_entry)

SECTIONS {
  . = 0x800000;
  loader_start = .;
  .text : {
    *(.multiboot)
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss : {
    *(.bss .bss.*)
    *(COMMON)
  }
  . = ALIGN(4096);
  loader_end = .;
  /DISCARD/ : {
    *(.eh_frame*)
    *(.note.*)
    *(.comment)
  }
}
