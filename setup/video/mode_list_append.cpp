// One entry of a list the VESA probe or the BIOS scan builds in the heap.
#include "backends.h"

void mode_list_append(uint16_t id, uint16_t columns, uint16_t rows) {
    auto* e = static_cast<video_mode_entry*>(heap_take(sizeof(video_mode_entry)));
    e->mode_id = id;
    e->mode_columns = columns;
    e->mode_rows = rows;
    e->mode_depth = 0;
}
