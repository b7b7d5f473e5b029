/*
 * The protected-mode image begins here (_head, image offset 0).
 *
 * image_entry32 (offset 0): 32-bit protected mode, paging off, ESI = page.
 *   Finds its run address, loads the GDT and the 32-bit #VC IDT, checks the
 *   processor, builds 4 GiB identity tables with 2 MiB pages in the target's
 *   table area and enters long mode.
 * image_entry64 (offset 0x200): long mode, identity-mapped, RSI = page.
 *   Computes output and target, prepares the IDT, SEV and the paging level,
 *   copies the image (code, payload, data) backwards to the target and jumps
 *   into the copy at relocated_entry.
 *
 * Both run before the self-copy and lie before the payload: decompressing in
 * place overwrites the head of the copy last. relocated_entry and everything
 * after it lie after the payload.
 *
 * All code is position-independent: 32-bit code takes addresses from call/pop
 * and differences to a label of its own section, 64-bit code RIP-relatively.
 */

#define PAGE_IMAGE_ALIGNMENT	0x230
#define PAGE_WORKING_AREA_SIZE	0x260
#define LOWEST_OUTPUT		0x1000000
#define MSR_EFER		0xc0000080
#define EFER_LME_BIT		8
#define CR4_PAE			0x20
#define CR4_KEPT_BITS		0x1060		/* PAE, MCE, LA57 */
#define CR0_LONG_MODE_ON	0x80050033	/* PG, AM, WP, NE, ET, MP, PE */
#define SEL_CODE32		0x08
#define SEL_CODE64		0x10
#define SEL_DATA		0x18
#define SEL_TSS			0x20

	.section .head.entry32, "ax"
	.code32
	.globl image_entry32
	.type image_entry32, @function
image_entry32:
	cld
	cli
	/* The call below leaves its return address in the page's scratch word
	 * at +0x1e4: the only stack there is yet. */
	leal 0x1e8(%esi), %esp
	call 1f
1:	popl %edx
	leal (image_entry32 - 1b)(%edx), %ebp		/* run base */

	leal (entry_gdt - 1b)(%edx), %eax
	movl %eax, 2(%eax)				/* the null slot is the GDTR image */
	lgdt (%eax)
	movl $SEL_DATA, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %fs
	movl %eax, %gs
	movl %eax, %ss
	leal (entry_stack_top - 1b)(%edx), %esp
	pushl $SEL_CODE32
	leal (2f - 1b)(%edx), %eax
	pushl %eax
	lret
2:
	call install_idt_32bit
	call cpu_longmode_check
	testl %eax, %eax
	jnz halt_loop_head

	/* output = run base rounded up to image_alignment, at least 16 MiB;
	 * after a 32-bit firmware entry the run base itself, wherever the
	 * firmware loaded the image, so that the tables land inside it. */
	movl PAGE_IMAGE_ALIGNMENT(%esi), %eax
	leal -1(%eax), %ecx
	leal (%ebp,%ecx), %ebx
	notl %ecx
	andl %ecx, %ebx
	cmpl $LOWEST_OUTPUT, %ebx
	jae 3f
	call 12f
12:	popl %ecx
	cmpb $0, (firmware_is_64bit - 12b)(%ecx)
	je 3f
	movl $LOWEST_OUTPUT, %ebx
3:
	/* target = output + working_area_size - image memory size */
	call 4f
4:	popl %edx
	leal (_image_end - 4b)(%edx), %eax
	subl %ebp, %eax
	movl PAGE_WORKING_AREA_SIZE(%esi), %edi
	subl %eax, %edi
	addl %ebx, %edi					/* EDI = target */

	movl %cr4, %eax
	orl $CR4_PAE, %eax
	movl %eax, %cr4

	/* The encryption bit for the upper halves of the entries (0 without SEV). */
	call encryption_bit_position
	xorl %edx, %edx
	testl %eax, %eax
	jz 5f
	leal -32(%eax), %ecx
	movl $1, %edx
	shll %cl, %edx
	call 6f
6:	popl %ecx
	movl $1, (sev_status_cache - 6b)(%ecx)
5:	pushl %edx					/* the mask, at 0(%esp) */

	/* The tables: at target + (boot_table_area - _head). */
	call 7f
