/* Entry of the test kernel. Runs at whatever physical address the boot image
   placed it, identity-mapped, 64-bit mode. Everything up to the jump to
   tk_high_entry reaches memory RIP-relative only; from there on the code runs
   at its virtual address and uses absolute addresses, which are only right if
   the boot image relocated them right. */

#include "entry_state.h"

#define SAVE(slot) tk_entry_state + slot(%rip)

        .code64
        .section .text.entry, "ax", @progbits
        .globl  _start
_start:
        movq    %rsi, SAVE(TK_SAVE_RSI)         /* block address, first of all */
        movq    %rsp, SAVE(TK_SAVE_RSP)
        rdtsc
        movl    %eax, SAVE(TK_SAVE_TSC)         /* low half */
        movl    %edx, SAVE(TK_SAVE_TSC + 4)     /* high half */
        leaq    tk_boot_stack_top(%rip), %rsp   /* own stack: the caller's may be anywhere */
        pushfq                                  /* flags as they came (rdtsc, lea and mov keep them) */
        popq    %rax
        movq    %rax, SAVE(TK_SAVE_RFLAGS)
        movw    %cs, SAVE(TK_SAVE_CS)           /* 16-bit stores into zeroed slots */
        movw    %ds, SAVE(TK_SAVE_DS)
        movw    %es, SAVE(TK_SAVE_ES)
        movw    %ss, SAVE(TK_SAVE_SS)
        movw    %fs, SAVE(TK_SAVE_FS)
        movw    %gs, SAVE(TK_SAVE_GS)

        /* The tables the boot image hands over, found before .bss is cleared:
           a boot image that left them inside the kernel's memory loses them
           there. Page-table pages are followed from CR3 through the low
           512 GiB to its first four directories. */
        sgdt    SAVE(TK_SAVE_GDTR)
        sidt    SAVE(TK_SAVE_IDTR)
        movq    %cr3, %rax
        movq    %rax, SAVE(TK_SAVE_CR3)
        movabsq $0x000ffffffffff000, %rcx       /* address bits of a table entry */
        andq    %rcx, %rax                      /* rax = top-level page */
        movq    (%rax), %rdx                    /* its entry 0 */
        testb   $1, %dl
        jz      13f                             /* not present: nothing below */
        andq    %rcx, %rdx                      /* rdx = the next level's page */
        movq    %rdx, SAVE(TK_SAVE_PDPT)
        xorl    %edi, %edi                      /* entries 0..3 of it */
12:     movq    (%rdx,%rdi,8), %rax
        testb   $0x80, %al                      /* a 1 GiB page: no directory */
        jnz     14f
        testb   $1, %al
        jz      14f                             /* not present */
        andq    %rcx, %rax
        leaq    tk_entry_state + TK_SAVE_PD(%rip), %rsi
        movq    %rax, (%rsi,%rdi,8)
14:     incl    %edi
        cmpl    $4, %edi
        jb      12b
