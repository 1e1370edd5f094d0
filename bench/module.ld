/* The guest module: one flat block from offset 0, its entry first. */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(bench_module_entry)
SECTIONS
{
    . = 0;
    .text : { KEEP(*(.text.entry)) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    /* Zeroed data inside the file: the flat bytes are all there is. */
    .data : { *(.data .data.*) *(.got .got.plt) *(.bss .bss.*) *(COMMON) }
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) *(.interp) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) *(.dynamic) }
}
