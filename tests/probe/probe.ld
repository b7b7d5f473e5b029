/* Link layout of the probe kernel: linked at virtual 0xffffffff81000000,
   physical 0x1000000; code and read-only data in one PT_LOAD, data and bss in
   a second, each 2 MiB aligned. e_entry is the physical entry address. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(probe_entry_phys)

PHDRS {
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
}

SECTIONS {
  . = 0xffffffff81000000;
  .text : AT(ADDR(.text) - 0xffffffff80000000) {
    probe_image_start = .;
    *(.text.entry)
    *(.text .text.*)
  } :text
  .rodata : AT(ADDR(.rodata) - 0xffffffff80000000) {
    *(.rodata .rodata.*)
  } :text

  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - 0xffffffff80000000) {
    *(.data .data.*)
  } :data
  .bss : AT(ADDR(.bss) - 0xffffffff80000000) {
    probe_bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    probe_bss_end = .;
    probe_image_end = .;
  } :data

  probe_entry_phys = ABSOLUTE(probe_entry - 0xffffffff80000000);

  /DISCARD/ : {
    *(.eh_frame*)
    *(.note.*)
    *(.comment)
  }
}
