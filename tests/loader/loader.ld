/* Link layout of the test loader: one 32-bit image at 1 MiB, small, so that
   QEMU puts the modules right behind it and the area from 16 MiB up stays
   free for the kernel or the image. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(loader_entry)

SECTIONS {
  . = 0x100000;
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
