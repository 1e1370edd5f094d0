/* The test loader lives at 8 MiB: clear of a part loaded at 1 MiB and
 * below every output address (16 MiB and up). */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(loader_start)

SECTIONS
{
    . = 0x800000;
    loader_image_start = .;
    .text : {
        KEEP(*(.multiboot))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .bss : {
        *(.bss .bss.*)
        *(COMMON)
    }
    . = ALIGN(4096);
    loader_image_end = .;
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) }
}
