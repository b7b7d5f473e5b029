/*
 * Firmware entry points in assembly and the 32-bit firmware gate.
 *
 *   compat_pe_entry32  32-bit firmware starts the file as an IA-32
 *                      application here (the .compat record names it)
 *   handover_entry32   a loader on 32-bit firmware hands over a page
 *   handover_entry64   0x200 further: a loader on 64-bit firmware
 *   mixed_mode_entry64 the first 64-bit code after a 32-bit entry, reached
 *                      from image_entry32
 *   firmware_call32    calls a 32-bit firmware function from 64-bit code
 *
 * The PE entry itself (pe_entry64) is C++ with the Microsoft x64 convention.
 *
 * The 32-bit entries save the firmware's descriptor tables, selectors and
 * stack, clear firmware_is_64bit and enter long mode through image_entry32
 * with a scratch page on the firmware stack whose values make image_entry32
 * build its tables inside the running image and copy nothing. From then on
 * every firmware call goes through firmware_call32, which drops back to the
 * firmware's 32-bit environment for the call. The image, its stack and its
 * tables lie below 4 GiB on this road, so the upper halves of the stack and
 * frame pointers are zero-extended after 32-bit code ran.
 */
#define MSR_EFER		0xc0000080
#define EFER_LME_BIT		8
#define CR0_PG_BIT		31
#define CR4_PAE			0x20
#define SEL_CODE64		0x10
#define EFI_UNSUPPORTED32	0x80000003
#define EFI_INVALID_PARAMETER32	0x80000002
#define SYSTAB_SIGNATURE_LOW	0x20494249	/* "IBI " */
#define SYSTAB_SIGNATURE_HIGH	0x54535953	/* "SYST" */
#define PAGE_IMAGE_ALIGNMENT	0x230
#define PAGE_WORKING_AREA_SIZE	0x260

/* mixed_mode_save_area offsets */
#define SAVED_GDTR		0x00
#define SAVED_IDTR		0x0a
#define SAVED_CS		0x14
#define SAVED_DS		0x16
#define SAVED_ESP		0x18
#define SAVED_IMAGE_HANDLE	0x1c
#define SAVED_SYSTEM_TABLE	0x20
#define SAVED_BOOT_PARAMS	0x24

	.section .text.firmware_entries, "ax"
	.code32
/*
 * compat_pe_entry32 (image handle, system table), IA-32 EFI convention:
 * both on the stack above the return address. Returns EFI_UNSUPPORTED to the
 * firmware on a processor that cannot run the image, EFI_INVALID_PARAMETER
 * for a system table without its signature; else never returns.
 */
	.globl compat_pe_entry32
	.type compat_pe_entry32, @function
compat_pe_entry32:
	pushl %ebp
	movl %esp, %ebp
	pushl %ebx
	pushl %edi
	pushl %esi
	call cpu_longmode_check
	testl %eax, %eax
	movl $EFI_UNSUPPORTED32, %eax
	jnz 1f
	movl 8(%ebp), %ecx			/* image handle */
	movl 12(%ebp), %edx			/* system table */
	call system_table_check32
	jc 1f
	jmp mixed_mode_common32
1:	popl %esi
	popl %edi
	popl %ebx
	popl %ebp
	ret
	.size compat_pe_entry32, . - compat_pe_entry32

/* CF clear when EDX names a system table ("IBI SYST"); else CF set and EAX =
 * EFI_INVALID_PARAMETER. Nothing is called through a table that fails. */
	.type system_table_check32, @function
system_table_check32:
	testl %edx, %edx
	jz 1f
	cmpl $SYSTAB_SIGNATURE_LOW, (%edx)
	jne 1f
	cmpl $SYSTAB_SIGNATURE_HIGH, 4(%edx)
	jne 1f
	clc
	ret
1:	movl $EFI_INVALID_PARAMETER32, %eax
	stc
	ret
	.size system_table_check32, . - system_table_check32

/*
 * ECX = image handle, EDX = system table, on the firmware's stack: saves the
 * firmware's state, clears firmware_is_64bit and enters image_entry32 with a
 * scratch page (4 KiB of the firmware stack) as its page.
 */
	.type mixed_mode_common32, @function
