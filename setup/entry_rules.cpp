// setup_entry's choice of stack top, made on the loader's stack before the
// stack moves. It reads the loaded header, before the block's copy exists.
// Its SS may not be the setup segment: nothing here may take the address of
// a local (a pointer is used through DS).
#include "boot_parameter_block.h"
#include "real_mode.h"
#include "setup.h"
#include "setup_layout.h"

// In 16-bit arithmetic: the routine runs before the signature check, so it
// must fit the first setup sector with the rest of that path.
early_code uint16_t stack_top_choice(uint32_t loader_ss_is_setup_segment, uint32_t loader_sp) {
    uint16_t top;
    if (loader_ss_is_setup_segment) {
        top = uint16_t(loader_sp);  // the loader's stack stays in use
    } else {
        const uint8_t flags = setup_image_start[offsetof(boot_parameter_block, header_copy.loader_flags)];
        const uint16_t heap_end = (flags & heap_end_valid_flag)
                                      ? loaded_u16(offsetof(boot_parameter_block, header_copy.heap_end_offset))
                                      : uint16_t(setup_bss_end_offset());
        top = uint16_t(heap_end + stack_room);
        if (top < heap_end) top = 0;  // the sum passed 0xFFFF
    }
    top &= 0xFFFC;
    return top == 0 ? 0xFFFC : top;
}
