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

uint16_t bda_read16(uint16_t linear) { return uint16_t(bda_read8(linear) | bda_read8(uint16_t(linear + 1)) << 8); }
