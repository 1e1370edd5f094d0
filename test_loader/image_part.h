// The boot image's header and its protected-mode part: where it lies in
// the image module, where it runs and what it will occupy.
#pragma once

#include <stdint.h>

#include "boot_parameter_block.h"

struct multiboot_module;

struct image_part {
    const uint8_t* file;  // the image module's bytes
    uint64_t file_bytes;
    const loader_header* header;
    uint64_t part_offset, part_bytes;
    uint64_t footprint;  // load_footprint: the copy, its zero area and page tables
    uint64_t output;     // run aligned up to load_alignment, at least 16 MiB
};

// Checks the header of the image module and reports the part ("image" line).
image_part read_image_part(const multiboot_module& image, uint64_t run);
// Marks busy what the part will occupy at run and at its output address
// (and the BIOS's area), once it is clear that it stays off the loader.
void reserve_part_ranges(const image_part& part, uint64_t run);
// Copies the part to run: last, as it may lie over the module it comes from.
void copy_part(const image_part& part, uint64_t run);
