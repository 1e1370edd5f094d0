// The decompressor's main routine: from the boot parameter block and the
// compressed kernel to the address where the kernel proper starts.
#include "decompressor.h"
#include "elf_relocate.h"
#include "kaslr.h"
#include "memory_check.h"
#include "text.h"

namespace {

constexpr uint64_t highest_output = 0x3fffffffffff;

}  // namespace

// A block into which a loader copied bytes of the image's first sector
// carries them in ranges that mean something else here.
void boot_block_scrub(boot_parameter_block* block) {
    if (block->loader_sentinel == 0) return;
    uint8_t* b = reinterpret_cast<uint8_t*>(block);
    fill_bytes(b + 0x0c0, 0, 0x100);
    fill_bytes(b + 0x1eb, 0, 0x6);
    fill_bytes(b + 0x268, 0, 0x28);
    fill_bytes(b + 0xcd0, 0, 0x30);
    fill_bytes(b + 0xeec, 0, 0x114);
}

extern "C" uint64_t decompress_kernel(boot_parameter_block* block, uint8_t* heap, const uint8_t* input,
                                      uint64_t input_length, uint64_t output, uint64_t output_length,
                                      uint64_t run_extent) {
    block->header_copy.loader_flags &= uint8_t(~layout_randomized_flag);
    boot_block_ref = block;
    boot_block_scrub(block);
    console_setup(block);
    console_write("early console in decompress_kernel\n");

    // Before the randomisation: it keeps the heap and the stack out of its choice.
    heap_start_addr = reinterpret_cast<uint64_t>(heap);
    heap_limit_addr = heap_start_addr + decompressor_heap_bytes;

    uint64_t output_area = output_length > run_extent ? output_length : run_extent;
    uint64_t received_output = output;
    output = pick_output_address(block, input, input_length, output, output_area);
    if (output & (KERNEL_ALIGNMENT - 1)) fatal_halt("Destination address inappropriately aligned");
    if (output > highest_output) fatal_halt("Destination address too large");
    // The run area, wherever the randomisation put it (or kept it): the
    // places it offers are clear already, the output address it keeps was
    // checked with the whole footprint before the self-copy.
    kernel_memory_check(block, output, output + output_area);

    console_write("\nDecompressing Orvik... ");
    uint8_t* kernel = reinterpret_cast<uint8_t*>(output);
    gzip_member_unpack(input, input_length, kernel, output_length);
    elf_segments_place(kernel, output_length, output_area);
    relocation_table_apply(kernel, received_output, output_length);
    console_write("done.\nBooting the kernel.\n");
    return output;
}
