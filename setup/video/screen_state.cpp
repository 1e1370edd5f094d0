// The screen's state as the selection sees it: the capture of the BIOS's
// cursor and mode into the block's screen record, the snapshot of the text
// screen taken before any mode change and its restore after one, and the
// setup heap the snapshot and the backends' lists live in.
#include "bios_call.h"
#include "real_mode.h"
#include "setup.h"
#include "video.h"

uint32_t heap_cursor;
screen_snapshot_record screen_snapshot;
uint16_t text_buffer_segment;
uint8_t backends_probed[2];
int32_t screen_restore_pending;
int32_t display_adapter_class;
int32_t rows_override, cols_override;

int32_t heap_room() { return int32_t(heap_limit - heap_cursor); }

void* heap_take(uint32_t bytes) {
    heap_cursor = (heap_cursor + 1) & ~1u;
    void* at = setup_segment_pointer(heap_cursor);
    heap_cursor += bytes;
    return at;
}

uint8_t bda_read8(uint16_t linear) {
    fs_load(0);
    return fs_read8(linear);
}

uint16_t far_read16(uint16_t segment, uint16_t offset) {
    fs_load(segment);
    return uint16_t(fs_read8(offset) | fs_read8(uint16_t(offset + 1)) << 8);
}

uint16_t bda_read16(uint16_t linear) { return far_read16(0, linear); }

void cursor_state_capture() {
    console_screen_record& screen = setup_block.screen;
    int_reg_frame f;
    reg_frame_reset(&f);
    f.ah = 0x03;  // cursor position and shape of page 0 (BH = 0)
    bios_interrupt_call(0x10, &f, &f);
    screen.cursor_column = f.dl;
    screen.cursor_row = f.dh;
    // Hidden: the shape's disable bit, or a start line below the end line.
    if ((f.ch & 0x20) || (f.ch & 0x1F) > (f.cl & 0x1F)) screen.display_flags |= 1;
}

void text_mode_capture() {
    console_screen_record& screen = setup_block.screen;
    cursor_state_capture();
    int_reg_frame f;
    reg_frame_reset(&f);
    f.ah = 0x0F;  // current mode and page
    bios_interrupt_call(0x10, &f, &f);
    screen.video_mode_number = f.al & 0x7F;
    screen.display_page = f.bh;
    text_buffer_segment = screen.video_mode_number == 7 ? 0xB000 : 0xB800;
    screen.char_height = bda_read16(bda_char_height);
    screen.text_columns = uint8_t(cols_override ? cols_override : bda_read16(bda_text_columns));
    // Only EGA and VGA BIOSes keep the row count.
    screen.text_rows = uint8_t(rows_override           ? rows_override
                               : display_adapter_class ? bda_read8(bda_text_rows_less_one) + 1
                                                       : 25);
}

// The heap keeps 512 bytes more than the saved cells take; without that
// room nothing is saved and the screen is not restored.
void screen_snapshot_take() {
    const console_screen_record& screen = setup_block.screen;
    screen_snapshot.snapshot_columns = screen.text_columns;
    screen_snapshot.snapshot_rows = screen.text_rows;
    screen_snapshot.snapshot_cursor_column = screen.cursor_column;
    screen_snapshot.snapshot_cursor_row = screen.cursor_row;
    const uint32_t bytes = uint32_t(screen.text_rows) * screen.text_columns * 2;
    if (heap_room() < int32_t(bytes + 512)) return;
    void* cells = heap_take(bytes);
    screen_snapshot.snapshot_cells = heap_cursor - bytes;
    fs_load(text_buffer_segment);
    fs_copy_in(cells, 0, uint16_t(bytes));
}

// The saved rows into the new screen, each cut or blanked to its width,
// the rows below them blank; then the cursor where it was, inside the
// screen.
void screen_restore() {
    const console_screen_record& screen = setup_block.screen;
    const int32_t columns = screen.text_columns, rows = screen.text_rows;
    const screen_snapshot_record& saved = screen_snapshot;
    const int32_t kept = saved.snapshot_columns < columns ? saved.snapshot_columns : columns;
    fs_load(text_buffer_segment);
    uint16_t at = 0;
    uint32_t from = saved.snapshot_cells;
    for (int32_t y = 0; y < rows; ++y) {
        int32_t blank = columns;
        if (y < saved.snapshot_rows) {
            fs_copy_out(at, setup_segment_pointer(from), uint16_t(kept * 2));
            at = uint16_t(at + kept * 2);
            from += uint32_t(saved.snapshot_columns) * 2;
            blank = columns - kept;
        }
        fs_fill16(at, 0x0720, uint16_t(blank));
        at = uint16_t(at + blank * 2);
    }
    int32_t column = saved.snapshot_cursor_column, row = saved.snapshot_cursor_row;
    if (column >= columns) column = columns - 1;
    if (row >= rows) row = rows - 1;
    int_reg_frame f;
    reg_frame_reset(&f);
    f.ah = 0x02;  // cursor position, page 0 (BH = 0)
    f.dh = uint8_t(row);
    f.dl = uint8_t(column);
    bios_interrupt_call(0x10, &f, nullptr);
    cursor_state_capture();
}
