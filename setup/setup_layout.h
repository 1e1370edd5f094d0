// Places in the setup segment that the link fixes (setup.ld): the loaded
// image's first byte is at offset 0, so the loader's header and the old
// command-line words are read through setup_image_start.
#pragma once

#include <stdint.h>

extern "C" {
extern uint8_t setup_image_start[];
}

// Code that runs before setup_entry has checked that the whole setup is
// loaded: the link puts it right after the entry, in the first setup sector.
#define early_code [[gnu::section(".text.early")]]

// Old command-line protocol: words a loader writes into the boot sector.
constexpr uint16_t legacy_cmdline_magic_offset = 0x20;
constexpr uint16_t legacy_cmdline_offset_offset = 0x22;
constexpr uint16_t legacy_cmdline_magic_value = 0xA33F;
constexpr uint16_t legacy_cmdline_high_segment = 0x9000;

// Bytes between the heap's end and the stack top; also the room left below
// the stack pointer when a loader names the heap's end.
constexpr uint32_t stack_room = 0x200;

inline uint16_t loaded_u16(uint16_t offset) {
    return uint16_t(setup_image_start[offset] | (setup_image_start[offset + 1] << 8));
}
