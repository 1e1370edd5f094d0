/* fw_call: the one call gate from the stub into UEFI firmware.
 *
 * In (System V): rdi = firmware function, rsi, rdx, rcx, r8, r9 = its
 * arguments 1-5, the word above the return address = its argument 6.
 * Out: rax = the function's EFI_STATUS, unchanged.
 *
 * The firmware takes rcx, rdx, r8, r9 and stack slots above a 32-byte
 * shadow area, with rsp 16-aligned at the call. Around the call the gate
 * clears CR0.TS (the firmware may use SSE) and keeps CR0 and XMM0-XMM5 as
 * they were; the firmware itself keeps rbx, rbp, rdi, rsi, r12-r15.
 *
 * Frame below the aligned rsp: 0-95 XMM0-XMM5, 96 CR0 as found. */

#ifdef ORVIK_HOST_BUILD
/* The host tests run the gate in user mode, where CR0 is out of reach: a
 * word of the test (fake_cr0) takes its place. */
#define CR0_TO_RAX movq fake_cr0(%rip), %rax
#define CLEAR_TS andq $~8, fake_cr0(%rip)
#define RCX_TO_CR0 movq %rcx, fake_cr0(%rip)
#else
#define CR0_TO_RAX movq %cr0, %rax
#define CLEAR_TS clts
#define RCX_TO_CR0 movq %rcx, %cr0
#endif

#define XMM_SAVE 0
#define CR0_SAVE 96
#define FRAME_BYTES 112
#define CALL_AREA 48          /* 32-byte shadow area, slots for arguments 5 and 6 */

        .code64
        .text
        .globl fw_call
        .type fw_call, @function
        .p2align 4
fw_call:
        pushq   %rbp                            /* keep the caller's frame pointer */
        movq    %rsp, %rbp                      /* rbp + 16 = argument 6 on the caller's stack */
        subq    $FRAME_BYTES, %rsp              /* room for the saved state */
        andq    $-16, %rsp                      /* aligned, whatever the caller's alignment */
        CR0_TO_RAX                              /* CR0 as found, TS included */
        movq    %rax, CR0_SAVE(%rsp)            /* kept for the way back */
        CLEAR_TS                                /* TS clear: SSE use does not fault */
        movdqa  %xmm0, XMM_SAVE+0x00(%rsp)      /* save XMM0-XMM5 */
        movdqa  %xmm1, XMM_SAVE+0x10(%rsp)
        movdqa  %xmm2, XMM_SAVE+0x20(%rsp)
        movdqa  %xmm3, XMM_SAVE+0x30(%rsp)
        movdqa  %xmm4, XMM_SAVE+0x40(%rsp)
        movdqa  %xmm5, XMM_SAVE+0x50(%rsp)
        movq    16(%rbp), %rax                  /* argument 6 from the caller's stack */
        subq    $CALL_AREA, %rsp                /* shadow area and two slots; still 16-aligned */
        movq    %r9, 32(%rsp)                   /* argument 5 into the first slot */
        movq    %rax, 40(%rsp)                  /* argument 6 into the second */
        movq    %rdi, %rax                      /* the function */
        movq    %r8, %r9                        /* argument 4 */
        movq    %rcx, %r8                       /* argument 3 */
        movq    %rsi, %rcx                      /* argument 1; rdx keeps argument 2 */
        call    *%rax                           /* into the firmware */
        addq    $CALL_AREA, %rsp                /* back to the saved state */
        movdqa  XMM_SAVE+0x00(%rsp), %xmm0      /* restore XMM0-XMM5 */
        movdqa  XMM_SAVE+0x10(%rsp), %xmm1
        movdqa  XMM_SAVE+0x20(%rsp), %xmm2
        movdqa  XMM_SAVE+0x30(%rsp), %xmm3
        movdqa  XMM_SAVE+0x40(%rsp), %xmm4
        movdqa  XMM_SAVE+0x50(%rsp), %xmm5
        movq    CR0_SAVE(%rsp), %rcx            /* CR0 as found... */
        RCX_TO_CR0                              /* ...whatever the firmware did to it */
        leave                                   /* caller's rsp and rbp back */
        ret                                     /* rax = the status, unchanged */
        .size fw_call, . - fw_call

        .section .note.GNU-stack, "", @progbits
