// What entry.S defines: the entry's target, the two ways into the image,
// the call into 64-bit code and the bounds of the loader's own image.
#pragma once

#include <stdint.h>

extern "C" {
[[noreturn]] void loader_main(uint32_t magic, uint32_t info);
[[noreturn]] void enter_image_32(uint32_t entry, uint32_t block, uint32_t data_selector);
[[noreturn]] void enter_image_64(uint32_t entry, uint32_t block, uint32_t pml4);
void call_64(uint32_t function, uint32_t argument, uint32_t pml4);
extern char loader_image_start[], loader_image_end[];
}
