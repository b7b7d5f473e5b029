/*
 * The SEV routines of the 32-bit entry, in 32-bit protected mode with paging
 * off: the 32-bit IDT whose only gate is #VC (so that CPUID works in an SEV-ES
 * guest before long mode), the position of the memory-encryption bit, and the
 * check that the new page tables' encryption bit is honoured.
 * Position-independent: addresses come from call/pop and label differences.
 */
	.code32
	.text

/* set_idt_gate_32bit(handler, vector, table): one 32-bit interrupt gate. */
	.globl set_idt_gate_32bit
	.type set_idt_gate_32bit, @function
set_idt_gate_32bit:
	movl 4(%esp), %eax		/* handler */
	movl 8(%esp), %ecx		/* vector */
	movl 12(%esp), %edx		/* table */
	pushl %ebx
	movl %eax, %ebx
	andl $0xffff, %ebx
	orl $0x00080000, %ebx		/* selector 0x08 */
	movl %ebx, (%edx,%ecx,8)
	andl $0xffff0000, %eax
	orl $0x8e00, %eax		/* present, ring 0, 32-bit interrupt gate */
	movl %eax, 4(%edx,%ecx,8)
	popl %ebx
	ret
	.size set_idt_gate_32bit, . - set_idt_gate_32bit

/* install_idt_32bit(): gate 29 -> vc_handler_32bit, then LIDT. */
	.globl install_idt_32bit
	.type install_idt_32bit, @function
install_idt_32bit:
	call 1f
1:	popl %edx
	leal (boot_gate_table32 - 1b)(%edx), %ecx
	leal (vc_handler_32bit - 1b)(%edx), %eax
	pushl %edx
	pushl %ecx
	pushl $29
	pushl %eax
	call set_idt_gate_32bit
	addl $12, %esp
	popl %edx
	leal (boot_gate_table32 - 1b)(%edx), %ecx
	movl %ecx, (boot_gate_table32_desc + 2 - 1b)(%edx)
	lidt (boot_gate_table32_desc - 1b)(%edx)
	ret
	.size install_idt_32bit, . - install_idt_32bit

/* encryption_bit_position() -> EAX: the encryption bit, 0 when SEV is off. */
	.globl encryption_bit_position
	.type encryption_bit_position, @function
encryption_bit_position:
	pushl %ebx
	pushl %edi
	movl $0x80000000, %eax
	cpuid
	cmpl $0x8000001f, %eax
	jb 2f
	movl $0x8000001f, %eax
	cpuid
	btl $1, %eax
	jnc 2f
	movl %ebx, %edi			/* keep EBX: the bit position */
	movl $0xc0010131, %ecx		/* SEV_STATUS */
	rdmsr
	btl $0, %eax
	jnc 2f
	movl %edi, %eax
	andl $0x3f, %eax
	popl %edi
	popl %ebx
	ret
2:	xorl %eax, %eax
	popl %edi
	popl %ebx
	ret
	.size encryption_bit_position, . - encryption_bit_position

/* verify_encryption_bit_32bit(): returns when the encryption bit of the new
 * tables (CR3 already loaded) is honoured, halts otherwise. Without SEV
 * (low half of sev_status_cache 0) it returns at once. */
	.globl verify_encryption_bit_32bit
	.type verify_encryption_bit_32bit, @function
verify_encryption_bit_32bit:
	call 1f
1:	popl %edx
	cmpl $0, (sev_status_cache - 1b)(%edx)
	je 9f
	pushl %ebx
	pushl %esi
	pushl %edi
3:	rdrand %esi
	jnc 3b
4:	rdrand %edi
	jnc 4b
	movl %esi, (encryption_check_word - 1b)(%edx)
	movl %edi, (encryption_check_word + 4 - 1b)(%edx)
	movl %cr0, %ebx
	movl $0x80000001, %eax
	movl %eax, %cr0
	cmpl %esi, (encryption_check_word - 1b)(%edx)
	jne 8f
	cmpl %edi, (encryption_check_word + 4 - 1b)(%edx)
	jne 8f
	movl %ebx, %cr0
	popl %edi
	popl %esi
	popl %ebx
9:	ret
8:	hlt
	jmp 8b
	.size verify_encryption_bit_32bit, . - verify_encryption_bit_32bit

/* The #VC handler of the 32-bit entry. A #VC arrives only in an SEV-ES guest,
 * which this image cannot serve yet: stop. */
	.globl vc_handler_32bit
	.type vc_handler_32bit, @function
vc_handler_32bit:
	cli
1:	hlt
	jmp 1b
	.size vc_handler_32bit, . - vc_handler_32bit

	.section .data.persistent, "aw"
	.balign 8
	.globl boot_gate_table32
boot_gate_table32:
	.fill 32, 8, 0
	.globl boot_gate_table32_desc
boot_gate_table32_desc:
	.word 32 * 8 - 1
	.long 0
	.balign 8
	.globl encryption_check_word
encryption_check_word:
	.quad 0
