/* The filler of the large probe kernel (make_filler.py writes both files):
   kernel-like bytes at the end of its code and of its data, so that the
   image carries a payload of a kernel's size and compressibility. */
	.section .text.filler, "ax"
	.incbin "filler_text.bin"

	.section .data.filler, "aw"
	.incbin "filler_data.bin"

	.section .note.GNU-stack, "", @progbits
