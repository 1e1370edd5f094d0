/* The switch into protected mode. pm_far_jump (real mode; EAX = the 32-bit
 * entry address, EDX = the block's linear address) sets protection enable
 * and jumps to pm32_landing, which makes every segment flat and jumps to
 * the 32-bit entry with the block in ESI. protected_mode_handoff has loaded
 * the empty IDT and the setup's GDT (descriptor_selectors.h). */

#include "descriptor_selectors.h"

        .code16
        .section .text.pm_switch, "ax", @progbits

        .globl  pm_far_jump
pm_far_jump:
        movl    %edx, %esi                      /* ESI := the block */
        xorl    %ebx, %ebx                      /* EBX := CS * 16, the setup */
        movw    %cs, %bx                        /*   segment's linear base */
        shll    $4, %ebx
        addl    %ebx, landing_address           /* the far jump's offset: linear */
        jmp     1f                              /* a jump: the changed bytes are fetched anew */
1:      movw    $DATA_SELECTOR, %cx             /* data selector, for pm32_landing */
        movw    $TASK_SELECTOR, %di             /* task selector */
        movl    %cr0, %edx                      /* protection enable, */
        orb     $1, %dl                         /*   the other bits as they were */
        movl    %edx, %cr0
        .byte   0x66, 0xea                      /* far jump, 32-bit offset: */
landing_address:
        .long   pm32_landing                    /*   offset (made linear above) */
        .word   CODE_SELECTOR                   /*   code selector */

        .code32
pm32_landing:
        movw    %cx, %ds                        /* every data segment: flat data */
        movw    %cx, %es
        movw    %cx, %fs
        movw    %cx, %gs
        movw    %cx, %ss
        addl    %ebx, %esp                      /* the same stack, linear */
        ltr     %di                             /* task register: the task state */
        xorl    %ecx, %ecx                      /* the other registers zero */
        xorl    %edx, %edx
        xorl    %ebx, %ebx
        xorl    %ebp, %ebp
        xorl    %edi, %edi
        lldt    %cx                             /* a null LDT */
        jmp     *%eax                           /* into the 32-bit entry */

        .section .note.GNU-stack, "", @progbits
