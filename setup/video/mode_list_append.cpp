// What the backends share: the output frame of their BIOS calls and the
// append of an entry to a list the VESA probe or the BIOS scan builds in
// the heap.
#include "backends.h"

int_reg_frame video_bios_output;

void mode_list_append(uint16_t id, uint16_t columns, uint16_t rows) {
    auto* e = static_cast<video_mode_entry*>(heap_take(sizeof(video_mode_entry)));
    e->mode_id = id;
    e->mode_columns = columns;
    e->mode_rows = rows;
    e->mode_depth = 0;
}