mixed_mode_common32:
	call 1f
1:	popl %ebx
	leal (mixed_mode_save_area - 1b)(%ebx), %edi
	sgdt SAVED_GDTR(%edi)
	sidt SAVED_IDTR(%edi)
	movw %cs, SAVED_CS(%edi)
	movw %ds, SAVED_DS(%edi)
	movl %esp, SAVED_ESP(%edi)
	movl %ecx, SAVED_IMAGE_HANDLE(%edi)
	movl %edx, SAVED_SYSTEM_TABLE(%edi)
	movb $0, (firmware_is_64bit - 1b)(%ebx)

	/* The scratch page: 4 KiB alignment of the output, and a working area
	 * of exactly the image's memory size, so that the output and the
	 * target are the run base itself. */
	subl $0x1000, %esp
	andl $~0xf, %esp
	movl $0x1000, PAGE_IMAGE_ALIGNMENT(%esp)
	leal (_image_end - 1b)(%ebx), %eax
	leal (image_entry32 - 1b)(%ebx), %ecx
	subl %ecx, %eax
	movl %eax, PAGE_WORKING_AREA_SIZE(%esp)
	movl %esp, %esi

	movl %cr0, %eax
	btrl $CR0_PG_BIT, %eax			/* the firmware may run with paging on */
	movl %eax, %cr0
	jmp image_entry32
	.size mixed_mode_common32, . - mixed_mode_common32

	.section .text.handover, "ax"
	.code32
/*
 * handover_entry32 (image handle, system table, boot parameter page), called
 * with the three on the stack above the return address. Returns only for a
 * system table without its signature (EFI_INVALID_PARAMETER).
 */
	.globl handover_entry32
	.type handover_entry32, @function
handover_entry32:
	movl 8(%esp), %edx
	call system_table_check32
	jc 2f
	call 1f
1:	popl %ebx
	/* The loader copied the file: the zero-initialised data is undefined. */
	cld
	leal (_bss_start - 1b)(%ebx), %edi
	leal (_bss_end - 1b)(%ebx), %ecx
	subl %edi, %ecx
	shrl $2, %ecx
	xorl %eax, %eax
	rep stosl
	addl $4, %esp				/* the return address */
	popl %ecx				/* image handle */
	popl %edx				/* system table */
	popl %eax				/* page */
	movl %eax, (mixed_mode_save_area + SAVED_BOOT_PARAMS - 1b)(%ebx)
	jmp mixed_mode_common32
2:	ret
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
	.code64
/* From image_entry32 after a 32-bit entry: long mode, the image's tables. */
	.globl mixed_mode_entry64
	.type mixed_mode_entry64, @function
mixed_mode_entry64:
	cld
	leaq mixed_mode_save_area(%rip), %rbx
	movl SAVED_IMAGE_HANDLE(%rbx), %edi
	movl SAVED_SYSTEM_TABLE(%rbx), %esi
	movl SAVED_BOOT_PARAMS(%rbx), %edx
	movl SAVED_ESP(%rbx), %eax		/* zero-extended */
	andq $-16, %rax
	movq %rax, %rsp
	testl %edx, %edx
	jz 1f
	call efi_stub_entry
	jmp 2f
1:	/* As after a call of pe_entry64 (image handle, system table): the
	 * register home area and a return address, to the halt below. */
	subq $0x20, %rsp
	leaq 2f(%rip), %rax
	pushq %rax
	movq %rdi, %rcx
	movq %rsi, %rdx
	jmp pe_entry64
2:	cli
3:	hlt
	jmp 3b
	.size mixed_mode_entry64, . - mixed_mode_entry64

/*
 * firmware_call32 (function, a1 ... a8) -> EAX: calls the 32-bit firmware
 * function at the address word `function` with the low 32 bits of the eight
 * arguments as its stack arguments, in the firmware's own environment (its
 * GDT, IDT and selectors, paging off), and returns its 32-bit result.
 * System V: function in EDI, a1-a5 in ESI, EDX, ECX, R8D, R9D, a6-a8 on the
 * stack.
 */
	.globl firmware_call32
	.type firmware_call32, @function
