/* The 64-bit entry, the backward self-copy of the protected-mode part and
 * the continuation in the copy that unpacks the kernel and jumps into it.
 *
 * The part is linked at 0 and runs wherever it was loaded. Link-time
 * offsets of the part (zero area, stack top, continuation) are reached
 * relative to the instruction pointer and turned into lengths by
 * subtracting the run address of offset 0 (pm_base), so no absolute
 * relocation against the part is needed. Values that depend on the payload
 * arrive from the image tool as absolute symbols, which the link script
 * stores as 64-bit words (image_*_value) for this code to load.
 *
 * Registers kept across image_self_copy and into after_copy_continue:
 *   rbp  run address of offset 0 (of the loaded part)
 *   rbx  output address
 *   r12  copy base = output address + image_copy_distance
 */
#include "boot_block_offsets.h"
#include "layout_constants.h"
#include "head_32_layout.h"

        .code64

/* ---- pm 0x200: 64-bit entry of a 64-bit loader and of the 32-bit entry -- */
        .section .head.entry64, "ax", @progbits
        .globl long_mode_entry_64
long_mode_entry_64:
        jmp     image_self_copy                 /* the one near jump; rsi = block */

/* ---- pm 0x2a0: self-copy (also the EFI stub's way in) ------------------- */
        .section .head.self_copy, "ax", @progbits
        .globl image_self_copy
image_self_copy:
        xorl    %eax, %eax                      /* null selector */
        movl    %eax, %ds                       /* DS, ES, SS, FS, GS = 0 */
        movl    %eax, %es
        movl    %eax, %ss
        movl    %eax, %fs
        movl    %eax, %gs
        leaq    pm_base(%rip), %rbp             /* rbp = run address of offset 0 */

        movl    BLOCK_LOAD_ALIGNMENT(%rsi), %eax /* eax = load_alignment */
        decl    %eax                            /* alignment - 1 in 32 bits; zero-extended into rax */
        leaq    (%rbp,%rax), %rbx               /* rbx = run + alignment - 1 (64 bits) */
        notq    %rax                            /* rax = mask ~(alignment - 1) */
        andq    %rax, %rbx                      /* rbx = output address, aligned up */
        movl    $LINK_LOAD_ADDRESS, %eax        /* floor of the output address */
        cmpq    %rax, %rbx                      /* below the floor? */
        jae     1f
        movq    %rax, %rbx                      /* then run at the floor */
1:
        movq    image_copy_distance_value(%rip), %r12 /* r12 = copy distance */
        addq    %rbx, %r12                      /* r12 = copy base */

        /* Nothing is written before the memory the image will write has
         * been checked: all of it from the output address to the end of the
         * copy's page tables. The check runs here, in the loaded part on
         * its own stack (where the 32-bit entry's processor check ran), and
         * halts with a message when that memory is not usable RAM or holds
         * what the boot still needs. */
        leaq    decompressor_stack_top(%rip), %rsp /* the loaded part's stack top: 16-aligned */
        pushq   $0                              /* clear the whole flags register: */
        popfq                                   /* interrupts off, direction up */
        movq    %rsi, %r13                      /* the block, in a register the call keeps */
        movq    %rsi, %rdi                      /* 1: block */
        movq    %rbx, %rsi                      /* 2: output address */
        leaq    pm_memory_extent(%rip), %rdx    /* 3: end of the copy's page tables... */
        subq    %rbp, %rdx                      /* ...as an offset... */
        addq    %r12, %rdx                      /* ...in the copy */
        call    image_memory_check              /* returns only when all is clear */

        /* The 32-bit entry left its page tables in the loaded part's heap:
         * build them in their place in the copy, which is clear now, and
         * run on those (the kernel may be unpacked over the heap). */
        movq    %cr3, %rax
        leaq    (decompressor_heap + PAGE_TABLE_BYTES - 1)(%rip), %rcx /* the heap's first whole page, */
        andq    $~(PAGE_TABLE_BYTES - 1), %rcx  /* as the 32-bit entry finds it */
        cmpq    %rcx, %rax
        jne     1f                              /* another road's tables: kept */
        leaq    identity_page_tables(%rip), %r14 /* the tables in the loaded part... */
        subq    %rbp, %r14                      /* ...as an offset... */
        addq    %r12, %r14                      /* ...in the copy */
        movq    %r14, %rdi
        call    identity_tables_build
        movq    %r14, %cr3                      /* the same map, from the copy's tables */
