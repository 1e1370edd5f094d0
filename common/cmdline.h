// Kernel command-line scanners. An address is the linear address of the
// text; 0 means there is no command line.
#pragma once

#include <stdint.h>

#include "boot_parameter_block.h"

// The bytes of the text up to and including its zero byte, but no further
// than the scanners' 64 KiB window: a text without a zero byte in it ends
// where the window does. 0 for no command line.
uint64_t cmdline_bytes(uint64_t address);

int32_t option_value_scan(uint64_t address, const char* option, char* buffer, int32_t size);
int32_t option_flag_scan(uint64_t address, const char* option);

// The same two questions asked of the block's command line, at the address
// the stage reads it from (stage_cmdline_address).
int32_t boot_option_value(const boot_parameter_block& block, const char* option, char* buffer, int32_t size);
int32_t boot_option_flag(const boot_parameter_block& block, const char* option);
