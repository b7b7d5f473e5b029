/*
 * Firmware entry points in assembly: the .compat entry (32-bit firmware) and
 * the two handover entries, 0x200 apart, and the 32-bit firmware gate. The
 * PE entry itself (pe_entry64) is C++ with the Microsoft x64 convention.
 *
 * Mixed mode (32-bit firmware) is not part of this image yet: its entries
 * stop the processor cleanly and the gate is never reached, since
 * firmware_is_64bit stays 1.
 */
	.section .text.firmware_entries, "ax"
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
/*
 * handover_entry64 (image handle, system table, boot parameter page), called
 * in the System V convention by a loader on 64-bit firmware. Returns to the
 * loader only when the system table is not one (EFI_INVALID_PARAMETER).
 */
	.globl handover_entry64
	.type handover_entry64, @function
handover_entry64:
	pushq %rbp
	movq %rsp, %rbp
	andq $-16, %rsp			/* aligned before the call, whatever the loader left */
	cld
	call handover_body64
	leave
	ret
	.size handover_entry64, . - handover_entry64

	.section .text.firmware_entries, "ax"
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

/* firmware_call32: only 32-bit firmware calls through it. */
	.globl firmware_call32
	.type firmware_call32, @function
firmware_call32:
	cli
1:	hlt
	jmp 1b
	.size firmware_call32, . - firmware_call32

/* Whether firmware calls are native (1) or go through the 32-bit gate (0).
 * Written before the self-copy, so it lives in initialised data. */
	.section .data.persistent, "aw"
	.globl firmware_is_64bit
	.type firmware_is_64bit, @object
firmware_is_64bit:
	.byte 1
	.size firmware_is_64bit, 1
