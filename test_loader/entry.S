/* The test loader's entry and its two ways out. QEMU's Multiboot loader
 * enters loader_start in flat 32-bit protected mode, paging off, with
 * EAX = the Multiboot magic and EBX = the Multiboot information. */

#define MB_MAGIC 0x1badb002
#define MB_FLAGS 0x00000003            /* page-aligned modules, memory map */

#define SEL_CODE32 0x10
#define SEL_DATA 0x18
#define SEL_CODE64 0x20

    .section .multiboot, "a"
    .balign 4
    .long MB_MAGIC
    .long MB_FLAGS
    .long -(MB_MAGIC + MB_FLAGS)

    .text
    .code32
    .globl loader_start
loader_start:
    cli
    cld
    lgdt loader_gdt_pointer            /* the Multiboot GDT may be gone already */
    ljmp $SEL_CODE32, $1f
1:  movl $SEL_DATA, %ecx
    movl %ecx, %ds
    movl %ecx, %es
    movl %ecx, %ss
    movl %ecx, %fs
    movl %ecx, %gs
    movl $loader_stack_top, %esp
    pushl %ebx                         /* Multiboot information */
    pushl %eax                         /* Multiboot magic */
    call loader_main                   /* does not return */
2:  hlt
    jmp 2b

/* [[noreturn]] void enter_image_32(uint32_t entry, uint32_t block, uint32_t data_selector)
 * Flat 32-bit protected mode, paging off, CS = 0x10, ESI = block. */
    .globl enter_image_32
enter_image_32:
    cli
    movl 4(%esp), %eax                 /* entry */
    movl 8(%esp), %esi                 /* block */
    movl 12(%esp), %ecx                /* data selector: 0x18, or the preset one */
    movl %ecx, %ds
    movl %ecx, %es
    movl %ecx, %fs
    movl %ecx, %gs
    movl %ecx, %ss                     /* flat like the old one: ESP stays valid */
    xorl %ebx, %ebx
    xorl %ecx, %ecx
    xorl %edx, %edx
    xorl %edi, %edi
    xorl %ebp, %ebp
    jmp *%eax

/* Switches paging and long mode on with the identity map whose top table
 * is in eax; clobbers eax, ecx, edx. A far jump into 64-bit code follows. */
.macro LONG_MODE_ON
    movl %eax, %cr3                    /* the identity map */
    movl %cr4, %eax
    orl $0x20, %eax                    /* PAE */
    movl %eax, %cr4
    movl $0xc0000080, %ecx             /* EFER */
    rdmsr
    orl $0x100, %eax                   /* long mode enable */
    wrmsr
    movl %cr0, %eax
    orl $0x80000001, %eax              /* paging on: long mode becomes active */
    movl %eax, %cr0
.endm

/* [[noreturn]] void enter_image_64(uint32_t entry, uint32_t block, uint32_t pml4)
 * Long mode through the identity map at pml4, CS = 0x20, RSI = block. */
    .globl enter_image_64
enter_image_64:
    cli
    movl 4(%esp), %edi                 /* entry */
    movl 8(%esp), %esi                 /* block */
    movl 12(%esp), %eax
    LONG_MODE_ON                       /* identity map in eax */
    ljmp $SEL_CODE64, $3f
    .code64
3:  movl %esi, %esi                    /* zero-extend block and entry */
    movl %edi, %eax
    xorl %ebx, %ebx
    xorl %ecx, %ecx
    xorl %edx, %edx
    xorl %edi, %edi
    xorl %ebp, %ebp
    jmp *%rax
    .code32

/* void call_64(uint32_t function, uint32_t argument, uint32_t pml4)
 * Calls a 64-bit function (SysV ABI, one pointer argument) through the
 * identity map at pml4 and comes back to flat 32-bit mode, paging off.
 * Used for the benchmark's guest module. */
    .globl call_64
call_64:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 8(%ebp), %edi                 /* function */
    movl 12(%ebp), %esi                /* argument */
    movl 16(%ebp), %eax
    LONG_MODE_ON                       /* identity map in eax */
    ljmp $SEL_CODE64, $4f
    .code64
4:  movl %edi, %eax                    /* zero-extend function, argument, stack */
    movl %esi, %edi
    movl %esp, %esp
    movq %rsp, %rbx                    /* callee-saved: the stack to come back to */
    andq $-16, %rsp                    /* the ABI's alignment at the call */
    callq *%rax
    movq %rbx, %rsp
    pushq $SEL_CODE32                  /* far return into 32-bit code: compatibility mode */
    leaq 5f(%rip), %rax
    pushq %rax
    lretq
    .code32
5:  movl %cr0, %eax
    andl $0x7fffffff, %eax             /* paging off: long mode is left */
    movl %eax, %cr0
    movl $0xc0000080, %ecx
    rdmsr
    andl $~0x100, %eax                 /* long mode disable */
    wrmsr
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret

    .section .rodata
    .balign 8
loader_gdt:
    .quad 0                            /* 0x00 null */
    .quad 0                            /* 0x08 unused */
    .quad 0x00cf9a000000ffff           /* 0x10 flat 32-bit code */
    .quad 0x00cf92000000ffff           /* 0x18 flat data */
    .quad 0x00af9a000000ffff           /* 0x20 64-bit code */
    .quad 0x00cf92000000ffff           /* 0x28 flat data, the preset selector */
loader_gdt_end:
loader_gdt_pointer:
    .word loader_gdt_end - loader_gdt - 1
    .long loader_gdt

    .section .bss
    .balign 16
    .space 0x4000
loader_stack_top:
    .section .note.GNU-stack, "", @progbits
