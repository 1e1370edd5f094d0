// The decompressor's shared state. It lives in the zero area, which the
// 64-bit entry clears before decompress_kernel runs, so everything starts 0.
#include "decompressor.h"

boot_parameter_block* boot_block_ref;
uint64_t heap_start_addr;
uint64_t heap_limit_addr;
uint64_t heap_next_free;
int32_t heap_live_count;
uint64_t text_buffer_addr;
uint32_t crtc_index_port;
int32_t screen_columns;
int32_t screen_rows;
