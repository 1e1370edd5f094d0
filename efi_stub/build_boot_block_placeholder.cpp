// Stand-in until the PE road builds its block from the loaded image: no
// block, so pe_image_entry halts.
#include "boot_parameter_block.h"
#include "firmware_context.h"

extern "C" boot_parameter_block* build_boot_block(firmware_context*) { return nullptr; }
