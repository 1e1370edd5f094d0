// The block's screen record from the firmware's display.
#pragma once

#include "boot_parameter_block.h"

void fw_display_fill(boot_parameter_block* block);
