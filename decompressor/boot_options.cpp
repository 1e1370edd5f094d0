// Option lookups on the command line of the decompressor's boot parameter
// block, at its full 64-bit address.
#include "cmdline.h"
#include "decompressor.h"

int32_t boot_option_value(const char* option, char* buffer, int32_t size) {
    return option_value_scan(cmdline_address(*boot_block_ref), option, buffer, size);
}

int32_t boot_option_flag(const char* option) { return option_flag_scan(cmdline_address(*boot_block_ref), option); }
