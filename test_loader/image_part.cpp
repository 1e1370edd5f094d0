/*
 * Works out from the image's header where its protected-mode part lies and where it will go,
 * claims those ranges and copies the part. The result of read_image_part feeds the other two
 * functions and points into the module, so the module must stay intact until copy_part. Ranges
 * must be reserved before other data is placed, or that data could land in them.
 */
#include "image_part.h"

#include "console.h"
#include "loader_entry.h"
#include "machine.h"
#include "memory_routines.h"
#include "multiboot.h"
#include "placement.h"

image_part read_image_part(const multiboot_module& image, uint64_t run) {
    image_part part;
    part.file = phys(image.start);
    part.file_bytes = image.end - image.start;
    if (part.file_bytes < 0x268) fail("image shorter than its header", part.file_bytes);
    part.header = reinterpret_cast<const loader_header*>(part.file + loader_header_offset);
    if (part.header->header_magic != header_magic_hdrs) fail("image without HdrS");
    // The count leaves out the boot sector, hence the 1: a count of 4 gives 5 * 512 = 0xa00.
    part.part_offset = (uint64_t(part.header->setup_sector_count) + 1) * 512;
    part.part_bytes = uint64_t(part.header->protected_part_paragraphs) * 16;
    if (part.part_offset + part.part_bytes > part.file_bytes)
        fail("protected-mode part beyond the file", part.part_offset + part.part_bytes);
    uint32_t alignment = part.header->load_alignment;
    // The rounding mask below needs a power of two; zero is tested apart because it would pass the
    // bit test.
    if (alignment == 0 || (alignment & (alignment - 1))) fail("load_alignment not a power of two", alignment);
    part.footprint = part.header->load_footprint;
    // With run 0x100000 and alignment 0x200000 this gives 0x200000, which the next line raises to
    // 0x1000000.
    part.output = (run + alignment - 1) & ~uint64_t(alignment - 1);
    if (part.output < 0x1000000) part.output = 0x1000000;
    put("ORVIK-TL image addr=");
    put_hex(image.start);
    put(" part_offset=");
    put_hex(part.part_offset);
    put(" part_bytes=");
    put_hex(part.part_bytes);
    put(" footprint=");
    put_hex(part.footprint);
    put(" run=");
    put_hex(run);
    put(" output=");
    put_hex(part.output);
    put("\n");
    return part;
}

void reserve_part_ranges(const image_part& part, uint64_t run) {
    // The part must not land on the loader (its GDT, stack and page tables
    // stay in use); room is left above the part for its zero area and stack.
    range loader_range = {uint64_t(uintptr_t(loader_image_start)), uint64_t(uintptr_t(loader_image_end))};
    if (overlaps(run, run + part.part_bytes + 0x40000, loader_range)) fail("run range overlaps the loader", run);
    mark_busy(run, run + part.footprint);
    mark_busy(part.output, part.output + part.footprint);
    mark_busy(0x9f000, 0x100000);  // EBDA, VGA, BIOS
}

void copy_part(const image_part& part, uint64_t run) { memmove(phys(run), part.file + part.part_offset, part.part_bytes); }