firmware_call32:
	pushq %rbp
	movq %rsp, %rbp
	pushq %rbx
	movl %ds, %eax
	pushq %rax
	movl %es, %eax
	pushq %rax
	movl %ss, %eax
	pushq %rax
	movq %cr3, %rax
	pushq %rax				/* -0x28(%rbp): the image's CR3 */

	andq $-16, %rsp
	subq $0x40, %rsp
	movl %esi, 0x00(%rsp)
	movl %edx, 0x04(%rsp)
	movl %ecx, 0x08(%rsp)
	movl %r8d, 0x0c(%rsp)
	movl %r9d, 0x10(%rsp)
	movl 0x10(%rbp), %eax
	movl %eax, 0x14(%rsp)
	movl 0x18(%rbp), %eax
	movl %eax, 0x18(%rsp)
	movl 0x20(%rbp), %eax
	movl %eax, 0x1c(%rsp)
	sgdt 0x20(%rsp)
	sidt 0x30(%rsp)

	leaq mixed_mode_save_area(%rip), %rbx
	lidt SAVED_IDTR(%rbx)
	lgdt SAVED_GDTR(%rbx)
	movzwl SAVED_DS(%rbx), %ecx
	movzwl SAVED_CS(%rbx), %eax
	pushq %rax
	leaq firmware_call32_low(%rip), %rax
	pushq %rax
	lretq

	.code32
firmware_call32_low:
	movl %ecx, %ds
	movl %ecx, %es
	movl %ecx, %fs
	movl %ecx, %gs
	movl %ecx, %ss
	movl %cr3, %eax
	movl %eax, %cr3
	movl %cr0, %eax
	btrl $CR0_PG_BIT, %eax
	movl %eax, %cr0				/* long mode is left */
	movl $MSR_EFER, %ecx
	rdmsr
	btrl $EFER_LME_BIT, %eax
	wrmsr

	call *%edi
	movl %eax, %esi				/* the result */

	cli
	lidtl 0x30(%esp)
	lgdtl 0x20(%esp)
	movl %cr4, %eax
	orl $CR4_PAE, %eax
	movl %eax, %cr4
	movl -0x28(%ebp), %eax
	movl %eax, %cr3
	movl $MSR_EFER, %ecx
	rdmsr
	btsl $EFER_LME_BIT, %eax
	wrmsr
	xorl %eax, %eax
	lldt %ax
	movl %cr0, %eax
	btsl $CR0_PG_BIT, %eax
	movl %eax, %cr0				/* long mode, compatibility code */
	call 1f
1:	popl %eax
	addl $(firmware_call32_back - 1b), %eax
	pushl $SEL_CODE64
	pushl %eax
	lret

	.code64
firmware_call32_back:
	movl %ebp, %ebp				/* zero-extends: the upper halves are undefined */
	leaq -0x28(%rbp), %rsp
	movl %esi, %eax
	popq %rcx				/* CR3, already back */
	popq %rcx
	movl %ecx, %ss
	popq %rcx
	movl %ecx, %es
	popq %rcx
	movl %ecx, %ds
	xorl %ecx, %ecx
	movl %ecx, %fs
	movl %ecx, %gs
	popq %rbx
	popq %rbp
	ret
	.size firmware_call32, . - firmware_call32

/* Whether firmware calls are native (1) or go through the 32-bit gate (0).
 * Written before the self-copy, so it lives in initialised data. */
	.section .data.persistent, "aw"
	.globl firmware_is_64bit
	.type firmware_is_64bit, @object
firmware_is_64bit:
	.byte 1
	.size firmware_is_64bit, 1

/* The firmware's state at a 32-bit entry (see the offsets above). */
	.balign 8
	.globl mixed_mode_save_area
	.type mixed_mode_save_area, @object
mixed_mode_save_area:
	.fill 0x28, 1, 0
	.size mixed_mode_save_area, 0x28
