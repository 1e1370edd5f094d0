/* Layout of the real-mode setup: linked at offset 0 of the setup segment,
 * so offsets in the segment equal image file offsets, and made flat into
 * setup.bin (the boot sector and the setup sectors). Run through the C
 * preprocessor with layout_constants.h.
 *
 * The setup itself supplies the header values that follow from its link:
 * setup_sector_count, version_text_offset and heap_end_offset (the end of
 * setup_bss). The image tool writes every other byte of the boot sector's
 * headers over the zeros left here, and takes the tail signature's place
 * from the end of setup.bin. */
#include "layout_constants.h"

OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(setup_entry)

SECTIONS
{
    . = 0;
    setup_image_start = .;
    .boot_sector 0 : { KEEP(*(.boot_sector)) }

    /* The loader header's fields that the link decides. */
    .loader_fields 0x1f1 : {
        BYTE(SETUP_SECTOR_COUNT)                /* 0x1f1 setup_sector_count */
        . = 0x20e - 0x1f1;
        SHORT(version_text - 0x200)             /* 0x20e version_text_offset */
        . = 0x224 - 0x1f1;
        SHORT(setup_bss_end)                    /* 0x224 heap_end_offset */
        . = 0x268 - 0x1f1;
    }

    /* The header's jump at 0x200 leads here. The entry, what it runs
     * before the signature check and the check's failure path (the message
     * through the gateway) come first, so that a loader that loads a
     * single setup sector still loads all of it. */
    .entry SETUP_ENTRY_OFFSET : {
        KEEP(*(.entry))
        *(.text.early)
        early_code_end = .;
    }
    .text : { *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }

    /* Global constructors would never run; dynamic-link tables have no
     * place in a flat binary: both refused below. */
    .init_array : { *(.init_array .init_array.* .ctors .ctors.* .fini_array .fini_array.* .dtors .dtors.*) }
    .got : { *(.got) *(.igot) *(.got.plt) *(.igot.plt) }
    .rel.dyn : { *(.rel.*) *(.rela.*) }

    /* After every other byte of code and data: a loader that loaded too
     * few sectors leaves it out. */
    .tail_signature ALIGN(4) : {
        setup_tail_signature = .;
        LONG(SETUP_TAIL_SIGNATURE)
    }
    setup_code_end = .;

    /* Zeroed by setup_entry in 4-byte units; the heap starts at its end. */
    .bss ALIGN(16) (NOLOAD) : {
        setup_bss_start = .;
        *(.bss .bss.*) *(COMMON)
        . = ALIGN(16);
        setup_bss_end = .;
    }
    setup_bss_dwords = (setup_bss_end - setup_bss_start) / 4;

    /DISCARD/ : {
        *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash)
        *(.note .note.*) *(.comment) *(.eh_frame .eh_frame_hdr) *(.plt .plt.*)
    }

    ASSERT(SIZEOF(.boot_sector) == 0x82, "the boot sector's code and text must end before the PE header")
    ASSERT(setup_code_end <= SETUP_RELOC_BLOCK_OFFSET,
           "the setup overruns its sectors (their last 32 bytes hold the base-relocation block)")
    ASSERT(early_code_end <= 0x400, "the signature check and what it runs must lie in the first setup sector")
    ASSERT(setup_bss_end + 0x200 <= 0x10000, "setup_bss and the stack above it must fit the segment")
    ASSERT(SIZEOF(.init_array) == 0, "the setup must have no global constructors")
    ASSERT(SIZEOF(.got) == 0, "the setup must have no global offset table")
    ASSERT(SIZEOF(.rel.dyn) == 0, "the setup must have no dynamic relocations")
}
