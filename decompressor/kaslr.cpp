// Load-address randomisation is not built yet: the kernel runs at the output
// address the entry computed.
#include "kaslr.h"

uint64_t pick_output_address(boot_parameter_block*, const uint8_t*, uint64_t, uint64_t output, uint64_t) {
    return output;
}
