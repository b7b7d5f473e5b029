/*
 * paging_switch_code: the block that switches the processor between 4- and
 * 5-level paging. It is read-only data, never run in place: both roads copy
 * it to identity-mapped memory below 4 GiB, add the copy's 32-bit address to
 * the far jump's operand (named by the u16 at switch_code_patch_offset), and
 * call the copy as void (uint64_t top_table) with interrupts off. CR4.LA57 can
 * only change with paging off, which means leaving long mode for 32-bit
 * compatibility code: selector 0x08 must be a 32-bit and 0x10 a 64-bit code
 * segment of the GDT in force.
 *
 * Layout (checked at the end):
 *   0x00  64-bit entry: save the callee-saved registers, keep the upper half
 *         of RSP in EBX, far return to the 32-bit part
 *   0x1d  64-bit return point: rebuild RSP, restore the registers, return
 *   0x32  32-bit part: paging off, CR3, EFER.LME, toggle LA57, paging on,
 *         far jump back to the return point
 *   0x5f  that far jump; its 32-bit operand at 0x60 holds 0x1d, the return
 *         point relative to the block
 *   0x66  switch_code_patch_offset: u16 0x60; the code proper ends here
 *   0x68  zero to 0xa0
 *
 * Leaving long mode through legacy mode leaves the upper halves of all
 * general registers and all of R8-R15 undefined, so every callee-saved
 * register is saved on the stack, and on return RSP is rebuilt from its low
 * half (ESP, which the 32-bit part does not touch) zero-extended and its upper
 * half kept in EBX. That costs two bytes more than the return point has room
 * for before 0x2f; the 32-bit part therefore starts at 0x32 (one unused byte
 * at 0x31), which nothing outside this block depends on: the far jump's
 * operand stays at 0x60 and the code length at 0x66.
 *
 * Between leaving and re-entering long mode no memory is touched but the
 * instruction bytes and the page tables, and the stack is not used (SS and
 * DS may hold null selectors).
 */
#include "boot/paging/paging_switch.h"

	.set SELECTOR_CODE32, 0x08
	.set SELECTOR_CODE64, 0x10
	.set MSR_EFER, 0xc0000080
	.set EFER_LME_BIT, 8
	.set CR0_PG_BIT, 31
	.set CR4_LA57_BIT, 12

	.section .rodata.paging_switch_code, "a"
	.balign 16
	.globl paging_switch_code
	.hidden paging_switch_code
	.type paging_switch_code, @object
paging_switch_code:
	.code64
	pushq %rbx
	pushq %rbp
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	movq %rsp, %rbx
	shrq $32, %rbx				/* EBX = upper half of RSP */
	pushq $SELECTOR_CODE32
	leaq compat_part(%rip), %rax
	pushq %rax
	lretq					/* to compat_part in 32-bit code */

return_point:					/* 64-bit again (far jump below) */
	shlq $32, %rbx
	movl %esp, %esp				/* zero-extends: the upper half is undefined */
	orq %rbx, %rsp
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbp
	popq %rbx
	ret

	.byte 0xcc				/* unused; see the layout above */

	.code32
compat_part:
	movl %cr0, %esi
	btrl $CR0_PG_BIT, %esi
	movl %esi, %cr0				/* paging off: long mode is left */
	movl %edi, %cr3				/* the new top-level table (below 4 GiB) */
	movl $MSR_EFER, %ecx
	rdmsr
	btsl $EFER_LME_BIT, %eax
	/* jc 1f: skip the write when LME is already set (in a guest it may
	 * trap). Encoded by hand: an assembler-chosen jump would leave the
	 * offsets checked below unknown until the end of assembly. */
	.byte 0x72, 1f - 0f
0:	wrmsr
1:	movl %cr4, %eax
	btcl $CR4_LA57_BIT, %eax
	movl %eax, %cr4
	btsl $CR0_PG_BIT, %esi
	movl %esi, %cr0				/* paging on: long mode, compatibility code */
far_jump:
	ljmp $SELECTOR_CODE64, $(return_point - paging_switch_code)	/* operand patched by the copier */
code_end:

	.globl switch_code_patch_offset
	.hidden switch_code_patch_offset
	.type switch_code_patch_offset, @object
switch_code_patch_offset:
	.short far_jump + 1 - paging_switch_code
	.size switch_code_patch_offset, 2
	.org paging_switch_code + PAGING_SWITCH_BLOCK_SIZE, 0
	.size paging_switch_code, . - paging_switch_code

/* The layout described at the top: what the copiers rely on (operand at
 * 0x60, its u16 at 0x66, code length 0x66) and the internal offsets. */
	.if (return_point - paging_switch_code) != 0x1d
	.error "paging_switch_code: the 64-bit return point is not at 0x1d"
	.endif
	.if (compat_part - paging_switch_code) != 0x32
	.error "paging_switch_code: the 32-bit part is not at 0x32"
	.endif
	.if (far_jump + 1 - paging_switch_code) != 0x60
	.error "paging_switch_code: the far jump's operand is not at 0x60"
	.endif
	.if (code_end - paging_switch_code) != PAGING_SWITCH_CODE_LENGTH
	.error "paging_switch_code: the code does not end at 0x66"
	.endif
	.if (switch_code_patch_offset - paging_switch_code) != PAGING_SWITCH_PATCH_OFFSET_AT
	.error "paging_switch_code: switch_code_patch_offset is not at 0x66"
	.endif

	.section .note.GNU-stack, "", @progbits