7:	popl %eax
	leal (boot_table_area - 7b)(%eax), %eax
	subl %ebp, %eax
	addl %edi, %eax
	pushl %edi					/* target, mask at 4(%esp) */
	movl %eax, %ebx					/* EBX = table base */
	movl %ebx, %edi
	movl $(6 * 4096 / 4), %ecx
	xorl %eax, %eax
	rep stosl
	movl 4(%esp), %edx				/* mask */
	/* page 0, entry 0 -> page 1 */
	leal 0x1007(%ebx), %eax
	movl %eax, 0(%ebx)
	movl %edx, 4(%ebx)
	/* page 1, entries 0-3 -> pages 2-5 */
	leal 0x2007(%ebx), %eax
	leal 0x1000(%ebx), %edi
	movl $4, %ecx
8:	movl %eax, 0(%edi)
	movl %edx, 4(%edi)
	addl $0x1000, %eax
	addl $8, %edi
	decl %ecx
	jnz 8b
	/* pages 2-5: 2048 entries of 2 MiB */
	movl $0x183, %eax
	leal 0x2000(%ebx), %edi
	movl $2048, %ecx
9:	movl %eax, 0(%edi)
	movl %edx, 4(%edi)
	addl $0x200000, %eax
	addl $8, %edi
	decl %ecx
	jnz 9b
	popl %edi					/* target */
	popl %edx					/* mask */

	movl %ebx, %cr3
	movl $MSR_EFER, %ecx
	rdmsr
	btsl $EFER_LME_BIT, %eax
	wrmsr
	xorl %eax, %eax
	lldt %ax
	movl $SEL_TSS, %eax
	ltr %ax

	call verify_encryption_bit_32bit

	/* On to 64-bit code: image_entry64, or the mixed-mode entry when a
	 * 32-bit firmware entry started the image. */
	call 10f
10:	popl %edx
	leal (entry64_from_32 - 10b)(%edx), %eax
	cmpb $1, (firmware_is_64bit - 10b)(%edx)
	je 11f
	leal (mixed_mode_entry64 - 10b)(%edx), %eax
11:	pushl $SEL_CODE64
	pushl %eax
	movl $CR0_LONG_MODE_ON, %eax
	movl %eax, %cr0
	lret
	.size image_entry32, . - image_entry32

	.globl halt_loop_head
	.type halt_loop_head, @function
halt_loop_head:
	hlt
	jmp halt_loop_head
	.size halt_loop_head, . - halt_loop_head

	.section .head.entry64, "ax"
	.code64
	.globl image_entry64
	.type image_entry64, @function
image_entry64:
	cld
	cli
	xorl %eax, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %ss
	movl %eax, %fs
	movl %eax, %gs

	leaq image_entry32(%rip), %rbp			/* run base */
	movq %rsi, %r15					/* page */

	/* output = run base rounded up to image_alignment, at least 16 MiB */
	movl PAGE_IMAGE_ALIGNMENT(%r15), %eax
	leaq -1(%rax), %rcx
	leaq (%rbp,%rcx), %r14
	notq %rcx
	andq %rcx, %r14
	movl $LOWEST_OUTPUT, %eax
	cmpq %rax, %r14
	cmovbq %rax, %r14				/* R14 = output */

	/* target = output + (working_area_size - image memory size), in 32 bits */
	leaq _image_end(%rip), %rcx
	subq %rbp, %rcx
	movl PAGE_WORKING_AREA_SIZE(%r15), %eax
	subl %ecx, %eax
	leaq (%r14,%rax), %r13				/* R13 = target */

	leaq entry_stack_top(%rip), %rsp
	subq %rbp, %rsp
	addq %r13, %rsp

	leaq entry_gdt_desc(%rip), %rax
	addq %rax, 2(%rax)
	lgdt (%rax)
	pushq $SEL_CODE64
	leaq 1f(%rip), %rax
	pushq %rax
	lretq
1:
	call head_install_first_stage_idt
	movq %r15, %rdi
	call head_sev_setup_early

	movq %cr4, %rax
	andq $CR4_KEPT_BITS, %rax
	movq %rax, %cr4

	leaq switch_top_page(%rip), %rsi
	subq %rbp, %rsi
	addq %r13, %rsi
	movq %r15, %rdi
	call head_switch_paging_levels

	pushq $0
	popfq

	/* Copy [_head, _copy_end) to the target, 8 bytes at a time from the top
	 * down: the target lies above the source. */
	leaq _copy_end(%rip), %rcx
	subq %rbp, %rcx
	shrq $3, %rcx
	leaq -8(%rbp,%rcx,8), %rsi
	leaq -8(%r13,%rcx,8), %rdi
	std
	rep movsq
	cld

	/* The copy's GDT descriptor names the copy's GDT. */
	leaq entry_gdt_desc(%rip), %rax
	subq %rbp, %rax
	addq %r13, %rax
	leaq entry_gdt(%rip), %rcx
	subq %rbp, %rcx
	addq %r13, %rcx
	movq %rcx, 2(%rax)
	lgdt (%rax)

	leaq relocated_entry(%rip), %rax
	subq %rbp, %rax
	addq %r13, %rax
	jmp *%rax
	.size image_entry64, . - image_entry64

