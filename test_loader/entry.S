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

/* [[noreturn]] void enter_image_64(uint32_t entry, uint32_t block, uint32_t pml4)
 * Long mode through the identity map at pml4, CS = 0x20, RSI = block. */
    .globl enter_image_64
enter_image_64:
    cli
    movl 4(%esp), %edi                 /* entry */
    movl 8(%esp), %esi                 /* block */
    movl 12(%esp), %eax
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
