/* The two UEFI doors and their common tail.
 *
 * pe_image_entry (pm 0x210): the firmware starts the image as an EFI
 * application; rcx = image handle, rdx = system table.
 * handover_entry_64 (pm 0x390): a loader that built a block hands over;
 * rdi = image handle, rsi = system table, rdx = the block, whose
 * entry32_address names where the protected-mode part runs.
 *
 * Both record the handle and the table in firmware_context, make its
 * call_gate the run address of fw_call (the image holds its offset), run
 * efi_main on a block and jump to image_self_copy of the part at the block's
 * entry32_address, which efi_main leaves pointing at the moved copy when it
 * moved the image. Neither returns; a failure halts with the interrupt flag
 * as found. Both run on the stack they are entered with. The block is used
 * by its whole 64-bit address, so one above 4 GiB works too. The part leaves
 * for image_self_copy from below 4 GiB, as its 32-bit entry32_address says:
 * a part that the firmware ran above 4 GiB has been moved there by efi_main,
 * which takes the run address whole from the instruction pointer. */
#include "boot_block_offsets.h"
#include "layout_constants.h"

        .code64

/* ---- pm 0x210: PE entry, then the common tail --------------------------- */
        .section .head.efi_pe, "ax", @progbits
        .globl pe_image_entry
pe_image_entry:
        leaq    firmware_context(%rip), %rax    /* run address of the context */
        movq    %rcx, (%rax)                    /* ImageHandle */
        movq    %rdx, 8(%rax)                   /* SystemTable */
        movq    %rax, firmware_context_ptr(%rip)
        leaq    pm_base(%rip), %rbx             /* rbx = run address of offset 0 (never returned to) */
        addq    %rbx, FIRMWARE_CONTEXT_CALL_GATE(%rax) /* call_gate: offset -> run address, once */
        movq    %rax, %rdi                      /* build_boot_block(context) */
        call    build_boot_block                /* a new block, or 0 */
        testq   %rax, %rax
        jz      efi_halt                        /* it said why */
        movl    %ebx, BLOCK_ENTRY32_ADDRESS(%rax) /* the part runs here, not at 0x100000 (low half only) */
        movq    %rax, %rsi                      /* the block */
        jmp     efi_entry_main                  /* the gate is relocated already */

/* Common tail; rsi = block. */
        .globl efi_entry_tail
efi_entry_tail:
        leaq    pm_base(%rip), %rax             /* run address of offset 0 */
        movq    firmware_context_ptr(%rip), %rdi
        addq    %rax, FIRMWARE_CONTEXT_CALL_GATE(%rdi) /* call_gate: offset -> run address, once */
efi_entry_main:
        movq    firmware_context_ptr(%rip), %rdi /* efi_main(context, block) */
        call    efi_main                        /* the block, or 0 */
        testq   %rax, %rax
        jz      efi_halt
        movq    %rax, %rsi                      /* rsi = block for image_self_copy, by its full address */
        movl    BLOCK_ENTRY32_ADDRESS(%rax), %eax /* the part's address, zero-extended */
        addq    $PM_SELF_COPY_OFFSET, %rax      /* its image_self_copy */
        jmp     *%rax                           /* interrupts off, efi_main's gdt loaded */
efi_halt:
        hlt                                     /* halted for good */
        jmp     efi_halt

/* ---- pm 0x390: 64-bit handover entry ------------------------------------- */
        .section .head.efi_handover, "ax", @progbits
        .globl handover_entry_64
handover_entry_64:
        leaq    firmware_context(%rip), %rax    /* run address of the context */
        movq    %rdi, (%rax)                    /* ImageHandle */
        movq    %rsi, 8(%rax)                   /* SystemTable */
        movq    %rax, firmware_context_ptr(%rip)
        movq    %rdx, %rsi                      /* the loader's block */
        jmp     efi_entry_tail

        .section .note.GNU-stack, "", @progbits