/* From image_entry32: the upper half of RSI is undefined after the switch to
 * 64-bit mode; the page lies below 4 GiB. */
	.type entry64_from_32, @function
entry64_from_32:
	movl %esi, %esi
	jmp image_entry64
	.size entry64_from_32, . - entry64_from_32

/* Runs in the copy: R15 = page, R14 = output. */
	.text
	.code64
	.globl relocated_entry
	.type relocated_entry, @function
relocated_entry:
	leaq _bss_start(%rip), %rdi
	leaq _bss_end(%rip), %rcx
	subq %rdi, %rcx
	shrq $3, %rcx
	xorl %eax, %eax
	rep stosq

	call head_install_second_stage_idt
	movq %r15, %rdi
	call head_setup_identity_maps
	movq %r15, %rdi
	movq %r14, %rsi
	call boot_unpack_main
	movq %r15, %rsi
	jmp *%rax
	.size relocated_entry, . - relocated_entry

/* cpu_longmode_check() -> EAX: 0 when the processor can run the image, 1
 * when it cannot. 32-bit code with a stack; EFLAGS restored. */
	.code32
	.globl cpu_longmode_check
	.type cpu_longmode_check, @function
cpu_longmode_check:
	pushfl
	pushl %ebx
	pushl %esi
	pushl %edi
	pushl $0
	popfl

	xorl %eax, %eax
	cpuid
	cmpl $1, %eax
	jb 9f
	/* "GenuineIntel": clear the XD-disable bit where the model has one. */
	cmpl $0x756e6547, %ebx
	jne 2f
	cmpl $0x49656e69, %edx
	jne 2f
	cmpl $0x6c65746e, %ecx
	jne 2f
	movl $1, %eax
	cpuid
	movl %eax, %esi
	shrl $8, %esi
	andl $0xf, %esi			/* family */
	movl %eax, %ebx
	shrl $20, %ebx
	andl $0xff, %ebx
	shll $4, %ebx
	addl %ebx, %esi			/* + extended family << 4 (bits 12-19 of the combined number) */
	movl %eax, %edi
	shrl $4, %edi
	andl $0xf, %edi			/* model */
	movl %eax, %ebx
	shrl $16, %ebx
	andl $0xf, %ebx
	shll $4, %ebx
	addl %ebx, %edi			/* + extended model << 4 */
	cmpl $6, %esi
	ja 1f
	jb 2f
	cmpl $0xd, %edi
	jb 2f
1:	movl $0x1a0, %ecx		/* IA32_MISC_ENABLE */
	rdmsr
	btrl $2, %edx			/* bit 34: XD disable */
	jnc 2f
	wrmsr
2:
	movl $1, %eax
	cpuid
	andl $0x07008161, %edx
	cmpl $0x07008161, %edx
	jne 9f
	movl $0x80000000, %eax
	cpuid
	cmpl $0x80000001, %eax
	jb 9f
	movl $0x80000001, %eax
	cpuid
	btl $29, %edx
	jnc 9f

	xorl %eax, %eax
	jmp 10f
9:	movl $1, %eax
10:	popl %edi
	popl %esi
	popl %ebx
	popfl
	ret
	.size cpu_longmode_check, . - cpu_longmode_check

/* The GDT of the entries. Its null slot doubles as the 32-bit GDTR image
 * (limit, base written at run time); entry_gdt_desc is the 64-bit operand,
 * whose base holds the distance to entry_gdt until it is made absolute. */
	.data
	.balign 16
	.globl entry_gdt_desc
entry_gdt_desc:
	.word 0x2f
	.quad entry_gdt - entry_gdt_desc
	.balign 16
	.globl entry_gdt
entry_gdt:
	.word 0x2f
	.long 0
	.word 0
	.quad 0x00cf9a000000ffff	/* 0x08: 32-bit code, base 0, 4 GiB */
	.quad 0x00af9a000000ffff	/* 0x10: 64-bit code */
	.quad 0x00cf92000000ffff	/* 0x18: data, base 0, 4 GiB, writable */
	.quad 0x0080890000000000	/* 0x20: TSS, base 0, limit 0 */
	.quad 0
	.size entry_gdt, . - entry_gdt
