// Whether memory the image is about to write is free for it: usable RAM, as
// far as the block's memory map tells, and clear of what the boot still
// needs. Run before the self-copy over the whole load footprint, and again
// over the kernel's run area where the randomisation put it.
#include "memory_check.h"

#include "cmdline.h"
#include "decompressor.h"
#include "exceptions.h"
#include "kaslr.h"
#include "serial.h"

namespace {

using u128 = unsigned __int128;

// Ends in 128 bits: a range reaching past 2^64 does not wrap to a low end.
bool overlaps(uint64_t start, uint64_t end, uint64_t other, uint64_t other_size) {
    return other_size != 0 && other < end && u128(other) + other_size > start;
}

// The map's slots count one by one, like the randomisation's places: the
// range must lie inside a single usable slot. A block without slots tells
// nothing, and is taken at the loader's word.
bool usable_ram(const boot_parameter_block& block, uint64_t start, uint64_t end) {
    const unsigned slots = e820_slots_in_use(block);
    if (slots == 0) return true;
    for (unsigned i = 0; i < slots; ++i) {
        const e820_slot& slot = block.e820_slots[i];
        if (slot.range_type == AddressRangeMemory && slot.range_base <= start &&
            u128(slot.range_base) + slot.range_length >= end)
            return true;
    }
    return false;
}

}  // namespace

void kernel_memory_check(const boot_parameter_block* block, uint64_t start, uint64_t end) {
    if (!usable_ram(*block, start, end)) fatal_halt(memory_not_usable_message);
    if (overlaps(start, end, initrd_address(*block), initrd_size(*block))) fatal_halt(initrd_in_the_way_message);
    const uint64_t cmdline = cmdline_address(*block);
    if (cmdline != 0 && overlaps(start, end, cmdline, cmdline_bytes(cmdline))) fatal_halt(cmdline_in_the_way_message);
    if (overlaps(start, end, reinterpret_cast<uint64_t>(block), sizeof *block))
        fatal_halt(block_in_the_way_message);
    if (setup_record_overlaps(block, start, end - start)) fatal_halt(setup_record_in_the_way_message);
}

void image_memory_check(boot_parameter_block* block, uint64_t output, uint64_t footprint_end) {
    // This runs in the loaded part, whose zero area nobody has cleared: the
    // state the console and the exception report read is set here first.
    serial_base_port = 0;
    exception_reported = false;
    boot_block_ref = block;
    boot_block_scrub(block);
    console_setup(block);
    exception_table_install();
    kernel_memory_check(block, output, footprint_end);
}
