// The relocation step of decompress_kernel.
#pragma once

#include <stdint.h>

// Applies the relocation table that ends at output + output_length to the
// kernel placed at output, when output differs from received_output.
void relocation_table_apply(uint8_t* output, uint64_t received_output, uint64_t output_length);
