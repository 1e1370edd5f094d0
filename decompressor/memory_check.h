// The checks that memory the image is about to write is usable RAM and
// holds nothing the boot still needs; each failure halts with its message.
#pragma once

#include <stdint.h>

#include "boot_parameter_block.h"

constexpr const char* memory_not_usable_message = "Memory the kernel needs is not usable RAM";
constexpr const char* initrd_in_the_way_message = "Initial RAM disk lies in the memory the kernel needs";
constexpr const char* cmdline_in_the_way_message = "Command line lies in the memory the kernel needs";
constexpr const char* block_in_the_way_message = "Boot parameter block lies in the memory the kernel needs";
constexpr const char* setup_record_in_the_way_message = "Setup record lies in the memory the kernel needs";

// [start, end): usable RAM in one slot of the block's memory map (when it
// has slots), clear of the initial RAM disk, the command line, the block and
// every setup record.
void kernel_memory_check(const boot_parameter_block* block, uint64_t start, uint64_t end);

extern "C" {
// The 64-bit entry's check before the self-copy, in the loaded part on its
// own stack: sets up the console and the exception table there, then
// checks [output, footprint_end), all the memory the image will write.
void image_memory_check(boot_parameter_block* block, uint64_t output, uint64_t footprint_end);
}
