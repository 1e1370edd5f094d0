// The block's screen record from the firmware's display: the mode a
// Graphics Output display is in or, failing that, a UGA Draw display's.
// No mode is set, nothing is drawn or printed.
#pragma once

#include <stdint.h>

#include "boot_parameter_block.h"

constexpr uint8_t display_kind_firmware_frame_buffer = 0x70;

// Zeroes the 64 bytes of the record, then fills what the display tells.
void fw_display_fill(boot_parameter_block* block);

// The two searches: the display whose mode the record takes, written into
// it. pick_gop_handle returns whether the UGA Draw search is still to run.
bool pick_gop_handle(console_screen_record* screen);
void pick_uga_handle(console_screen_record* screen);

// Depth, line length and colour fields of a Graphics Output pixel format;
// reads fb_width, which the caller stores first.
void fill_pixel_layout(console_screen_record* screen, uint32_t pixels_per_scan_line, uint32_t red_mask,
                       uint32_t green_mask, uint32_t blue_mask, uint32_t reserved_mask, uint32_t pixel_format);
