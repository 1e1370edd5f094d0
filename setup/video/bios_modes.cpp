// The BIOS backend: BIOS modes set through the plain mode-set function, and
// the scan that tries BIOS modes 0x14-0x7F for text modes.
#include "backends.h"
#include "bios_call.h"
#include "platform.h"
#include "setup.h"

int bios_mode_switch(uint8_t mode) {
    int_reg_frame in;
    int_reg_frame& out = video_bios_output;
    reg_frame_reset(&in);
    in.ax = mode;  // AH 0: set mode
    bios_interrupt_call(0x10, &in, nullptr);
    in.ah = 0x0F;  // and read it back
    bios_interrupt_call(0x10, &in, &out);
    screen_restore_pending = 1;
    if ((out.al & 0x7F) == mode) return 0;
    // The BIOS did not take it: back to the mode the selection started in.
    const uint8_t start = setup_block.screen.video_mode_number;
    if ((out.al & 0x7F) != start) {
        in.ax = start;
        bios_interrupt_call(0x10, &in, nullptr);
    }
    return -1;
}

// The size comes from the BIOS data area: the overrides are still 0, no
// other apply having succeeded before.
int bios_entry_apply(const video_mode_entry* entry) { return bios_mode_switch(uint8_t(entry->mode_id)); }

int bios_text_modes_scan() {
    if (display_adapter_class != 1 && display_adapter_class != 2) return 0;
    const uint8_t start = setup_block.screen.video_mode_number;
    const uint16_t port = crtc_port_detect();
    video_backend_record& row = video_backend_table[bios_backend_row];
    row.backend_modes = static_cast<const video_mode_entry*>(heap_take(0));
    int count = 0;
    for (uint16_t id = bios_mode_id_base + 0x14; id < bios_mode_id_base + 0x80; ++id) {
        if (heap_room() <= 7) break;
        if (video_mode_known(id)) continue;
        if (bios_mode_switch(uint8_t(id)) != 0) continue;
        // Bit 0 of the attribute controller's mode control register and of
        // the graphics controller's miscellaneous register: graphics. Both
        // are read as the CRTC is, index to the port and data from the next.
        if (crtc_read(0x3C0, 0x10) & 1) continue;
        if (crtc_read(0x3CE, 0x06) & 1) continue;
        if (crtc_read(port, 0x0F) != 0) continue;  // cursor location low: a fresh text mode has it at 0
        mode_list_append(id, bda_read16(bda_text_columns), uint16_t(bda_read8(bda_text_rows_less_one) + 1));
        ++count;
    }
    bios_mode_switch(start);  // the starting mode, cleared
    return count;
}
