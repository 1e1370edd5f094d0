/* The test kernel, linked like the kernel proper: physical 0x1000000,
   virtual 0xffffffff81000000, entry at its first byte. Four loadable
   segments (text, rodata, data, data+bss) and a note. File offsets run
   0x1000 ahead of the physical offsets, so every segment only ever moves
   down when the boot image places it. */

OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(_start)

tk_link_virt = 0xffffffff81000000;
tk_link_phys = 0x1000000;
tk_abs_anchor = 0x1000;         /* absolute: stays put when the kernel moves */

PHDRS
{
    text   PT_LOAD FLAGS(5);    /* r-x */
    rodata PT_LOAD FLAGS(4);    /* r-- */
    data   PT_LOAD FLAGS(6);    /* rw- */
    bss    PT_LOAD FLAGS(6);    /* rw-, memory size beyond its file size */
    note   PT_NOTE FLAGS(4);
}

SECTIONS
{
    . = tk_link_virt;

    .text : AT(ADDR(.text) - tk_link_virt + tk_link_phys) {
        _text = .;
        KEEP(*(.text.entry))
        *(.text .text.*)
    } :text

    . = ALIGN(4096);
    .rodata : AT(ADDR(.rodata) - tk_link_virt + tk_link_phys) {
        *(.rodata.entry)
        *(.rodata .rodata.*)
        *(.data.rel.ro .data.rel.ro.*)
    } :rodata

    .notes : AT(ADDR(.notes) - tk_link_virt + tk_link_phys) {
        KEEP(*(.note.orvik))
    } :rodata :note

    . = ALIGN(4096);
    .data : AT(ADDR(.data) - tk_link_virt + tk_link_phys) {
        *(.data.entry)
        *(.data .data.*)
        tk_ctors_start = .;
        *(.init_array*) *(.ctors*)
        tk_ctors_end = .;
    } :data

    . = ALIGN(4096);
    .data.late : AT(ADDR(.data.late) - tk_link_virt + tk_link_phys) {
        KEEP(*(.tk_late))
    } :bss

    .bss : AT(ADDR(.bss) - tk_link_virt + tk_link_phys) {
        . = ALIGN(8);
        __bss_start = .;
        *(.bss.page_tables)
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(8);
        _end = .;
    } :bss

    /DISCARD/ : {
        *(.eh_frame*) *(.comment) *(.note.GNU-stack) *(.note.gnu.*)
        *(.fini_array*) *(.dtors*)
    }
}

ASSERT(_start == tk_link_virt, "the entry must be the kernel's first byte")
ASSERT(_text == _start, "nothing may come before the entry")
ASSERT(SIZEOF(.data.late) > 0, "the last segment needs file bytes before .bss")
ASSERT(SIZEOF(.bss) > 0, "the last segment needs memory beyond its file bytes")
ASSERT(_end - _start <= 0x2000000, "kernel larger than the range its page tables map")
ASSERT((__bss_start % 8) == 0 && (_end % 8) == 0, "the entry clears .bss in 8-byte words")
ASSERT(tk_ctors_end == tk_ctors_start, "global constructors would never run")
