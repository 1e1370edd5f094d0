// The 64-bit road: long mode through an identity map of the low 4 GiB (up
// to map_limit), in at run + entry64 with RSI = block, CS = 0x20.
#pragma once

#include <stdint.h>

#include "image_jump.h"

struct options;

// Builds the identity map.
image_jump prepare_road_64(const options& opt, uint64_t block_address);
[[noreturn]] void enter_road_64(const image_jump& jump);
