/* Layout of the protected-mode part, linked at 0 as a position-independent
 * executable (ld -pie --no-dynamic-linker) and run wherever it was loaded.
 * Run through the C preprocessor with layout_constants.h.
 *
 * The image tool defines the payload-dependent values as absolute symbols:
 *   image_copy_distance  distance from the output address to the copy
 *   image_payload_bytes  length of the gzip member in .payload
 *   image_unpacked_size  kernel image + relocation table, unpacked
 *   image_run_extent     memory the kernel proper needs from the output address
 *
 * Everything is one loadable segment: the tool flattens it into the file at
 * PM_FILE_OFFSET, and the bytes past the file contents (the zero area) are cleared
 * by the code itself. */
#include "layout_constants.h"

OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(long_mode_entry_64)

PHDRS
{
    pm PT_LOAD FLAGS(7);
}

SECTIONS
{
    . = 0;
    pm_base = .;

    .head.entry32 PM_ENTRY32_OFFSET : { KEEP(*(.head.entry32)) } :pm
    .head.entry64 PM_ENTRY64_OFFSET : { KEEP(*(.head.entry64)) } :pm
    .head.efi_pe PM_PE_ENTRY_OFFSET : { KEEP(*(.head.efi_pe)) } :pm
    .head.self_copy PM_SELF_COPY_OFFSET : { KEEP(*(.head.self_copy)) } :pm
    .head.efi_handover PM_HANDOVER64_OFFSET : { KEEP(*(.head.efi_handover)) } :pm

    /* The gzip member, given to the link as a raw binary input file. */
    .payload PM_PAYLOAD_OFFSET : {
        image_payload = .;
        *payload.bin(.data)
        image_payload_end = .;
    } :pm

    .text ALIGN(64) : {
        KEEP(*(.text.after_copy_continue))
        *(.text.cpu_check32)
        /* zlib's decode loop, where nearly all the unpacking time goes, must
         * not straddle a page: under an emulator's translator a loop across
         * a page boundary runs far slower (see decompressor/inflate_fast.cpp). */
        *(.text.z_inflate_fast)
        inflate_fast_end = .;
        *(.text .text.*)
    } :pm

    /* The payload-dependent values as data: a PIE link refuses them as
     * immediates (it cannot tell they are absolute), so code loads them
     * relative to the instruction pointer from here. */
    .rodata ALIGN(64) : {
        image_copy_distance_value = .;  QUAD(image_copy_distance)
        image_payload_bytes_value = .;  QUAD(image_payload_bytes)
        image_unpacked_size_value = .;  QUAD(image_unpacked_size)
        image_run_extent_value = .;     QUAD(image_run_extent)
        *(.rodata .rodata.*)
    } :pm

    .data ALIGN(64) : {
        *(.data.head_gdt)
        /* The EFI stub's firmware_context (efi_stub/firmware_context.h):
         * eleven words that the entries and efi_main fill, then call_gate,
         * which holds the offset of fw_call until an entry adds the run
         * address, then firmware_64bit = 1. Laid out here because only the
         * link knows that offset, and a stored address would need a
         * dynamic relocation. */
        . = ALIGN(8);
        firmware_context = .;
        . += FIRMWARE_CONTEXT_CALL_GATE;
        QUAD(ABSOLUTE(fw_call))
        BYTE(1)
        . = ALIGN(8);
        *(.data .data.*)
        pm_data_end = .;
    } :pm

    /* Dynamic-link tables: a PIE link makes them even when nothing uses
     * them. They must stay empty (asserted below); their space is none. */
    /* Global constructors would never run: refused below. */
    .init_array : { *(.init_array .init_array.* .ctors .ctors.* .fini_array .fini_array.* .dtors .dtors.*) } :pm

    .got : { *(.got) *(.igot) } :pm
    .got.plt : { *(.got.plt) *(.igot.plt) } :pm
    .rela.dyn : { *(.rela.*) } :pm

    pm_contents_end = .;

    /* The copied range ends at the zero area; the file's last 4 bytes
     * (image_checksum, after padding to 16) lie before it. */
    .bss ALIGN(pm_contents_end + 4, 64) (NOLOAD) : {
        zero_area_start = .;
        decompressor_heap = .;
        . += DECOMPRESSOR_HEAP_BYTES;
        decompressor_stack = .;
        . += DECOMPRESSOR_STACK_BYTES;
        decompressor_stack_top = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(8);
        zero_area_end = .;
    } :pm

    identity_page_tables = ALIGN(zero_area_end, 4096);
    pm_memory_extent = identity_page_tables + IDENTITY_PAGE_TABLE_PAGES * 4096;

    /* From here to pm_memory_extent lies what the kernel proper is still
     * entered with: the tables kept in the zero area past the stack (the
     * 32-bit road's descriptor table, entry_gdt) and the identity page
     * tables. The image tool keeps all of it at or above the kernel's run
     * extent. Heap and stack below it are done with by then. */
    handoff_tables_start = decompressor_stack_top;

    /* Offsets as absolute numbers, for the image tool. Code cannot take
     * them as immediates (a PIE link refuses absolute references); 32-bit
     * code uses (symbol - label)(%reg) with reg = run address of label. */
    halt_loop_offset = ABSOLUTE(halt_loop);
    decompressor_stack_top_offset = ABSOLUTE(decompressor_stack_top);
    identity_page_tables_offset = ABSOLUTE(identity_page_tables);
    head_gdt_offset = DEFINED(head_gdt) ? ABSOLUTE(head_gdt) : 0;
    long_mode_cpu_check_offset = DEFINED(long_mode_cpu_check) ? ABSOLUTE(long_mode_cpu_check) : 0;
    zero_area_start_offset = ABSOLUTE(zero_area_start);
    pm_memory_extent_offset = ABSOLUTE(pm_memory_extent);
    handoff_tables_offset = ABSOLUTE(handoff_tables_start);

    /DISCARD/ : {
        *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash)
        *(.note .note.*) *(.comment) *(.eh_frame .eh_frame_hdr)
        *(.gnu.version*) *(.plt .plt.*)
    }

    ASSERT(SIZEOF(.head.entry32) <= PM_ENTRY64_OFFSET - PM_ENTRY32_OFFSET, "32-bit entry overruns its slot")
    ASSERT(SIZEOF(.head.entry64) <= PM_PE_ENTRY_OFFSET - PM_ENTRY64_OFFSET, "64-bit entry overruns its slot")
    ASSERT(SIZEOF(.head.efi_pe) <= PM_SELF_COPY_OFFSET - PM_PE_ENTRY_OFFSET, "PE entry overruns its slot")
    ASSERT(SIZEOF(.head.self_copy) <= PM_HANDOVER64_OFFSET - PM_SELF_COPY_OFFSET, "self-copy overruns its slot")
    ASSERT(SIZEOF(.head.efi_handover) <= PM_PAYLOAD_OFFSET - PM_HANDOVER64_OFFSET, "handover entry overruns its slot")
    ASSERT(image_payload_end - image_payload == image_payload_bytes, "payload length differs from image_payload_bytes")
    ASSERT(SIZEOF(.got) == 0, "the part must have no global offset table")
    ASSERT(SIZEOF(.got.plt) == 0 || SIZEOF(.got.plt) == 24, "the part must have no global offset table")
    ASSERT(SIZEOF(.rela.dyn) == 0, "the part must have no dynamic relocations")
    ASSERT(SIZEOF(.init_array) == 0, "the part must have no global constructors or destructors")
    ASSERT((zero_area_start & 7) == 0 && (zero_area_end & 7) == 0, "zero area must be whole 8-byte words")
    ASSERT((decompressor_stack_top & 15) == 0, "stack top must be 16-byte aligned")
    ASSERT(((decompressor_heap + 4095) & ~4095) + IDENTITY_PAGE_TABLE_PAGES * 4096 <= decompressor_stack,
           "the 32-bit entry's first page tables must fit the heap")
    ASSERT(pm_memory_extent < 0x40000000, "the part outgrows the load footprint limits")
    ASSERT(entry_gdt >= handoff_tables_start && entry_gdt < zero_area_end, "entry_gdt must lie past the stack")
    ASSERT(exception_stubs_end - exception_stubs <= 32 * 16, "an exception stub is longer than 16 bytes")
    ASSERT(exception_table >= handoff_tables_start && exception_table < zero_area_end, "the interrupt table must lie past the stack")
    ASSERT((z_inflate_fast >> 12) == ((inflate_fast_end - 1) >> 12), "inflate_fast straddles a page")
}
