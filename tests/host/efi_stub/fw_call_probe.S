/* Test machinery for the call gate: a stand-in firmware function that
 * records what fw_call hands it and disturbs what the gate must restore,
 * and a caller that enters fw_call at a chosen stack alignment with known
 * XMM0-XMM5 and reads them back afterwards. */

        .text
/* fw_probe_function: a UEFI x64 function (arguments in rcx, rdx, r8, r9,
 * then the stack slots above the 32-byte shadow area). */
        .globl fw_probe_function
fw_probe_function:
        movq    %rsp, probe_entry_rsp(%rip)     /* the call left rsp + 8 aligned, or not */
        movq    %rcx, probe_arguments+0(%rip)
        movq    %rdx, probe_arguments+8(%rip)
        movq    %r8, probe_arguments+16(%rip)
        movq    %r9, probe_arguments+24(%rip)
        movq    40(%rsp), %rax                  /* argument 5: above the return address and shadow area */
        movq    %rax, probe_arguments+32(%rip)
        movq    48(%rsp), %rax                  /* argument 6 */
        movq    %rax, probe_arguments+40(%rip)
        movq    fake_cr0(%rip), %rax            /* CR0 as the firmware finds it */
        movq    %rax, probe_cr0_seen(%rip)
        xorq    $0x10008, fake_cr0(%rip)        /* the firmware flips TS and WP */
        pcmpeqd %xmm0, %xmm0                    /* and clobbers XMM0-XMM5 */
        pcmpeqd %xmm1, %xmm1
        pcmpeqd %xmm2, %xmm2
        pcmpeqd %xmm3, %xmm3
        pcmpeqd %xmm4, %xmm4
        pcmpeqd %xmm5, %xmm5
        movq    probe_status(%rip), %rax        /* its status */
        ret

/* uint64_t fw_call_with(uint64_t skew, const uint64_t call[8], uint8_t xmm[96]):
 * loads XMM0-XMM5 from xmm, calls fw_call(call[0], call[1..6]) with call[6]
 * on the stack and rsp = skew mod 16 at the call, stores XMM0-XMM5 back
 * into xmm and returns fw_call's rax. */
        .globl fw_call_with
fw_call_with:
        pushq   %rbp
        movq    %rsp, %rbp
        pushq   %rdx                            /* the XMM buffer, at rbp - 8 */
        movdqu  0x00(%rdx), %xmm0
        movdqu  0x10(%rdx), %xmm1
        movdqu  0x20(%rdx), %xmm2
        movdqu  0x30(%rdx), %xmm3
        movdqu  0x40(%rdx), %xmm4
        movdqu  0x50(%rdx), %xmm5
        movq    %rsi, %r11                      /* the call's words */
        andq    $-16, %rsp
        subq    $16, %rsp
        addq    %rdi, %rsp                      /* rsp mod 16 = skew at the call */
        movq    48(%r11), %rax
        movq    %rax, (%rsp)                    /* argument 7 of fw_call: the function's sixth */
        movq    0(%r11), %rdi
        movq    8(%r11), %rsi
        movq    16(%r11), %rdx
        movq    24(%r11), %rcx
        movq    32(%r11), %r8
        movq    40(%r11), %r9
        call    fw_call
        movq    -8(%rbp), %rdx
        movdqu  %xmm0, 0x00(%rdx)
        movdqu  %xmm1, 0x10(%rdx)
        movdqu  %xmm2, 0x20(%rdx)
        movdqu  %xmm3, 0x30(%rdx)
        movdqu  %xmm4, 0x40(%rdx)
        movdqu  %xmm5, 0x50(%rdx)
        leave
        ret

        .section .note.GNU-stack, "", @progbits
