/* The test loader's multiboot header, its 32-bit entry from QEMU, and the two
   hand-offs: to 32-bit protected mode with paging off, and to long mode on the
   loader's identity page tables. Both enter without an IDT (limit 0), as the
   image enters the kernel; each can store the time stamp counter, read right
   before its jump, at a slot it is given. */

#define MULTIBOOT_MAGIC 0x1badb002
#define MULTIBOOT_FLAGS 0x00000003 /* page-aligned modules, memory map */

#define SEL_CODE32 0x10
#define SEL_DATA 0x18
#define SEL_CODE64 0x20

	.section .multiboot, "a"
	.balign 4
	.long MULTIBOOT_MAGIC
	.long MULTIBOOT_FLAGS
	.long -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

	.text
	.code32
	.globl loader_entry
loader_entry:
	cli
	cld
	movl $loader_stack_top, %esp
	pushl %ebx /* multiboot information */
	pushl %eax /* multiboot magic */
	call loader_main
1:	hlt
	jmp 1b

/* void enter_protected32(uint32_t entry, uint32_t page, uint32_t tsc_slot):
   flat CS 0x10 and DS 0x18 as a 32-bit boot loader leaves them, paging off,
   ESI = page. tsc_slot: where the TSC goes (0: not read). */
	.globl enter_protected32
enter_protected32:
	movl 4(%esp), %ebx
	movl 8(%esp), %esi
	movl 12(%esp), %edi
	lgdt loader_gdt_desc
	lidt loader_null_idt_desc
	ljmp $SEL_CODE32, $1f
1:	movl $SEL_DATA, %ecx
	movl %ecx, %ds
	movl %ecx, %es
	movl %ecx, %fs
	movl %ecx, %gs
	movl %ecx, %ss
	testl %edi, %edi
	jz 2f
	rdtsc
	movl %eax, (%edi)
	movl %edx, 4(%edi)
2:	movl %ebx, %eax
	xorl %ebx, %ebx
	xorl %ebp, %ebp
	xorl %edi, %edi
	jmp *%eax

/* void enter_long64(uint32_t entry, uint32_t page, uint32_t cr3, uint32_t la57,
   uint32_t tsc_slot): PAE (and LA57) on, EFER.LME, paging on, then 64-bit
   code jumps to entry with RSI = page. All addresses lie below 4 GiB. */
	.globl enter_long64
enter_long64:
	movl 4(%esp), %edi
	movl 8(%esp), %esi
	movl 12(%esp), %edx
	movl 16(%esp), %ecx
	movl 20(%esp), %ebp
	lgdt loader_gdt_desc
	lidt loader_null_idt_desc
	movl %cr4, %eax
	orl $0x20, %eax           /* PAE */
	testl %ecx, %ecx
	jz 2f
	orl $0x1000, %eax         /* LA57 */
2:	movl %eax, %cr4
	movl %edx, %cr3
	movl $0xc0000080, %ecx    /* EFER */
	rdmsr
	orl $0x100, %eax          /* LME */
	wrmsr
	movl %cr0, %eax
	orl $0x80000001, %eax     /* PG, PE */
	movl %eax, %cr0
	ljmp $SEL_CODE64, $3f
	.code64
3:	movl $SEL_DATA, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %ss
	movl %eax, %fs
	movl %eax, %gs
	movl %edi, %edi           /* zero-extend entry, page and TSC slot */
	movl %esi, %esi
	movl %ebp, %ebp
	testq %rbp, %rbp
	jz 5f
	rdtsc
	movl %eax, (%rbp)
	movl %edx, 4(%rbp)
5:	xorl %ebx, %ebx
	xorl %ebp, %ebp
	jmp *%rdi
	.code32

/* void exit_qemu(uint32_t code): isa-debug-exit, then stop for good. */
	.globl exit_qemu
exit_qemu:
	movl 4(%esp), %eax
	outl %eax, $0xf4
4:	cli
	hlt
	jmp 4b

	.data
	.balign 8
loader_gdt:
	.quad 0
	.quad 0
	.quad 0x00cf9a000000ffff  /* 0x10: 32-bit code, flat */
	.quad 0x00cf92000000ffff  /* 0x18: data, flat */
	.quad 0x00af9a000000ffff  /* 0x20: 64-bit code */
loader_gdt_end:
loader_gdt_desc:
	.word loader_gdt_end - loader_gdt - 1
	.long loader_gdt
loader_null_idt_desc:
	.word 0
	.long 0

	.bss
	.balign 16
	.skip 0x4000
	.globl loader_stack_top
loader_stack_top:

	.section .note.GNU-stack, "", @progbits
