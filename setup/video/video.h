// The setup's video mode selection and what its backends plug into: the
// mode and backend records, the backend table, the setup heap and the
// screen state shared between the selection and the backends.
//
// Who defines what:
//   video_select.cpp    video_select, the prompt, the menu and its line editor
//   video_modes.cpp     video_mode_apply, video_mode_known, video_backends_probe,
//                       crtc_port_detect, crtc_write, crtc_read, the vertical
//                       recalculation, mode_chosen_noop
//   screen_state.cpp    cursor_state_capture, text_mode_capture, the snapshot
//                       and its restore, the variables below, the heap
//   keyboard.cpp        key_waiting, rtc_second_read, key_read, key_drain,
//                       key_read_within_30s
//   video_backend_table.cpp  video_backend_table: row 0 VGA (fixed_mode_apply,
//                       fixed_modes_probe), row 1 VESA (vbe_mode_apply,
//                       vbe_text_modes_probe, ids 0x0200-0x03FF), row 2 BIOS
//                       (bios_entry_apply, bios_text_modes_scan, probe class 1,
//                       ids 0x0100-0x017F)
//   fixed_modes.cpp     the VGA backend: adapter classes, fixed lists, fonts,
//                       480-line timing
//   vbe_modes.cpp       the VESA backend and its VBE records
//   bios_modes.cpp      the BIOS backend: bios_mode_switch and the scan
//   mode_list_append.cpp  the backends' appending to a list in the heap
// The backends declare their routines in backends.h, the VBE records in
// vbe_records.h.
//
// In the image the setup's pointers are 32 bits wide and hold offsets in
// the setup segment, so a backend record is 28 bytes as laid out below. On
// the host the same fields are host pointers; only the real-mode build pins
// the layout.
#pragma once

#include <stddef.h>
#include <stdint.h>

// One mode a backend offers.
struct video_mode_entry {
    uint16_t mode_id;       // 0x0F00-0x0F07 fixed, 0x0200 + n VESA n, 0x0100 + n BIOS n
    uint16_t mode_columns;  // text columns
    uint16_t mode_rows;     // text rows
    uint16_t mode_depth;    // 0: every mode listed here is a text mode
};
static_assert(sizeof(video_mode_entry) == 8);

// Sets the mode of the entry (read only): 0 = set, non-zero = refused.
using backend_apply_routine = int (*)(const video_mode_entry* entry);
// Stores its list's start in its own row's backend_modes and returns the
// number of entries listed.
using backend_probe_routine = int (*)();

struct video_backend_record {
    const char* backend_name;             // the menu's "Type" column
    backend_apply_routine backend_apply;
    backend_probe_routine backend_probe;
    const video_mode_entry* backend_modes;  // null until probed
    int32_t backend_mode_count;           // 0 until probed
    int32_t probe_class;                  // 0: at the start; 1: after "scan"
    uint16_t extra_id_first;              // ids this backend takes without a list entry
    uint16_t extra_id_count;              // 0: no such range
};
#ifdef __i386__
static_assert(sizeof(video_backend_record) == 28);
static_assert(offsetof(video_backend_record, backend_apply) == 4);
static_assert(offsetof(video_backend_record, backend_probe) == 8);
static_assert(offsetof(video_backend_record, backend_modes) == 12);
static_assert(offsetof(video_backend_record, backend_mode_count) == 16);
static_assert(offsetof(video_backend_record, probe_class) == 20);
static_assert(offsetof(video_backend_record, extra_id_first) == 24);
static_assert(offsetof(video_backend_record, extra_id_count) == 26);
#endif

constexpr int video_backend_count = 3;
// VGA, VESA, BIOS: every walk goes through the rows in this order.
extern video_backend_record video_backend_table[video_backend_count];

// Requested numbers with a meaning of their own.
constexpr uint16_t video_request_normal = 0xFFFF;    // mode 0x0F00
constexpr uint16_t video_request_extended = 0xFFFE;  // mode 0x0F01
constexpr uint16_t video_request_ask = 0xFFFD;       // prompt and menu
constexpr uint16_t video_mode_current = 0x0F04;      // keep the screen as it is
constexpr uint16_t video_request_recalc = 0x8000;    // then the vertical recalculation

// --- the setup heap --------------------------------------------------------
// From the end of setup_bss (set again when video_select starts) to
// heap_limit; nothing is ever freed.
extern uint32_t heap_cursor;
// heap_limit - heap_cursor as a signed value.
int32_t heap_room();
// Aligns heap_cursor up to even, takes bytes there (no room check: each
// caller keeps its own rule) and returns where they start.
void* heap_take(uint32_t bytes);

// --- the screen's state ------------------------------------------------------
struct screen_snapshot_record {
    int32_t snapshot_columns, snapshot_rows;
    int32_t snapshot_cursor_column, snapshot_cursor_row;
    uint32_t snapshot_cells;  // setup-segment offset in the heap; 0 = nothing saved
};
extern screen_snapshot_record screen_snapshot;
extern uint16_t text_buffer_segment;  // 0xB000 in BIOS mode 7, else 0xB800
extern uint8_t backends_probed[2];    // one flag per probe class
// Set by a backend whenever it switched the BIOS mode or programmed the
// adapter; never cleared.
extern int32_t screen_restore_pending;
// 0 = CGA/MDA/HGC, 1 = EGA, 2 = VGA; written by the VGA backend's probe.
extern int32_t display_adapter_class;
// Rows and columns of the mode the VGA or VESA backend set last; 0 = take
// them from the BIOS data area.
extern int32_t rows_override, cols_override;

// --- the selection's routines ----------------------------------------------
void video_select();

int key_waiting();
uint8_t rtc_second_read();
int key_read();
void key_drain();
int key_read_within_30s();

void cursor_state_capture();
void text_mode_capture();
void screen_snapshot_take();
void screen_restore();

void video_backends_probe(int probe_class);
// 1 when some row's list holds an entry with this id.
int video_mode_known(uint16_t id);
// 0 = set (or kept), -1 = no entry and no range, else the backend's failure.
int video_mode_apply(uint16_t number);
void vertical_recalculate();
void mode_chosen_noop();

// The CRTC's index port: 0x3D4 when the miscellaneous output register
// (read at 0x3CC) selects the colour addresses, else 0x3B4.
uint16_t crtc_port_detect();
// One 16-bit output to the index port: the index in the low byte, the
// value in the high one.
void crtc_write(uint16_t index_port, uint8_t index, uint8_t value);
uint8_t crtc_read(uint16_t index_port, uint8_t index);

// The BIOS data area (segment 0) values the selection and backends read.
constexpr uint16_t bda_text_columns = 0x44A;  // u16
constexpr uint16_t bda_text_rows_less_one = 0x484;
constexpr uint16_t bda_char_height = 0x485;  // u16
uint8_t bda_read8(uint16_t linear);
uint16_t bda_read16(uint16_t linear);
// The word at segment:offset, a byte at a time through FS (the second
// byte's offset wraps in the segment).
uint16_t far_read16(uint16_t segment, uint16_t offset);
