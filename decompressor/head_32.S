/* The 32-bit entry: from flat 32-bit protected mode without paging into
 * long mode, then on to the 64-bit entry of the same loaded part.
 *
 * Nothing here knows its address in advance: every reference to the part's
 * own code and data is relative to position_probe, whose run address the
 * entry learns through a call. */

#include "boot_block_offsets.h"
#include "descriptor_selectors.h"
#include "layout_constants.h"
#include "head_32_layout.h"

        .section ".head.entry32", "ax", @progbits
        .code32
        .globl protected_mode_entry_32
        .hidden protected_mode_entry_32
        .type protected_mode_entry_32, @function
protected_mode_entry_32:
        cld                                     # string stores below run upwards
        testb $LOADER_SEGMENTS_PRESET, BLOCK_LOADER_FLAGS(%esi) # loader kept its own segments?
        jnz 1f                                  # yes: segments and interrupt flag stay as they are
        cli                                     # no interrupts from here to the kernel proper
        movl $DATA_SELECTOR, %eax               # flat data selector of the caller's table
        movl %eax, %ds
        movl %eax, %es
        movl %eax, %ss
1:
        /* Run address: the block's probe slot serves as a one-word stack. */
        leal (BLOCK_POSITION_PROBE_SLOT + 4)(%esi), %esp # esp just above the slot
        call position_probe                     # return address lands in the slot
position_probe:
        popl %ebp                               # ebp = run address of position_probe
        movl %ebp, %ebx
        subl $(position_probe - protected_mode_entry_32), %ebx # ebx = run address of pm offset 0

        /* The processor check runs on the loaded part's own stack. */
        leal (decompressor_stack_top - position_probe)(%ebp), %esp # esp = run + stack top offset
        call long_mode_cpu_check
        testl %eax, %eax                        # 0: the processor can run the kernel
        jnz halt_loop                           # else halt without a word

        /* Our own descriptor table; its first slot is its pseudo-descriptor. */
        leal (head_gdt - position_probe)(%ebp), %eax # eax = run address of head_gdt
        movl %eax, 2(%eax)                      # base field of the pseudo-descriptor
        lgdt (%eax)                             # limit 0x30, base just written

        movl %cr4, %eax
        orl $CR4_PAE, %eax                      # physical address extension on
        movl %eax, %cr4

        /* Identity map of the first 4 GiB, six pages (level 4, level 3,
         * then four level-2 pages), in the loaded part's heap below its
         * stack: memory this entry is given. Their place in the copy may be
         * no RAM, or hold what the boot still needs; the protected-mode part checks
         * that before it writes anything there, and builds them there then. */
        leal (decompressor_heap + PAGE_TABLE_BYTES - 1 - position_probe)(%ebp), %edx
        andl $~(PAGE_TABLE_BYTES - 1), %edx     # edx = page 0: the heap's first whole page
        movl %edx, %edi                         # clear all six pages
        xorl %eax, %eax
        movl $(IDENTITY_PAGE_TABLE_PAGES * PAGE_TABLE_BYTES / 4), %ecx # in 4-byte words
        rep stosl

        leal (PAGE_TABLE_BYTES + UPPER_TABLE_FLAGS)(%edx), %eax # page 1 + flags
        movl %eax, (%edx)                       # level-4 entry 0

        leal (2 * PAGE_TABLE_BYTES + UPPER_TABLE_FLAGS)(%edx), %eax # page 2 + flags
        leal PAGE_TABLE_BYTES(%edx), %edi       # edi = level-3 entry 0
        movl $4, %ecx                           # one entry per GiB
3:
        movl %eax, (%edi)                       # low half only; the high half stays 0
        addl $PAGE_TABLE_BYTES, %eax            # next level-2 page
        addl $8, %edi                           # next entry
        decl %ecx
        jnz 3b

        leal (2 * PAGE_TABLE_BYTES)(%edx), %edi # edi = first level-2 entry
        movl $LARGE_PAGE_FLAGS, %eax            # physical 0 + flags
        movl $LARGE_PAGE_COUNT, %ecx            # 2048 entries over pages 2-5
