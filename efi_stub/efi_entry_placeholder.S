/* Stand-ins for the PE entry and the 64-bit EFI handover entry until the
 * EFI stub exists: each halts for good. */

        .code64

        .section .head.efi_pe, "ax", @progbits
        .globl pe_image_entry
pe_image_entry:
        cli                                     /* interrupts off */
        hlt                                     /* stop */
        jmp     pe_image_entry                  /* and stay stopped */

        .section .head.efi_handover, "ax", @progbits
        .globl handover_entry_64
handover_entry_64:
        cli                                     /* interrupts off */
        hlt                                     /* stop */
        jmp     handover_entry_64               /* and stay stopped */

        .section .note.GNU-stack, "", @progbits
