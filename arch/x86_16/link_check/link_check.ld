/* Link of the real-mode check: everything at offsets 0-0xffff of one
 * segment, as the setup lays itself out, so that 16-bit addresses fit. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)

SECTIONS
{
    . = 0;
    .text : { *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .bss : { *(.bss .bss.*) }
    /DISCARD/ : { *(.note .note.*) *(.comment) *(.eh_frame) }
    ASSERT(. <= 0x10000, "common/ outgrows a real-mode segment")
    ASSERT(SIZEOF(.got) == 0, "real-mode code must have no global offset table")
}
