/* setup_entry: the loader's far jump to offset 0x200 of the setup segment
 * lands on the header's two-byte jump to here. Expects DS = the setup
 * segment and a usable stack in SS:SP; nothing else.
 *
 * Stack room: when the loader's SS is not the setup segment the stack is
 * the 512 bytes above the heap's end (setup_bss's end, or the loader's
 * heap_end_offset); when it is, the loader's own stack stays in use and
 * setup_main keeps 512 bytes below SP free of heap. The setup keeps its
 * deepest call chain inside those 512 bytes: no routine holds a large
 * buffer on the stack (the linked stack budget is checked at build time). */

        .code16
        .section .entry, "ax", @progbits

        .globl  setup_entry
setup_entry:
        movw    %ds, %ax                        /* ES := DS */
        movw    %ax, %es
        cld                                     /* string operations run upwards */
        pushw   %ds                             /* far return to the next line with */
        pushw   $1f                             /*   CS = DS: code offsets equal */
        lretw                                   /*   data offsets from here on */
1:      movzwl  %sp, %esp                       /* the C++ code addresses the stack with ESP */
        xorl    %eax, %eax                      /* EAX := 1 when the loader's SS is the setup segment */
        movw    %ss, %dx
        movw    %ds, %cx
        cmpw    %cx, %dx
        sete    %al
        movzwl  %sp, %edx                       /* EDX := the loader's SP */
        calll   stack_top_choice                /* AX := the stack top (on the loader's stack) */
        movw    %ds, %dx                        /* SS := DS; moving SS holds off */
        movw    %dx, %ss                        /*   interrupts for one instruction, */
        movzwl  %ax, %esp                       /*   so SS:ESP changes as one */
        sti                                     /* the BIOS services need interrupts */
        cmpl    $0x5A5AAA55, setup_tail_signature  /* the whole setup loaded? */
        jne     no_signature
        movw    $setup_bss_start, %di           /* zero setup_bss: ES:DI up, */
        movw    $setup_bss_dwords, %cx          /*   4 bytes at a time */
        xorl    %eax, %eax
        rep stosl
        calll   setup_main                      /* never returns */

no_signature:
        movl    $signature_failure_text, %eax   /* the teletype alone: no serial port yet */
        calll   teletype_put_string
        /* fall through */
        .globl  halt_forever
halt_forever:
        hlt                                     /* wait; an interrupt resumes the loop */
        jmp     halt_forever                    /* and halts again */

signature_failure_text:
        .asciz  "\007No setup signature found...\n"

        .section .note.GNU-stack, "", @progbits