13:
        /* Own interrupt table, as a kernel sets one up, before anything else
           changes: the boot image's gates name its stubs and its code
           selector, and neither stays valid under this kernel's page tables
           and GDT. Only gate 2 is present: a non-maskable interrupt, the one
           that arrives with interrupts off, returns to where it came from.
           The gate holds the handler's physical address (mapped by the
           image's tables and by ours) and the code selector in force, which
           our GDT also holds as 64-bit code, so it serves across both
           switches below. */
        leaq    tk_nmi_return(%rip), %rax
        leaq    tk_idt + 2 * 16(%rip), %rdi     /* gate 2 */
        movw    %ax, (%rdi)                     /* offset bits 0-15 */
        movw    %cs, 2(%rdi)                    /* selector */
        movw    $0x8e00, 4(%rdi)                /* present, ring 0, 64-bit interrupt gate */
        shrq    $16, %rax
        movw    %ax, 6(%rdi)                    /* offset bits 16-31 */
        shrq    $16, %rax
        movl    %eax, 8(%rdi)                   /* offset bits 32-63; the last 4 bytes stay 0 */
        leaq    tk_idt(%rip), %rax
        movq    %rax, tk_idtr + 2(%rip)
        lidt    tk_idtr(%rip)

        leaq    _start(%rip), %r12              /* r12 = physical base */
        movq    %r12, SAVE(TK_SAVE_RIP)

        /* The three relocation probes, read before anything else runs. */
        movq    tk_abs64_field(%rip), %r13      /* r13 = _start as relocated (64-bit kind) */
        movq    %r13, SAVE(TK_SAVE_ABS64)
        movq    $_start, %rax                   /* imm32, sign-extended: the 32S kind */
        movq    %rax, SAVE(TK_SAVE_ABS32)
        movl    tk_inverse_field(%rip), %eax    /* PC32 against an absolute symbol */
        movq    %rax, SAVE(TK_SAVE_INVERSE)
        leaq    tk_inverse_field(%rip), %rax
        subq    %r12, %rax
        movq    %rax, SAVE(TK_SAVE_INVERSE_OFF)

        cld
        /* Clear .bss: the boot image does not (page tables and stack live there). */
        leaq    __bss_start(%rip), %rdi
        leaq    _end(%rip), %rcx
        subq    %rdi, %rcx
        shrq    $3, %rcx                        /* kernel.ld keeps both ends 8-aligned */
        xorl    %eax, %eax
        rep stosq

        /* The code runs at the virtual address the 64-bit probe names; the 32S
           kind must name the same, or absolute addresses in the code break. */
        leaq    tk_reason_disagree(%rip), %rsi
        cmpq    %r13, SAVE(TK_SAVE_ABS32)
        jne     tk_early_fail
        leaq    tk_reason_misaligned(%rip), %rsi
        movq    %r13, %rax
        orq     %r12, %rax
        testl   $0xfff, %eax                    /* both on a page boundary: the page tables */
        jnz     tk_early_fail                   /* in .bss must be page-aligned too */
        leaq    tk_reason_virtual(%rip), %rsi
        movq    $-0x80000000, %rax              /* 0xffffffff80000000: the top 2 GiB */
        cmpq    %rax, %r13
        jb      tk_early_fail
        leaq    _end(%rip), %r14
        subq    %r12, %r14
        addq    $0xfff, %r14
        andq    $-0x1000, %r14                  /* r14 = extent, whole pages */
        movq    %r13, %rax
        addq    %r14, %rax
        jc      tk_early_fail                   /* would wrap past the top */
        leaq    tk_reason_above4g(%rip), %rsi
        movq    %r12, %rax
        addq    %r14, %rax
        movq    $1, %rdx
        shlq    $32, %rdx
        cmpq    %rdx, %rax
        ja      tk_early_fail                   /* the identity map below covers 4 GiB */

        /* Identity map of the low 4 GiB: 2048 2 MiB pages. */
        leaq    tk_pd_low(%rip), %rdi
        movl    $0x83, %eax                     /* present, writable, 2 MiB page */
        movl    $2048, %ecx
1:      movq    %rax, (%rdi)
        addq    $0x200000, %rax
        addq    $8, %rdi
        decl    %ecx
        jnz     1b
        leaq    tk_pdpt_low(%rip), %rdi
        leaq    tk_pd_low + 3(%rip), %rax       /* +3: present, writable */
        movl    $4, %ecx
