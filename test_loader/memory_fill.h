// The pattern over the memory the image will occupy from its output
// address, so that whatever it must clear there is seen to be cleared.
#pragma once

#include <stdint.h>

struct multiboot_info;

// 32-bit word w at address a of [start, end) holds 0xa5000000 | a / 4;
// module bytes and what the loader placed itself are left alone ("fill" line).
void fill_target(uint64_t start, uint64_t end, const multiboot_info* mbi);
