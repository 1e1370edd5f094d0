/* Placeholder real-mode setup: fills file offsets 0x0000-0x3dfb of the
 * image with stubs that only halt, the version text and the setup tail
 * signature, until the real setup exists. The image tool writes the
 * "MZ" word, the PE/COFF headers, the loader header (0x1ef-0x267) and the
 * base-relocation block over the zeros left here. */

#include "layout_constants.h"

        .code16
        .section .setup, "ax", @progbits

        .org    0x02
        ljmp    $0x07c0, $0x0007                /* booted as a sector: on to the stub below */

        .org    0x07
boot_sector_halt:
        cli                                     /* interrupts off */
        hlt                                     /* stop */
        jmp     boot_sector_halt                /* and stay stopped */

        .org    SETUP_ENTRY_OFFSET              /* the loader header's setup_jump lands here */
        .globl  setup_entry
setup_entry:
        cli                                     /* interrupts off */
        hlt                                     /* stop */
        jmp     setup_entry                     /* and stay stopped */

        .org    SETUP_VERSION_TEXT_OFFSET       /* version text, at version_text_offset + 0x200 */
version_text:
        .asciz  "Orvik test build (placeholder setup)"

        .org    SETUP_TAIL_SIGNATURE_OFFSET     /* last word of the setup's code and data */
setup_tail_signature:
        .long   SETUP_TAIL_SIGNATURE

        .section .note.GNU-stack, "", @progbits
