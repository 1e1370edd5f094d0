// The protected-mode part's command line for the shared scanners: the block's full
// 64-bit address, its bytes read at their linear addresses.
#include "stage_services.h"

uint64_t stage_cmdline_address(const boot_parameter_block& block) { return cmdline_address(block); }

uint8_t stage_cmdline_byte(uint64_t window_base, uint16_t offset) {
    return *reinterpret_cast<const uint8_t*>(window_base + offset);
}
