// The decompressor's main routine, its heap, console and halting, and the
// state they share. All state lives in the zero area, which the 64-bit entry
// clears before decompress_kernel runs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot_parameter_block.h"
#include "layout_constants.h"
#include "stage_services.h"

extern boot_parameter_block* boot_block_ref;
extern uint64_t heap_start_addr;
extern uint64_t heap_limit_addr;
extern uint64_t heap_next_free;
extern int32_t heap_live_count;
extern uint64_t text_buffer_addr;
extern uint32_t crtc_index_port;
extern int32_t screen_columns;
extern int32_t screen_rows;

extern "C" uint64_t decompress_kernel(boot_parameter_block* block, uint8_t* heap, const uint8_t* input,
                                      uint64_t input_length, uint64_t output, uint64_t output_length,
                                      uint64_t run_extent);

void* bump_alloc(int32_t size);
void bump_release(void* allocation);
int64_t input_refill_none(uint8_t* buffer, uint64_t size);

// decompress_kernel's first steps, which the check before the self-copy
// runs too: the clean-up of a block that carries bytes of the image's first
// sector, and the screen and serial console from the block.
void boot_block_scrub(boot_parameter_block* block);
void console_setup(const boot_parameter_block* block);

// console_write and fatal_halt: stage_services.h.
void vga_scroll_up();

// The steps of decompress_kernel (the relocation step: elf_relocate.h).
// output_area is the larger of the output length and the run extent: the
// bytes the kernel may occupy from output.
void gzip_member_unpack(const uint8_t* input, uint64_t input_length, uint8_t* output, uint64_t output_length);
void elf_segments_place(uint8_t* output, uint64_t output_length, uint64_t output_area);

// Where the kernel proper is linked to run.
constexpr uint64_t link_load_address = LINK_LOAD_ADDRESS;