2:      movq    %rax, (%rdi)
        addq    $4096, %rax
        addq    $8, %rdi
        decl    %ecx
        jnz     2b
        leaq    tk_pml4(%rip), %rdi
        leaq    tk_pdpt_low + 3(%rip), %rax
        movq    %rax, (%rdi)                    /* PML4[0]: 0 .. 512 GiB */
        leaq    tk_pdpt_high + 3(%rip), %rax
        movq    %rax, 511*8(%rdi)               /* PML4[511]: the top 512 GiB */
        leaq    tk_pdpt_high(%rip), %rdi
        leaq    tk_pd_high + 3(%rip), %rax
        movq    %rax, 510*8(%rdi)               /* 0xffffffff80000000 .. */
        addq    $4096, %rax
        movq    %rax, 511*8(%rdi)               /* 0xffffffffc0000000 .. */

        /* The kernel's own pages: virtual r13 -> physical r12, 4 KiB pages.
           The page-table array starts at r13 rounded down to 2 MiB; the
           entries below r13 stay empty. */
        movq    %r13, %rcx
        andl    $0x1fffff, %ecx                 /* rcx = r13's offset in its 2 MiB page */
        leaq    (%rcx,%r14), %rdx
        shrq    $12, %rdx                       /* rdx = entries up to the kernel's end */
        movq    %rcx, %r8
        shrq    $12, %r8                        /* r8 = first entry */
        movq    %r12, %rax
        orq     $3, %rax
        leaq    tk_pt(%rip), %rdi
3:      movq    %rax, (%rdi,%r8,8)
        addq    $4096, %rax
        incq    %r8
        cmpq    %rdx, %r8
        jb      3b
        addq    $511, %rdx
        shrq    $9, %rdx                        /* rdx = page tables in use */
        movq    %r13, %rax
        movl    $0x80000000, %ecx
        addq    %rcx, %rax                      /* offset from 0xffffffff80000000 */
        shrq    $21, %rax                       /* index into the two directories */
        leaq    tk_pd_high(%rip), %rdi
        leaq    (%rdi,%rax,8), %rdi
        leaq    tk_pt + 3(%rip), %rax
4:      movq    %rax, (%rdi)
        addq    $4096, %rax
        addq    $8, %rdi
        decq    %rdx
        jnz     4b

        movq    %cr4, %rax
        andq    $~0x80, %rax                    /* global pages off: flushes the caller's */
        movq    %rax, %cr4
        leaq    tk_pml4(%rip), %rax
        movq    %rax, %cr3

        /* Own descriptor table (base: its physical address, identity-mapped). */
        leaq    tk_gdt(%rip), %rax
        movq    %rax, tk_gdtr + 2(%rip)
        lgdt    tk_gdtr(%rip)
        leaq    5f(%rip), %rax
        pushq   $0x08                           /* 64-bit code */
        pushq   %rax
        lretq                                   /* reload CS */
5:      movl    $0x18, %eax                     /* flat data */
        movl    %eax, %ds
        movl    %eax, %es
        movl    %eax, %ss
        xorl    %eax, %eax
        movl    %eax, %fs
        movl    %eax, %gs

        movabsq $tk_high_entry, %rax            /* 64-bit absolute: relocated */
        jmpq    *%rax

tk_high_entry:
        movq    $tk_boot_stack_top, %rsp        /* 32S: the stack at its virtual address */
        xorl    %ebp, %ebp
        call    tk_main
6:      cli
        hlt
        jmp     6b

tk_nmi_return:
        iretq                                   /* back to the interrupted instruction */

/* Before the virtual switch: report the reason (rsi, zero-terminated) with
   the least possible machinery and end the VM as failed. */
tk_early_fail:
        movq    %rsi, %rbx
        call    tk_early_uart_init
        leaq    tk_early_head(%rip), %rsi
        call    tk_early_puts
        movq    %rbx, %rsi
        call    tk_early_puts
        leaq    tk_early_tail(%rip), %rsi
        call    tk_early_puts
        movw    $0xf4, %dx
        movl    $0x11, %eax                     /* isa-debug-exit: status 35 */
        outl    %eax, %dx
7:      cli
        hlt
        jmp     7b