4:
        movl %eax, (%edi)                       # k * 2 MiB + flags
        addl $LARGE_PAGE_BYTES, %eax            # next 2 MiB
        addl $8, %edi                           # next entry
        decl %ecx
        jnz 4b

        movl %edx, %cr3                         # page 0 is the top level

        movl $MSR_EFER, %ecx
        rdmsr                                   # edx:eax = EFER
        orl $EFER_LONG_MODE_ENABLE, %eax        # long mode enable
        wrmsr

        xorl %eax, %eax
        lldt %ax                                # no local descriptor table
        movl $TASK_SELECTOR, %eax
        ltr %ax                                 # task register: the task-state slot

        /* Paging on makes long mode active; the far return loads the 64-bit
         * code selector and lands on the 64-bit entry of the loaded part. */
        pushl $CODE_SELECTOR                    # cs for the far return
        leal PM_ENTRY64_OFFSET(%ebx), %eax      # run + 0x200
        pushl %eax                              # eip for the far return
        movl $CR0_PROTECTION_AND_PAGING, %eax   # exactly PE and PG, every other bit clear
        movl %eax, %cr0
        lret                                    # 32-bit far return into the 64-bit code
        .size protected_mode_entry_32, . - protected_mode_entry_32

/* Can this processor run the kernel? eax = 0 yes, 1 no. Runs with the flags
 * register cleared and restores it; keeps every register but eax. May clear
 * the Intel bit that hides execute-disable. */
        .section ".text.cpu_check32", "ax", @progbits
        .code32
        .globl long_mode_cpu_check
        .hidden long_mode_cpu_check
        .type long_mode_cpu_check, @function
long_mode_cpu_check:
        pushfl                                  # the caller's flags, restored on return
        pushl %ebx                              # cpuid and rdmsr clobber these
        pushl %ecx
        pushl %edx
        pushl $0
        popfl                                   # every flag clear

        xorl %eax, %eax
        cpuid                                   # leaf 0: highest leaf, vendor
        cmpl $1, %eax
        jb 8f                                   # no leaf 1: fail

        cmpl $0x756e6547, %ebx                  # "Genu"
        jne 5f
        cmpl $0x49656e69, %edx                  # "ineI"
        jne 5f
        cmpl $0x6c65746e, %ecx                  # "ntel"
        jne 5f
        movl $1, %eax
        cpuid                                   # leaf 1: eax = signature
        movl %eax, %ebx
        andl $0x0ff00f00, %ebx
        shrl $8, %ebx                           # ebx = family, extended family above
        andl $0x000f00f0, %eax
        shrl $4, %eax                           # eax = model, extended model above
        cmpl $6, %ebx
        ja 6f                                   # family above 6: look at the register
        jb 5f                                   # below 6: leave it alone
        cmpl $0xd, %eax
        jb 5f                                   # family 6 before model 0xd: leave it alone
6:
        movl $MSR_MISC_ENABLE, %ecx
        rdmsr                                   # edx:eax = misc-enable
        testl $4, %edx                          # bit 34: execute-disable hidden?
        jz 5f                                   # no: the register stays unwritten
        andl $~4, %edx                          # show execute-disable again
        wrmsr
5:
        movl $1, %eax
        cpuid                                   # leaf 1: edx = base features
        andl $REQUIRED_LEAF1_EDX, %edx
        cmpl $REQUIRED_LEAF1_EDX, %edx
        jne 8f                                  # any required bit missing: fail

        movl $0x80000000, %eax
        cpuid                                   # highest extended leaf
        cmpl $0x80000001, %eax
        jb 8f                                   # no leaf 0x80000001: fail

        movl $0x80000001, %eax
        cpuid
        btl $29, %edx                           # long mode
        jnc 8f

        xorl %eax, %eax                         # can run it
        jmp 9f
8:
        movl $1, %eax                           # cannot
9:
        popl %edx
        popl %ecx
        popl %ebx
        popfl                                   # the caller's flags again
        ret
        .size long_mode_cpu_check, . - long_mode_cpu_check

/* Slot 0 holds the table's own pseudo-descriptor; the null selector is never
 * loaded, so the slot is free for it. */
        .section ".data.head_gdt", "aw", @progbits
        .balign 16
        .globl head_gdt
        .hidden head_gdt
        .type head_gdt, @object
head_gdt:
        .word HEAD_GDT_BYTES                    # 0x00: limit
        .long 0                                 #       base, written by the entry
        .word 0
        .quad 0                                 # 0x08: unused
        .quad 0x00af9a000000ffff                # CODE_SELECTOR: 64-bit code, ring 0
        .quad 0x00cf92000000ffff                # DATA_SELECTOR: flat 4 GiB data, ring 0
        .quad 0x0080890000000000                # TASK_SELECTOR: available task state, base 0
        .quad 0                                 #       its high half
        .size head_gdt, . - head_gdt

        .section .note.GNU-stack, "", @progbits
