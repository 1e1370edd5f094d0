// The VGA backend: the adapter's class (CGA/MDA/HGC, EGA or VGA) and its
// fixed text modes, set through the video BIOS and the VGA registers.
#include "backends.h"
#include "bios_call.h"
#include "platform.h"
#include "setup.h"

const video_mode_entry cga_mode_list[1] = {{0x0F00, 80, 25, 0}};
const video_mode_entry ega_mode_list[2] = {{0x0F00, 80, 25, 0}, {0x0F01, 80, 43, 0}};
const video_mode_entry vga_mode_list[7] = {
    {0x0F00, 80, 25, 0}, {0x0F01, 80, 50, 0}, {0x0F02, 80, 43, 0}, {0x0F03, 80, 28, 0},
    {0x0F05, 80, 30, 0}, {0x0F06, 80, 34, 0}, {0x0F07, 80, 60, 0},
};

const char* const adapter_class_names[3] = {"CGA/MDA/HGC", "EGA", "VGA"};
const video_mode_entry* const adapter_class_lists[3] = {cga_mode_list, ega_mode_list, vga_mode_list};
const uint8_t adapter_class_entries[3] = {1, 2, 7};

namespace {

// int 10h calls made one after the other with one frame: each step stores
// AX, BX and CX, where a register the step does not name keeps the value
// an earlier step left in the frame.
struct video_bios_step {
    uint16_t ax, bx, cx;
};

const video_bios_step font_8px_steps[] = {
    {0x1112, 0x0000, 0x0000},  // ROM 8x8 character set into block 0
    {0x1200, 0x0020, 0x0000},  // alternate print-screen routine
    {0x1201, 0x0034, 0x0000},  // cursor emulation off
    {0x0100, 0x0034, 0x0607},  // cursor: scan lines 6 to 7
};
const video_bios_step font_14px_steps[] = {
    {0x1111, 0x0000, 0x0000},  // ROM 8x14 character set into block 0
    {0x1201, 0x0034, 0x0000},  // cursor emulation off
    {0x0100, 0x0034, 0x0B0C},  // cursor: scan lines 11 to 12
};
const video_bios_step lines_350_steps[] = {
    {0x1201, 0x0030, 0x0000},  // 350 scan lines for text modes
    {0x0003, 0x0030, 0x0000},  // mode 3 again, in 350 lines
};

[[gnu::noinline]] void video_bios_steps(const video_bios_step* step, unsigned count) {
    int_reg_frame f;
    reg_frame_reset(&f);
    for (; count != 0; --count, ++step) {
        f.ax = step->ax;
        f.bx = step->bx;
        f.cx = step->cx;
        bios_interrupt_call(0x10, &f, nullptr);
    }
}

// CRTC writes of the 480-line timing: value << 8 | index, one 16-bit
// output each. Register 0x11 first: it also lifts the write protection of
// registers 0-7.
const uint16_t timing_480_crtc[] = {
    0x0C11,  // vertical retrace end
    0x0B06,  // vertical total
    0x3E07,  // overflow
    0xEA10,  // vertical retrace start
    0xDF12,  // vertical display end: 479
    0xE715,  // vertical blank start
    0x0416,  // vertical blank end
};

// 80x25 text: monochrome mode 7 when the adapter is in it, else mode 3.
[[gnu::noinline]] void text_mode_reset() {
    int_reg_frame in;
    reg_frame_reset(&in);
    in.ah = 0x0F;
    bios_interrupt_call(0x10, &in, &video_bios_output);
    in.ax = video_bios_output.al == 7 ? 7 : 3;
    bios_interrupt_call(0x10, &in, nullptr);
}

}  // namespace

int fixed_modes_probe() {
    int_reg_frame in;
    int_reg_frame& out = video_bios_output;
    reg_frame_reset(&in);
    in.ax = 0x1200;
    in.bl = 0x10;  // EGA information
    bios_interrupt_call(0x10, &in, &out);
    setup_block.screen.adapter_info_word = out.bx;
    int adapter_class = 0;
    if (out.bl != 0x10) {  // an EGA or VGA BIOS answered
        adapter_class = 1;
        in.ax = 0x1A00;  // display combination, a VGA BIOS's
        bios_interrupt_call(0x10, &in, &out);
        if (out.al == 0x1A) {
            adapter_class = 2;
            setup_block.screen.display_kind = 1;
        }
    }
    display_adapter_class = adapter_class;
    video_backend_record& row = video_backend_table[vga_backend_row];
    row.backend_modes = adapter_class_lists[adapter_class];
    row.backend_name = adapter_class_names[adapter_class];
    return adapter_class_entries[adapter_class];
}

void vga_font_8px() { video_bios_steps(font_8px_steps, 4); }

void vga_font_14px() { video_bios_steps(font_14px_steps, 3); }

void vga_timing_480() {
    const uint16_t port = crtc_port_detect();
    for (uint16_t w : timing_480_crtc) port_out16(port, w);
    // Keep the I/O address and clock selects (bits 0, 2, 3); bits 1, 5, 6
    // and 7 give the sync polarities of 480 lines.
    port_out8(0x3C2, uint8_t((port_in8(0x3CC) & 0x0D) | 0xE2));
}

// The steps after the 80x25 mode set, by the low three bits of the id:
// 0 80x25, 1 80x50, 2 80x43, 3 80x28, 5 80x30, 6 80x34, 7 80x60 on a VGA.
constexpr uint8_t step_480_lines = 1, step_350_lines = 2, step_font_8px = 4, step_font_14px = 8;
const uint8_t fixed_mode_steps[8] = {
    0,
    step_font_8px,
    step_350_lines | step_font_8px,
    step_font_14px,
    0,
    step_480_lines,
    step_480_lines | step_font_14px,
    step_480_lines | step_font_8px,
};

int fixed_mode_apply(const video_mode_entry* entry) {
    text_mode_reset();
    screen_restore_pending = 1;
    cols_override = entry->mode_columns;
    rows_override = entry->mode_rows;
    const unsigned n = entry->mode_id & 7;
    const uint8_t steps = fixed_mode_steps[n];
    if (steps & step_480_lines) vga_timing_480();
    if (steps & step_350_lines) video_bios_steps(lines_350_steps, 2);
    if (steps & step_font_8px) vga_font_8px();
    if (steps & step_font_14px) vga_font_14px();
    if (steps & step_480_lines) {
        const uint16_t port = crtc_port_detect();
        crtc_write(port, 0x07, 0x3E);
        // The last line shown: 479, or 475 for 34 rows of 14 lines.
        crtc_write(port, 0x12, n == 6 ? 0xDB : 0xDF);
    }
    return 0;
}
