// The boot parameter block the loader hands the image: placed, with the
// header copy, screen record and memory map a loader writes into it.
#pragma once

#include <stdint.h>

#include "boot_parameter_block.h"

struct image_part;
struct multiboot_info;
struct options;

// Places and zeroes the block ("block" line), copies the image's header
// into it (with sentinel=1 the whole first sector too) and sets the fields
// a loader sets.
boot_parameter_block* make_block(const options& opt, const image_part& part, uint64_t* address);
// Text mode 3, 80x25, the cursor of page 0 from the BIOS data area (or cursor=).
void fill_screen(boot_parameter_block* block, const options& opt);
// From e820= words, else the Multiboot memory map, else mem_lower and
// mem_upper ("e820" line).
void fill_memory_map(boot_parameter_block* block, const options& opt, const multiboot_info* mbi);
// fill_unused=1: a pattern over the bytes that a set loader_sentinel makes
// the image clear and that nothing else reads.
void fill_unused_bytes(boot_parameter_block* block);
