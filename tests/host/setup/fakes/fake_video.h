// A video adapter for the setup's host tests: the video BIOS behind int 10h
// (mode set and get, cursor, fonts, the EGA information and display
// combination functions, the VBE functions 4F00h-4F02h), the VGA registers
// behind the ports (miscellaneous output, CRTC, attribute and graphics
// controllers) and the BIOS data area values that a mode set leaves
// (0x449 mode, 0x44A columns, 0x450 cursor, 0x463 CRTC port, 0x484 rows - 1,
// 0x485 character height).
//
// fake_video_reset() after fake_setup_reset() makes the adapter of one
// class, puts it in BIOS mode 3 and makes fake_video_bios the BIOS
// (fake_real_mode.bios); a test that needs more services composes its own
// handler from fake_video_bios and theirs. The adapter owns
// fake_machine.port_read_handler and port_write_handler, other ports going
// to fake_machine.port_values as before. A mode set (AL bit 7 clear) blanks
// the text memory in fake_real_mode.memory, as the BIOS does.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bios_call.h"

enum class fake_adapter { cga = 0, ega = 1, vga = 2 };

// A BIOS mode the adapter takes: its text size (or 0x0 for a graphics mode
// whose size the BIOS data area does not tell in characters).
struct fake_bios_mode {
    uint16_t columns, rows;
    bool graphics;
};

// A VBE mode as 4F01h describes it; `settable` false makes 4F02h refuse it.
struct fake_vbe_mode {
    uint16_t attributes, x_resolution, y_resolution;
    bool settable = true;
};

struct fake_video_state {
    bool active = false;
    fake_adapter adapter = fake_adapter::vga;
    uint16_t ega_info_bx = 0x0003;  // BX of AX=1200h BL=10h: colour, 256 KiB

    // BIOS modes, by number (bits 0-6 of AL).
    std::map<uint8_t, fake_bios_mode> modes;
    uint8_t mode = 3;
    uint16_t scan_lines = 400;       // of the text modes: 350 after AX=1201h BL=30h
    uint16_t next_scan_lines = 400;
    std::vector<uint8_t> mode_sets;  // AL of every AH=00h call, taken or not

    // VBE: 4F00h answers when present; the mode list is written to
    // mode_list_segment:mode_list_offset (0xFFFF appended when terminated).
    bool vbe_present = false;
    char vbe_signature[4] = {'V', 'E', 'S', 'A'};
    uint16_t vbe_version = 0x0200;
    std::vector<uint16_t> vbe_mode_list;
    bool vbe_list_terminated = true;
    uint16_t mode_list_segment = 0xC000, mode_list_offset = 0x0100;
    std::map<uint16_t, fake_vbe_mode> vbe_modes;  // by CX of 4F01h / BX & 0x3FFF of 4F02h
    std::vector<uint16_t> vbe_info_calls;          // CX of every 4F01h
    std::vector<uint16_t> vbe_set_calls;           // BX of every 4F02h
    int vbe_mode = -1;                             // the VBE mode set last, -1 none
    // A VBE call whose ES:DI is not the setup's record (the fake writes
    // nothing then), and 4F01h calls that found the record not zeroed.
    unsigned misplaced_buffers = 0, mode_info_not_zeroed = 0;

    // VGA registers.
    uint8_t misc_output = 0x67;
    uint8_t crtc[0x19] = {};
    uint8_t crtc_index = 0;
    uint8_t attribute[0x15] = {};
    uint8_t attribute_index = 0;
    bool attribute_flip_flop_data = false;  // the next write to 0x3C0 is data
    uint8_t graphics[9] = {};
    uint8_t graphics_index = 0;
    // Every CRTC register write that reached a register (index, value), in
    // order, however it came (byte writes or 16-bit writes); writes the
    // protection bit (CRTC 0x11 bit 7) held back from registers 0-7 are not
    // stored and counted here.
    std::vector<std::pair<uint8_t, uint8_t>> crtc_writes;
    unsigned crtc_protected_writes = 0;

    // Cursor and character sets.
    uint8_t cursor_row = 0, cursor_column = 0;
    uint16_t cursor_shape = 0x0607;
};

extern fake_video_state fake_video;

// The backends' own variables as setup_entry leaves them (the backend table
// as linked, the VBE records zero) and no adapter; fake_setup_reset calls it.
void fake_video_setup_state_reset();

// Makes the adapter and activates it: BIOS mode 3 (80x25, 16 lines a
// character on VGA, 14 on EGA, 8 on CGA), no VBE.
void fake_video_reset(fake_adapter adapter);

// The video BIOS: answers int 10h (true), leaves other vectors alone (false).
bool fake_video_bios(uint8_t vector, int_reg_frame& regs);

// A character cell (character | attribute << 8) of the text memory of the
// current mode (segment 0xB000 in mode 7, else 0xB800), 80 columns a row
// unless columns says otherwise.
uint16_t fake_video_cell(unsigned row, unsigned column, unsigned columns = 80);

// int 10h calls made, in order, as AX values (AH alone when ah_only).
std::vector<uint16_t> fake_video_calls(bool ah_only = false);