1:
        movq    %r13, %rsi                      /* block address back */

        leaq    decompressor_stack_top(%rip), %rsp /* stack top of the loaded part... */
        subq    %rbp, %rsp                      /* ...as an offset... */
        addq    %r12, %rsp                      /* ...in the copy */

        pushq   %rsi                            /* keep the block address */

        leaq    zero_area_start(%rip), %rcx     /* end of the copied range... */
        subq    %rbp, %rcx                      /* ...is its length (a multiple of 8) */
        leaq    -8(%rbp,%rcx), %rsi             /* last source word */
        leaq    -8(%r12,%rcx), %rdi             /* last destination word */
        shrq    $3, %rcx                        /* count of 8-byte words */
        std                                     /* descending: the copy lies above the source */
        rep movsq                               /* copy, last word first */
        cld                                     /* direction up again at once */

        popq    %rsi                            /* block address back */
        leaq    after_copy_continue(%rip), %rax /* continuation in the loaded part... */
        subq    %rbp, %rax                      /* ...as an offset... */
        addq    %r12, %rax                      /* ...in the copy */
        jmp     *%rax                           /* from here on everything is the copy's */

/* ---- first in .text: continuation, running in the copy ----------------- */
        .section .text.after_copy_continue, "ax", @progbits
        .globl after_copy_continue
after_copy_continue:
        leaq    zero_area_start(%rip), %rdi     /* the copy's zero area... */
        leaq    zero_area_end(%rip), %rcx
        subq    %rdi, %rcx                      /* ...its length (a multiple of 8) */
        shrq    $3, %rcx                        /* in 8-byte words */
        xorl    %eax, %eax
        rep stosq                               /* zero it, ascending; the stack is empty now */

        /* The 32-bit road left the loaded part's head_gdt in force, and the
         * kernel may be unpacked over it. Move the table into the copy's
         * zero area past the stack, which the image tool keeps clear of the
         * kernel's run extent. Other roads keep the table they came with. */
        subq    $16, %rsp
        sgdt    (%rsp)                          /* limit at 0, base at 2 */
        movq    2(%rsp), %rax                   /* rax = base of the table in force */
        addq    $16, %rsp
        leaq    head_gdt(%rip), %rdx            /* the copy's head_gdt... */
        movq    %rdx, %rcx
        subq    %r12, %rcx                      /* ...as an offset... */
        addq    %rbp, %rcx                      /* ...in the loaded part */
        cmpq    %rcx, %rax
        jne     1f                              /* not the 32-bit entry's table: keep it */
        pushq   %rsi                            /* keep the block address */
        movq    %rdx, %rsi                      /* from the copy's head_gdt... */
        leaq    entry_gdt(%rip), %rdi           /* ...to entry_gdt */
        movl    $(HEAD_GDT_BYTES / 8), %ecx
        rep movsq                               /* the same descriptors, ascending */
        popq    %rsi
        leaq    entry_gdt(%rip), %rax
        movq    %rax, 2(%rax)                   /* base of its pseudo-descriptor (slot 0 and */
        lgdt    (%rax)                          /* the unused slot 0x08 hold it); selectors stay */
1:
        /* From here on a processor exception prints a line and halts
         * (exceptions.cpp); the table lies in the zero area past the stack,
         * like entry_gdt, and stays loaded into the kernel proper. */
        movq    %rsi, %r13                      /* the block, in a register the call keeps */
        call    exception_table_install         /* rsp is the stack top: 16-aligned */
        movq    %r13, %rsi                      /* block address back */

        /* The part has no global offset table (the link refuses .got entries
         * and dynamic relocations): every object is reached relative to the
         * instruction pointer, so the copy needs no address fix-up. */

        pushq   %rsi                            /* keep the block address */
        pushq   image_run_extent_value(%rip)    /* argument 7 on the stack; rsp stays 16-aligned */
        movq    %rsi, %rdi                      /* 1: block */
        leaq    decompressor_heap(%rip), %rsi   /* 2: the copy's heap (start of the zero area) */
        leaq    image_payload(%rip), %rdx       /* 3: the copy's compressed data */
        movq    image_payload_bytes_value(%rip), %rcx /* 4: its length */
        movq    %rbx, %r8                       /* 5: output address */
        movq    image_unpacked_size_value(%rip), %r9 /* 6: unpacked length */
        call    decompress_kernel               /* returns the kernel's first byte */
        addq    $8, %rsp                        /* drop argument 7 */
        popq    %rsi                            /* rsi = block for the kernel proper */
        jmp     *%rax                           /* into the kernel; never returns */

/* The 32-bit road's descriptor table while the kernel is unpacked and after
 * (see after_copy_continue); a bss object, so it lies past the stack. */
        .section .bss.entry_gdt, "aw", @nobits
        .balign 16
        .globl  entry_gdt
        .hidden entry_gdt
entry_gdt:
        .skip   HEAD_GDT_BYTES

        .section .text.after_copy_continue, "ax", @progbits
/* Halts for good. The 32-bit entry lands here when the processor check
 * fails; the code is the same in either mode. */
        .globl halt_loop
halt_loop:
        cli                                     /* no interrupt wakes us */
        hlt
        jmp     halt_loop                       /* an NMI or SMI may still resume */

        .section .note.GNU-stack, "", @progbits
