/*
 * Firmware entry points: the PE entry (64-bit firmware), the .compat entry
 * (32-bit firmware) and the two handover entries, 0x200 apart. Until the stub
 * exists each stops the processor cleanly.
 */
	.text
	.code64
	.globl pe_entry64
	.type pe_entry64, @function
pe_entry64:
	cli
1:	hlt
	jmp 1b
	.size pe_entry64, . - pe_entry64

	.code32
	.globl compat_pe_entry32
	.type compat_pe_entry32, @function
compat_pe_entry32:
	cli
1:	hlt
	jmp 1b
	.size compat_pe_entry32, . - compat_pe_entry32

	.section .text.handover, "ax"
	.code32
	.globl handover_entry32
	.type handover_entry32, @function
handover_entry32:
	cli
1:	hlt
	jmp 1b
	.size handover_entry32, . - handover_entry32

	.org handover_entry32 + 0x200
	.code64
	.globl handover_entry64
	.type handover_entry64, @function
handover_entry64:
	cli
1:	hlt
	jmp 1b
	.size handover_entry64, . - handover_entry64

/* The 32-bit entry continues here when a 32-bit firmware entry started the
 * image. Until mixed mode exists it stops. */
	.code64
	.globl mixed_mode_entry64
	.type mixed_mode_entry64, @function
mixed_mode_entry64:
	cli
1:	hlt
	jmp 1b
	.size mixed_mode_entry64, . - mixed_mode_entry64

/* Whether firmware calls are native (1) or go through the 32-bit gate (0).
 * Written before the self-copy, so it lives in initialised data. */
	.section .data.persistent, "aw"
	.globl firmware_is_64bit
	.type firmware_is_64bit, @object
firmware_is_64bit:
	.byte 1
	.size firmware_is_64bit, 1
