/* bios_interrupt_call (vector in AL, in frame in EDX, out frame or 0 in
 * ECX): the setup's one gateway into the BIOS. A frame is 44 bytes, the
 * general registers in pushal order, then GS, FS, ES, DS and EFLAGS, so
 * whole frames move between memory and registers with block pushes and
 * pops. The caller's general registers, FS, GS and EFLAGS come back as
 * they were; DS and ES come back as the setup segment. */

        .code16
        .section .text.early, "ax", @progbits

        .globl  bios_interrupt_call
bios_interrupt_call:
        cmpb    %al, interrupt_vector           /* the interrupt instruction's operand */
        je      1f
        movb    %al, interrupt_vector           /* set this call's vector there */
1:      jmp     2f                              /* a jump: the changed byte is fetched anew */
2:      pushfl                                  /* the caller's flags, */
        pushw   %fs                             /*   FS and GS */
        pushw   %gs
        pushal                                  /*   and general registers */
        pushl   %ecx                            /* the out pointer, for after the call */
        subw    $44, %sp                        /* room for the input frame */
        movl    %edx, %esi                      /* copy *in to SS:SP (DS = ES = SS) */
        movzwl  %sp, %edi
        movw    $11, %cx                        /* 44 bytes, 4 at a time */
        rep movsl
        popal                                   /* EDI ... EAX from the frame (the ESP slot is skipped) */
        popw    %gs                             /* then its segments */
        popw    %fs
        popw    %es
        popw    %ds
        popfl                                   /* and its flags */
        .byte   0xcd                            /* int imm8 */
interrupt_vector:
        .byte   0x00                            /*   the vector, set above */
        pushfl                                  /* the registers as the BIOS left them, */
        pushw   %ds                             /*   as a frame on the stack */
        pushw   %es
        pushw   %fs
        pushw   %gs
        pushal
        cld                                     /* the setup's own state again: */
        movzwl  %sp, %esp                       /*   ESP's upper half clear, */
        movw    %cs, %ax                        /*   DS = ES = the setup segment */
        movw    %ax, %ds
        movw    %ax, %es
        movl    44(%esp), %edi                  /* the out pointer */
        testl   %edi, %edi                      /* none: the frame is dropped */
        jz      3f
        movl    %esp, %esi                      /* copy the frame to *out */
        movw    $11, %cx
        rep movsl
3:      addw    $48, %sp                        /* drop the frame and the out pointer */
        popal                                   /* the caller's registers, */
        popw    %gs                             /*   GS, FS */
        popw    %fs
        popfl                                   /*   and flags (its interrupt flag too) */
        retl

        .section .note.GNU-stack, "", @progbits
