// The 32-bit road: flat 32-bit protected mode, paging off, in at run + 0
// with ESI = block, CS = 0x10.
#pragma once

#include <stdint.h>

#include "image_jump.h"

struct options;

image_jump prepare_road_32(const options& opt, uint64_t block_address);
[[noreturn]] void enter_road_32(const image_jump& jump);
