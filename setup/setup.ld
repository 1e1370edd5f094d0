/* Real-mode setup: linked at 0 (offsets in the setup segment equal image
 * file offsets) and made flat; it ends before the base-relocation block
 * at SETUP_RELOC_BLOCK_OFFSET. Run through the C preprocessor with
 * layout_constants.h. */
#include "layout_constants.h"

OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(setup_entry)

SECTIONS
{
    . = 0;
    .setup 0 : { KEEP(*(.setup)) }
    /DISCARD/ : { *(.note .note.*) *(.comment) *(.eh_frame) }
    ASSERT(SIZEOF(.setup) <= SETUP_RELOC_BLOCK_OFFSET, "setup overruns its sectors")
}
