// The VESA backend: the text modes a VBE BIOS reports, set through the VBE
// functions.
#include "backends.h"
#include "bios_call.h"
#include "text.h"

VbeInfoBlock vbe_info_block;
ModeInfoBlock mode_info_block;

namespace {

// A VBE function in a fresh frame: 4F00h (record: the controller
// information), 4F01h (CX = mode, record: the mode information) or 4F02h
// (BX = mode, no record); ES is the setup segment. True when AX came back
// as 0x004F.
[[gnu::noinline]] bool vbe_function(uint16_t function, uint16_t mode, void* record) {
    int_reg_frame f;
    reg_frame_reset(&f);
    f.ax = function;
    if (function == 0x4F02)
        f.bx = mode;  // bits 14 and 15 clear: banked memory, cleared by the set
    else
        f.cx = mode;
    f.di = uint16_t(reinterpret_cast<uintptr_t>(record));
    bios_interrupt_call(0x10, &f, &f);
    return f.ax == vbe_call_ok;
}

// 4F01h into a zeroed mode_info_block: true when it describes a supported
// text mode with BIOS TTY output.
bool vbe_text_mode_described(uint16_t mode) {
    fill_bytes(&mode_info_block, 0, sizeof mode_info_block);
    return vbe_function(0x4F01, mode, &mode_info_block) &&
           (mode_info_block.ModeAttributes & vbe_text_attribute_mask) == vbe_text_attribute_want;
}

uint32_t vbe_signature_word() {
    uint32_t w;
    __builtin_memcpy(&w, vbe_info_block.VbeSignature, 4);
    return w;
}

}  // namespace

int vbe_text_modes_probe() {
    video_backend_record& row = video_backend_table[vesa_backend_row];
    row.backend_modes = static_cast<const video_mode_entry*>(heap_take(0));
    // vbe_info_block is not prefilled: the 256-byte form of 4F00h.
    if (!vbe_function(0x4F00, 0, &vbe_info_block) || vbe_signature_word() != vbe_signature_vesa ||
        vbe_info_block.VbeVersion <= 0x0101)
        return 0;
    const vbe_far_pointer list = vbe_info_block.VideoModePtr;
    int count = 0;
    // A list without its end mark ends with its segment: the offset does
    // not wrap back to the segment's start.
    for (uint32_t at = list.offset; at < 0x10000; at += 2) {
        const uint16_t mode = far_read16(list.segment, uint16_t(at));
        if (mode == vbe_mode_list_end || heap_room() <= 7) break;
        if (mode & 0xFE00) continue;  // not a VESA mode number this id space holds
        if (!vbe_text_mode_described(mode)) continue;
        mode_list_append(uint16_t(mode + vesa_mode_id_base), mode_info_block.XResolution, mode_info_block.YResolution);
        ++count;
    }
    return count;
}

int vbe_mode_apply(const video_mode_entry* entry) {
    const uint16_t mode = uint16_t(entry->mode_id - vesa_mode_id_base);
    if (!vbe_text_mode_described(mode) || !vbe_function(0x4F02, mode, nullptr)) return -1;
    cols_override = entry->mode_columns;
    rows_override = entry->mode_rows;
    screen_restore_pending = 1;
    return 0;
}
