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

#include "layout_constants.h"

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
        cmpl    $SETUP_TAIL_SIGNATURE, setup_tail_signature /* the whole setup loaded? */
        jne     no_signature
        movw    $setup_bss_start, %di           /* zero setup_bss: ES:DI up, */
        movw    $setup_bss_dwords, %cx          /*   4 bytes at a time */
        xorl    %eax, %eax
        rep stosl
        calll   setup_main                      /* never returns */

        .globl  halt_forever
halt_forever:
        hlt                                     /* wait; an interrupt resumes the loop */
        jmp     halt_forever                    /* and halts again */

no_signature:
        /* The rest of the setup may not be loaded: only the entry and the
         * gateway lie in the first setup sector. So the message is written
         * here, one character at a time through the gateway, from a frame
         * built as reg_frame_reset leaves one (all zero, carry set, DS and
         * ES the setup segment, FS and GS the current ones), with AH = 0Eh
         * (teletype output), BX = 7 (page 0, colour 7) and CX = 1. The
         * teletype alone: setup_bss, where a serial port would be named,
         * is not zeroed and may not be loaded either. The frame, a call and
         * the gateway's own use fit the 512 bytes of stack the rules give. */
        pushl   $1                              /* EFLAGS: carry set, the rest clear */
        pushw   %ds                             /* DS */
        pushw   %ds                             /* ES */
        pushw   %fs                             /* FS */
        pushw   %gs                             /* GS */
        pushl   $0x0e00                         /* EAX: AH = 0Eh, AL set per character */
        pushl   $1                              /* ECX */
        pushl   $0                              /* EDX */
        pushl   $7                              /* EBX */
        xorl    %eax, %eax
        pushl   %eax                            /* the stack pointer slot, */
        pushl   %eax                            /*   EBP, */
        pushl   %eax                            /*   ESI */
        pushl   %eax                            /*   and EDI: the frame is complete */
        movw    %sp, %bp                        /* BP = the frame (SS = DS) */
        movw    $signature_failure_text, %si    /* the gateway keeps SI and BP */
2:      lodsb                                   /* AL = the next character */
        testb   %al, %al
        jz      halt_forever                    /* the whole text written */
        cmpb    $10, %al                        /* a line feed is preceded */
        jne     3f                              /*   by a carriage return */
        movb    $13, %al
        calll   teletype_out
        movb    $10, %al
3:      calll   teletype_out
        jmp     2b

/* The character in AL to the teletype, through the frame at BP. */
teletype_out:
        movb    %al, 0x1c(%bp)                  /* AL of the frame */
        movzwl  %bp, %edx                       /* in: the frame */
        xorl    %ecx, %ecx                      /* no out frame */
        movb    $0x10, %al                      /* video services */
        jmp     bios_interrupt_call             /* returns to our caller */

signature_failure_text:
        .asciz  "\007No setup signature found...\n"

        .section .note.GNU-stack, "", @progbits
