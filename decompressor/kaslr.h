// Load-address randomisation: where the kernel proper shall run.
#pragma once

#include <stdint.h>

#include "boot_params.h"

uint64_t pick_output_address(boot_parameter_block* block, const uint8_t* input, uint64_t input_length,
                             uint64_t output, uint64_t extent);
