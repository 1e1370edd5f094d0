// The block's clean-up, the first step both of decompress_kernel and of the
// memory check before the self-copy.
#include "decompressor.h"
#include "text.h"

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
