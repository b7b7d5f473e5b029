/*
 * The protected-mode image begins here (_head). image_entry32 is entered by
 * 32-bit loaders at offset 0, image_entry64 by 64-bit loaders at offset 0x200.
 * Until the entry code exists they stop the processor cleanly.
 */
	.section .head.entry32, "ax"
	.code32
	.globl image_entry32
	.type image_entry32, @function
image_entry32:
	cli
1:	hlt
	jmp 1b
	.size image_entry32, . - image_entry32

	.section .head.entry64, "ax"
	.code64
	.globl image_entry64
	.type image_entry64, @function
image_entry64:
	cli
1:	hlt
	jmp 1b
	.size image_entry64, . - image_entry64