tk_early_uart_init:
        movw    $0x3f9, %dx
        xorl    %eax, %eax
        outb    %al, %dx                        /* IER: no interrupts */
        movw    $0x3fb, %dx
        movb    $0x80, %al
        outb    %al, %dx                        /* LCR: divisor latch */
        movw    $0x3f8, %dx
        movb    $1, %al
        outb    %al, %dx                        /* divisor 1: 115200 */
        movw    $0x3f9, %dx
        xorl    %eax, %eax
        outb    %al, %dx
        movw    $0x3fb, %dx
        movb    $0x03, %al
        outb    %al, %dx                        /* 8N1 */
        movw    $0x3fa, %dx
        movb    $0x07, %al
        outb    %al, %dx                        /* FIFOs on and cleared */
        movw    $0x3fc, %dx
        movb    $0x03, %al
        outb    %al, %dx                        /* DTR, RTS */
        ret

tk_early_puts:                                  /* rsi = text; clobbers rax, rcx, rdx, rsi */
8:      movb    (%rsi), %cl
        testb   %cl, %cl
        jz      10f
        movw    $0x3fd, %dx
        movl    $100000, %eax                   /* bounded wait for the transmitter */
9:      decl    %eax
        jz      11f
        inb     %dx, %al
        testb   $0x20, %al
        jz      9b
11:     movw    $0x3f8, %dx
        movb    %cl, %al
        outb    %al, %dx
        incq    %rsi
        jmp     8b
10:     ret

        .section .rodata.entry, "a", @progbits
tk_early_head:          .asciz "ORVIK-TK begin\r\nORVIK-TK end verdict=fail reason="
tk_early_tail:          .asciz "\r\n"
tk_reason_disagree:     .asciz "reloc-disagree"
tk_reason_misaligned:   .asciz "misaligned"
tk_reason_virtual:      .asciz "virtual-range"
tk_reason_above4g:      .asciz "above-4g"

        .section .data.entry, "aw", @progbits
        .balign 8
        .globl  tk_entry_state
tk_entry_state:
        .fill   TK_SAVE_SLOTS, 8, 0
        .globl  tk_abs64_field, tk_inverse_field
tk_abs64_field:
        .quad   _start                          /* R_X86_64_64 */
tk_inverse_field:
        .long   tk_abs_anchor - .               /* R_X86_64_PC32 against an absolute symbol */
        .balign 8
tk_gdt:
        .quad   0
        .quad   0x00af9a000000ffff              /* 0x08: 64-bit code, ring 0 */
        /* 0x10, 0x20 and 0x28 are 64-bit code too: the code selectors the
           roads into the kernel use, which the NMI gate keeps. */
        .quad   0x00af9a000000ffff              /* 0x10 */
        .quad   0x00cf92000000ffff              /* 0x18: flat data */
        .quad   0x00af9a000000ffff              /* 0x20 */
        .quad   0x00af9a000000ffff              /* 0x28 */
tk_gdt_end:
        .balign 8
        .word   0
        .word   0
        .word   0
tk_gdtr:
        .word   tk_gdt_end - tk_gdt - 1
        .quad   0                               /* base, set at run time */
        .balign 16
tk_idt:
        .fill   3 * 16, 1, 0                    /* gates 0-2 */
        .balign 8
        .word   0
        .word   0
        .word   0
tk_idtr:
        .word   3 * 16 - 1
        .quad   0                               /* base, set at run time */

        .section .bss.page_tables, "aw", @nobits
        .balign 4096
tk_pml4:        .skip 4096
tk_pdpt_low:    .skip 4096
tk_pd_low:      .skip 4 * 4096
tk_pdpt_high:   .skip 4096
tk_pd_high:     .skip 2 * 4096
tk_pt:          .skip TK_PT_PAGES * 4096
        .balign 16
tk_boot_stack:  .skip 16384
tk_boot_stack_top:
#ifdef TK_EXTRA_BSS
        .skip   TK_EXTRA_BSS                    /* more uninitialised data: a larger run extent */
#endif

        .section .note.GNU-stack, "", @progbits

/* Identification note: name "Orvik", type 1, the test kernel's format version. */
        .section .note.orvik, "a", @note
        .balign 4
        .long   6                               /* name size, with its zero */
        .long   4                               /* descriptor size */
        .long   1                               /* type */
        .asciz  "Orvik"
        .balign 4
        .long   1
