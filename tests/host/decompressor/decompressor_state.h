// The decompressor's zero-area state back to 0, as the 64-bit entry leaves
// it before decompress_kernel runs, and a fresh fake machine: the ground of
// the host tests and the fuzz targets alike.
#pragma once

#include <cstring>

#include "cpu_features.h"
#include "decompressor.h"
#include "fake_platform.h"
#include "kaslr.h"
#include "serial.h"

inline void decompressor_state_reset() {
    fake_machine_reset();
    boot_block_ref = nullptr;
    heap_start_addr = heap_limit_addr = heap_next_free = 0;
    heap_live_count = 0;
    text_buffer_addr = 0;
    crtc_index_port = 0;
    screen_columns = screen_rows = 0;
    serial_base_port = 0;
    std::memset(avoid_table, 0, sizeof avoid_table);
    std::memset(candidate_table, 0, sizeof candidate_table);
    candidate_count = 0;
    cpu_feature_record = {};
    std::memset(vendor_id_words, 0, sizeof vendor_id_words);
    features_gathered = 0;
}
