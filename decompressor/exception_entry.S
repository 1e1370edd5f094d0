/* Entry stubs of the decompressor's interrupt table, one per processor
 * exception, 16 bytes apart (exception_table_install computes their
 * addresses from that), and the common path into exception_report.
 *
 * The processor pushes SS, RSP, RFLAGS, CS and RIP (the stack aligned to 16
 * first), and for vectors 8, 10-14, 17, 21, 29 and 30 an error code; each
 * stub makes the frame the same for every vector: error code (0 where the
 * processor gave none), then the vector on top. Nothing returns but the
 * stub of the non-maskable interrupt. */

        .code64

/* One stub; the vectors with an error code of their own push none here.
 * A non-maskable interrupt (vector 2) reports no fault of ours: its stub
 * returns to where it came, and the boot goes on. */
        .macro exception_stub vector
        .balign 16
        .if \vector == 2
        iretq                                   /* back to the interrupted instruction */
        .exitm
        .endif
        .if \vector != 8 && (\vector < 10 || \vector > 14) && \vector != 17 && \vector != 21 && \vector != 29 && \vector != 30
        pushq   $0                              /* no error code from the processor: a 0 in its place */
        .endif
        pushq   $\vector                        /* the vector */
        jmp     exception_common                /* one path for all */
        .endm

        .section .text.exception_stubs, "ax", @progbits
        .balign 16
        .globl exception_stubs
        .hidden exception_stubs
exception_stubs:
        .irp v, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        exception_stub \v
        .endr
        /* Each stub starts on a 16-byte boundary: a longer one would push the
         * last past 32 * 16 bytes, which the link script refuses. */
        .globl exception_stubs_end
        .hidden exception_stubs_end
exception_stubs_end:

exception_common:
        cld                                     /* the C++ code expects the direction flag clear */
        movq    %rsp, %rdi                      /* argument: the frame (vector first) */
        andq    $-16, %rsp                      /* call with the stack 16-aligned */
        call    exception_report                /* prints and halts; never returns */
        jmp     halt_loop                       /* should it return after all: halt */

        .section .note.GNU-stack, "", @progbits
