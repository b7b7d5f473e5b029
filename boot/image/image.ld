/*
 * Link of the protected-mode image. Address 0 is _head, file offset 0x5000 of
 * the image file; the image assembler puts the real-mode region and the PE
 * headers in front. The link is a static PIE: any absolute reference to the
 * image's own addresses would show up as a dynamic relocation, which the
 * checks at the end refuse.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(pe_entry64)

/* Room for initialised data in the file; its last 4 bytes hold the CRC. */
DATA_ROOM = 0x1200;
ENTRY_STACK_SIZE = 0x4000;
BOOT_TABLE_AREA_SIZE = 0x20000;

SECTIONS
{
	. = 0;
	_head = .;

	/* Entry code that runs before the self-copy: it must lie before the
	 * payload, which in-place decompression overwrites last. */
	.head.text : {
		KEEP(*(.head.entry32))
		. = 0x200;
		KEEP(*(.head.entry64))
		*(.head.text .head.text.*)
	} =0xcccccccc

	.payload : {
		KEEP(*(.payload))
	}

	/* Everything that runs after the self-copy. */
	.text : {
		_text_after_payload = .;
		KEEP(*(.text.handover))
		KEEP(*(.text.firmware_entries))
		*(.text .text.*)
	} =0xcccccccc

	.rodata : {
		KEEP(*(.rodata.image_info))
		*(.rodata .rodata.*)
	}

	. = ALIGN(0x1000);
	_data_start = .;
	.data : {
		KEEP(*(.data.persistent))
		*(.data .data.*)
		*(.data.rel.ro .data.rel.ro.*)
	}
	_data_end = .;
	. = MAX(., _data_start + DATA_ROOM - 4);
	.crc : {
		_crc_slot = .;
		LONG(0)
	}
	_file_end = .;

	/* Copied span: code, payload, read-only and initialised data. */
	. = ALIGN(0x1000);
	_copy_end = .;

	.bss (NOLOAD) : {
		_bss_start = .;
		entry_stack = .;
		. += ENTRY_STACK_SIZE;
		entry_stack_top = .;
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(8);
		_bss_end = .;
	}

	. = ALIGN(0x1000);
	.tables (NOLOAD) : {
		boot_table_area = .;
		. += BOOT_TABLE_AREA_SIZE;
		switch_top_page = .;
		. += 0x1000;
	}
	_image_end = .;

	/* Link metadata of the PIE, outside the image. */
	.dynamic : { *(.dynamic) }
	.dynsym : { *(.dynsym) }
	.dynstr : { *(.dynstr) }
	.hash : { *(.hash) }
	.gnu.hash : { *(.gnu.hash) }
	.rela.dyn : { *(.rela.*) }
	.got : { *(.got) }
	.got.plt : { *(.got.plt) }
	.plt : { *(.plt) *(.plt.*) }
	.interp : { *(.interp) }

	/DISCARD/ : {
		*(.eh_frame) *(.eh_frame_hdr) *(.note.*) *(.comment)
	}
}

/* The image runs at any address: no dynamic relocation, no GOT. */
ASSERT(SIZEOF(.rela.dyn) == 0, "image check: the image has a dynamic relocation (an absolute reference to its own address); reach it PC-relatively or fill it at run time")
ASSERT(SIZEOF(.got) == 0, "image check: the image has a GOT entry")
ASSERT(SIZEOF(.got.plt) == 0 || SIZEOF(.got.plt) == 0x18, "image check: the image has a GOT entry")
ASSERT(SIZEOF(.plt) == 0, "image check: the image has a PLT entry")

/* Fixed offsets of the boot protocol and the file layout. */
ASSERT(image_entry32 == 0, "image check: image_entry32 must be at offset 0")
ASSERT(image_entry64 == 0x200, "image check: image_entry64 must be at offset 0x200")
ASSERT(handover_entry64 == handover_entry32 + 0x200, "image check: handover_entry64 must be 0x200 after handover_entry32")
/* In-place decompression overwrites the head of the copy last: everything
 * that runs after the self-copy lies after the payload. */
ASSERT(ADDR(.text) >= ADDR(.payload) + SIZEOF(.payload), "image check: code that runs after the self-copy must lie after the payload")
ASSERT(DEFINED(relocated_entry) ? relocated_entry >= ADDR(.payload) + SIZEOF(.payload) : 1, "image check: relocated_entry must lie after the payload")
ASSERT(_data_start % 0x1000 == 0, "image check: initialised data must start on a page")

/* Initialised data must fit its room, leaving the CRC slot as the last 4 bytes of the file. */
ASSERT(_data_end <= _data_start + DATA_ROOM - 4, "image check: initialised data outgrows its room (DATA_ROOM in image.ld)")
ASSERT(_file_end == _data_start + DATA_ROOM, "image check: the CRC slot is not the end of the file")

/* Values written before the self-copy and read after it must be copied with it. */
ASSERT(DEFINED(firmware_is_64bit) ? (firmware_is_64bit >= _data_start && firmware_is_64bit < _data_end) : 1, "image check: firmware_is_64bit must be in initialised data")
ASSERT(DEFINED(sev_status_cache) ? (sev_status_cache >= _data_start && sev_status_cache < _data_end) : 1, "image check: sev_status_cache must be in initialised data")
ASSERT(DEFINED(c_bit_mask) ? (c_bit_mask >= _data_start && c_bit_mask < _data_end) : 1, "image check: c_bit_mask must be in initialised data")
ASSERT(DEFINED(paging_5level) ? (paging_5level >= _data_start && paging_5level < _data_end) : 1, "image check: paging_5level must be in initialised data")
ASSERT(DEFINED(top_level_shift) ? (top_level_shift >= _data_start && top_level_shift < _data_end) : 1, "image check: top_level_shift must be in initialised data")
ASSERT(DEFINED(pml4_entries_per_table) ? (pml4_entries_per_table >= _data_start && pml4_entries_per_table < _data_end) : 1, "image check: pml4_entries_per_table must be in initialised data")
ASSERT(DEFINED(trampoline_address) ? (trampoline_address >= _data_start && trampoline_address < _data_end) : 1, "image check: trampoline_address must be in initialised data")
ASSERT(DEFINED(boot_gate_table) ? (boot_gate_table >= _data_start && boot_gate_table < _data_end) : 1, "image check: boot_gate_table must be in initialised data")
ASSERT(DEFINED(boot_gate_table_desc) ? (boot_gate_table_desc >= _data_start && boot_gate_table_desc < _data_end) : 1, "image check: boot_gate_table_desc must be in initialised data")
ASSERT(DEFINED(port_io_hooks) ? (port_io_hooks >= _data_start && port_io_hooks < _data_end) : 1, "image check: port_io_hooks must be in initialised data")
ASSERT(DEFINED(format_error_buffer) ? (format_error_buffer >= _data_start && format_error_buffer < _data_end) : 1, "image check: format_error_buffer must be in initialised data")
