// Leaving the boot services with the memory map that the e820 conversion
// will read.
#pragma once

#include "boot_parameter_block.h"
#include "map_to_e820.h"

// Reads the map (sizing the overflow record for it), fills firmware_info
// and calls ExitBootServices, once more after a refusal.
bool exit_boot(boot_parameter_block* block, e820_overflow_room* room);
