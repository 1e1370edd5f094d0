// Stand-ins for the services a real-mode stage supplies to common/, for the
// link check of common/ in real mode only (arch/CMakeLists.txt). The byte
// source reads through a segment register, the way a setup reaches memory.
#include "stage_services.h"

uint64_t stage_cmdline_address(const boot_parameter_block& block) { return block.header_copy.cmdline_address_low; }

uint8_t stage_cmdline_byte(uint64_t window_base, uint16_t offset) {
    uint8_t c;
    asm volatile("movw %w1, %%fs; movb %%fs:(%2), %0" : "=q"(c) : "r"(uint16_t(window_base >> 4)), "r"(uint32_t(offset)));
    return c;
}
