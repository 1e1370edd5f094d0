// The three video backends behind video_backend_table: the fixed VGA, EGA
// and CGA text modes (fixed_modes.cpp), the VESA text modes
// (vbe_modes.cpp) and the BIOS mode scan (bios_modes.cpp). The table's rows
// are in video_backend_table.cpp.
#pragma once

#include <stdint.h>

#include "bios_call.h"
#include "vbe_records.h"
#include "video.h"

// Rows of video_backend_table.
constexpr int vga_backend_row = 0;
constexpr int vesa_backend_row = 1;
constexpr int bios_backend_row = 2;

// Id ranges the VESA and BIOS backends take without a list entry.
constexpr uint16_t vesa_mode_id_base = 0x0200;
constexpr uint16_t bios_mode_id_base = 0x0100;

// The output frame of the backends' BIOS calls that need one beside their
// input frame: in setup_bss, off the stack of the deepest call chains.
extern int_reg_frame video_bios_output;

// Appends a text mode to the list being built at heap_cursor (made even
// first); the caller has checked the room.
void mode_list_append(uint16_t id, uint16_t columns, uint16_t rows);

// --- the VGA backend ---------------------------------------------------------
// The fixed text modes 0x0F00-0x0F07 of each adapter class (there is no
// 0x0F04: that number means the current mode).
extern const video_mode_entry cga_mode_list[1];
extern const video_mode_entry ega_mode_list[2];
extern const video_mode_entry vga_mode_list[7];
// Indexed by display_adapter_class: 0 CGA/MDA/HGC, 1 EGA, 2 VGA.
extern const char* const adapter_class_names[3];
extern const video_mode_entry* const adapter_class_lists[3];
extern const uint8_t adapter_class_entries[3];

// Finds the adapter's class, records the EGA information word and the
// display kind, and makes the class's list the VGA row's.
int fixed_modes_probe();
// 80x25 text again (mode 7 on a monochrome adapter, else 3), then the
// font and timing of the entry's mode. Always 0.
int fixed_mode_apply(const video_mode_entry* entry);
void vga_font_8px();
void vga_font_14px();
void vga_timing_480();

// --- the VESA backend ----------------------------------------------------------
extern VbeInfoBlock vbe_info_block;
extern ModeInfoBlock mode_info_block;
// Lists the text modes a VBE 1.2 or later BIOS reports, in the heap.
int vbe_text_modes_probe();
// 0 when 4F02h set the entry's VESA mode (id - 0x0200), -1 when the mode is
// no text mode with BIOS output or the BIOS refused it.
int vbe_mode_apply(const video_mode_entry* entry);

// --- the BIOS backend ----------------------------------------------------------
// Sets BIOS mode `mode`: 0 when the BIOS reports it afterwards, else -1
// (the starting mode set again).
int bios_mode_switch(uint8_t mode);
int bios_entry_apply(const video_mode_entry* entry);
// Tries BIOS modes 0x14-0x7F on an EGA or VGA and lists the text modes
// among them in the heap; ends in the starting mode.
int bios_text_modes_scan();
