/* The probe kernel's entry, its stack and the relocated fields it checks:
   one per relocation list of the image.

   Entered in 64-bit mode, identity mapped at the physical address the image
   chose, RSI = boot parameter page, interrupts off, stack unknown. Nothing in
   the bss is zero yet: the image does not clear memory beyond a segment's
   file bytes. The time stamp counter is read first, for the boot cost. */
#include "tests/probe/probe_layout.h"

	.section .text.entry, "ax"
	.code64
	.globl probe_entry
	.type probe_entry, @function
probe_entry:
	rdtsc
	shlq $32, %rdx
	orq %rax, %rdx
	movq %rdx, %r9
	/* Keep the entry flags (were interrupts off?), pushed on our own stack. */
	leaq probe_stack_top(%rip), %rsp
	pushfq
	popq %r8
	cli
	cld
	/* Clear the bss (it holds the stack); RSI, R8 and R9 survive. */
	leaq probe_bss_start(%rip), %rdi
	leaq probe_bss_end(%rip), %rcx
	subq %rdi, %rcx
	xorl %eax, %eax
	rep stosb
	leaq probe_stack_top(%rip), %rsp
	movq %rsi, %rdi
	leaq probe_entry(%rip), %rsi
	movq %r8, %rdx
	movq %r9, %rcx
	call probe_main
1:	hlt
	jmp 1b
	.size probe_entry, . - probe_entry

	.text
/* List A: a sign-extended 32-bit absolute address in code. */
	.globl probe_reloc_field_a
	.type probe_reloc_field_a, @function
probe_reloc_field_a:
	movq $probe_reloc_target, %rax
	ret
	.size probe_reloc_field_a, . - probe_reloc_field_a

	.data
	.balign 8
/* The target of the absolute fields. */
	.globl probe_reloc_target
probe_reloc_target:
	.quad PROBE_MAGIC
/* List C: a 64-bit absolute address. */
	.globl probe_reloc_field_c
probe_reloc_field_c:
	.quad probe_reloc_target
/* List B: a PC-relative field in moving data aimed at an address that does
   not move. */
	.globl probe_reloc_field_b
probe_reloc_field_b:
	.long probe_fixed_anchor - .
	.long 0

	.globl probe_fixed_anchor
	.set probe_fixed_anchor, PROBE_FIXED_ANCHOR

	.bss
	.balign 16
probe_stack:
	.skip PROBE_STACK_SIZE
probe_stack_top:

	.section .note.GNU-stack, "", @progbits
