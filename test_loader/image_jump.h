// How the loader goes into the image's part, on either road.
#pragma once

#include <stdint.h>

struct image_jump {
    uint32_t entry;
    uint32_t block;          // the block's address, handed in ESI/RSI
    uint32_t pml4;           // the 64-bit road's identity map
    uint32_t data_selector;  // the 32-bit road's data segments
};
