// Kernel command-line scanners. An address is the linear address of the
// text; 0 means there is no command line.
#pragma once

#include <stdint.h>

int32_t option_value_scan(uint64_t address, const char* option, char* buffer, int32_t size);
int32_t option_flag_scan(uint64_t address, const char* option);

// The same two questions asked of the command line of the decompressor's
// boot parameter block (boot_block_ref).
int32_t boot_option_value(const char* option, char* buffer, int32_t size);
int32_t boot_option_flag(const char* option);
