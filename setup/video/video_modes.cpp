// The walk over the backend table: probing the backends' lists, the lookup
// that turns a requested number into a mode entry and its backend, and the
// vertical recalculation that follows a number with bit 15 set.
#include "platform.h"
#include "video.h"

uint16_t crtc_port_detect() { return (port_in8(0x3CC) & 1) ? 0x3D4 : 0x3B4; }

void crtc_write(uint16_t index_port, uint8_t index, uint8_t value) {
    port_out16(index_port, uint16_t(value << 8 | index));
}

uint8_t crtc_read(uint16_t index_port, uint8_t index) {
    port_out8(index_port, index);
    return port_in8(uint16_t(index_port + 1));
}

void mode_chosen_noop() {}

void video_backends_probe(int probe_class) {
    if (backends_probed[probe_class]) return;
    backends_probed[probe_class] = 1;
    for (video_backend_record& row : video_backend_table)
        if (row.probe_class == probe_class) row.backend_mode_count = row.backend_probe();
}

int video_mode_known(uint16_t id) {
    for (const video_backend_record& row : video_backend_table)
        for (int32_t i = 0; i < row.backend_mode_count; ++i)
            if (row.backend_modes[i].mode_id == id) return 1;
    return 0;
}

// Bit 15 of the number: the vertical display end and its overflow bits
// follow the rows and character height the mode set left.
void vertical_recalculate() {
    const uint16_t port = crtc_port_detect();
    const uint32_t height = bda_read8(bda_char_height);
    const uint32_t rows = rows_override ? uint32_t(rows_override) : bda_read8(bda_text_rows_less_one) + 1u;
    const uint32_t last_line = rows * height - 1;
    // Registers 0-7 are written only with the protection bit clear.
    crtc_write(port, 0x11, crtc_read(port, 0x11) & 0x7F);
    crtc_write(port, 0x12, uint8_t(last_line));
    uint8_t overflow = crtc_read(port, 0x07) & 0xBD;
    overflow |= uint8_t((last_line >> 8 & 1) << 1 | (last_line >> 9 & 1) << 6);
    crtc_write(port, 0x07, overflow);
}

namespace {

// The entry a key names, and its row: the first in walk order whose
// position among the counted entries (those with columns or rows), id, or
// size rows * 256 + columns is the key; else unlisted, {key, 0 x 0}, for the
// first row whose id range holds the key; else null.
const video_mode_entry* entry_lookup(uint32_t key, const video_backend_record** row_of, video_mode_entry* unlisted) {
    uint32_t position = 0;
    for (const video_backend_record& row : video_backend_table) {
        *row_of = &row;
        const video_mode_entry* e = row.backend_modes;
        for (int32_t n = row.backend_mode_count; n > 0; --n, ++e) {
            const bool counted = (e->mode_columns | e->mode_rows) != 0;
            if ((counted && key == position) || key == e->mode_id || key == (uint32_t(e->mode_rows) << 8) + e->mode_columns)
                return e;
            position += counted;
        }
    }
    for (const video_backend_record& row : video_backend_table) {
        *row_of = &row;
        if (row.extra_id_first <= key && key < uint32_t(row.extra_id_first) + row.extra_id_count) {
            unlisted->mode_id = uint16_t(key);
            return unlisted;
        }
    }
    return nullptr;
}

}  // namespace

int video_mode_apply(uint16_t number) {
    if (number == video_mode_current) return 0;
    const uint16_t chosen = number == video_request_normal     ? uint16_t(0x0F00)
                            : number == video_request_extended ? uint16_t(0x0F01)
                                                               : number;
    const video_backend_record* row;
    video_mode_entry unlisted{};
    const video_mode_entry* taken = entry_lookup(chosen & 0x7FFFu, &row, &unlisted);
    if (!taken) return -1;
    const int result = row->backend_apply(taken);
    if (result != 0) return result;
    if (chosen & video_request_recalc) vertical_recalculate();
    return 0;
}
