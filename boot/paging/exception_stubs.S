/*
 * The four gate targets of the boot IDT. Each turns an exception into a call
 * of an ordinary C++ handler with (saved_register_frame *, error code) and
 * returns to the interrupted code with whatever the handler left in the frame.
 *
 * The frame, lowest address first: r15 ... rdi pushed here, then the error
 * code (the processor's, or 0 pushed by the NMI stub), then rip, cs, rflags,
 * rsp and ss pushed by the processor (boot/paging/exception_frame.h). All
 * fifteen registers are reloaded from the frame and IRETQ takes the last five,
 * so a handler that changes a slot changes the interrupted state.
 *
 * The stubs run on the interrupted stack (no IST) and save no FPU or vector
 * state: the image uses none. The code is position-independent and lies in
 * .text, where it runs from the relocated copy.
 *
 * Stack alignment: in 64-bit mode the processor aligns RSP to 16 bytes before
 * it pushes its frame; 6 words with the error code plus our 15 leave RSP 8
 * bytes off the 16-byte alignment that the SysV ABI requires at a call. The
 * handlers are compiled C++ that may rely on it, so the stub keeps the frame
 * address in RBP (callee-saved, and already saved in the frame) and aligns RSP
 * downwards for the call, without moving the frame. It also clears DF, which
 * the ABI requires on entry; IRETQ restores the interrupted RFLAGS.
 */

	.set FRAME_ERROR_CODE, 15 * 8	/* offset of the error-code slot */

	.text
	.code64

.macro exception_entry_stub name, handler, push_zero_error_code
	.globl \name
	.hidden \name
	.type \name, @function
	.balign 16
\name:
	.if \push_zero_error_code
	pushq $0
	.endif
	pushq %rdi
	pushq %rsi
	pushq %rdx
	pushq %rcx
	pushq %rax
	pushq %r8
	pushq %r9
	pushq %r10
	pushq %r11
	pushq %rbx
	pushq %rbp
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	movq %rsp, %rdi				/* the saved_register_frame */
	movq FRAME_ERROR_CODE(%rsp), %rsi
	movq %rsp, %rbp
	andq $-16, %rsp
	cld
	call \handler
	movq %rbp, %rsp
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbp
	popq %rbx
	popq %r11
	popq %r10
	popq %r9
	popq %r8
	popq %rax
	popq %rcx
	popq %rdx
	popq %rsi
	popq %rdi
	addq $8, %rsp				/* the error-code slot */
	iretq
	.size \name, . - \name
.endm

	exception_entry_stub page_fault_entry_stub, handle_boot_page_fault, 0
	exception_entry_stub nmi_entry_stub, count_stray_nmi, 1
	exception_entry_stub vc_first_stage_entry_stub, vc_cpuid_without_ghcb, 0
	exception_entry_stub vc_second_stage_entry_stub, vc_handle_with_ghcb, 0

	.section .note.GNU-stack, "", @progbits
