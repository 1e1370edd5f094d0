// video_select: the loader's video mode request, or the user's choice at
// the prompt and the menu, applied and recorded in the block's screen
// record, with the screen as it was before copied back.
#include "fmt.h"
#include "setup.h"
#include "video.h"

namespace {

// The rows of one menu entry as text (out of the stack: the menu's
// formatting is the deepest chain).
char rows_text[8];

constexpr int key_backspace = 8, key_enter = 0x0D, key_space = 0x20;
constexpr uint32_t scan_keyword_value = 0x1CCB7;  // "scan" read as a number

// Header and entries, one or (from 20 entries on) three to a line. Only
// entries with both a size and rows are shown and lettered.
[[gnu::noinline]] void mode_menu_show() {
    int32_t total = 0;
    for (const video_backend_record& row : video_backend_table) total += row.backend_mode_count;
    const int per_line = total >= 20 ? 3 : 1;
    for (int i = 0; i < per_line; ++i) console_put_string("Mode: Resolution:  Type: ");
    console_put_char('\n');
    int letter = '0', column = 0;
    for (const video_backend_record& row : video_backend_table) {
        for (int32_t i = 0; i < row.backend_mode_count; ++i) {
            const video_mode_entry& e = row.backend_modes[i];
            if (e.mode_columns == 0 || e.mode_rows == 0) continue;
            fmt_to_buffer(rows_text, "%d", e.mode_rows);
            fmt_to_console("%c %03X %4dx%-7s %-6s", letter, e.mode_id, e.mode_columns, rows_text,
                           row.backend_name);
            if (++column == per_line) {
                console_put_char('\n');
                column = 0;
            }
            letter = letter == '9' ? 'a' : letter == 'z' || letter == ' ' ? ' ' : letter + 1;
        }
    }
    if (column != 0) console_put_char('\n');
}

// Up to four digits or letters, read as base-36-digit hex: '0'-'9' give
// 0-9, letters 10-35 in either case. Nothing typed gives the current mode.
[[gnu::noinline]] uint32_t mode_number_read() {
    char held[4];
    int n = 0;
    for (;;) {
        const int k = key_read();
        if (k == key_backspace) {
            if (n > 0) {
                console_put_string("\b \b");
                --n;
            }
        } else if ((k >= '0' && k <= '9') || ((k | 0x20) >= 'a' && (k | 0x20) <= 'z')) {
            if (n < 4) {
                held[n++] = char(k);
                console_put_char(k);
            }
        } else if (k == key_enter) {
            console_put_char('\n');
            break;
        }
    }
    if (n == 0) return video_mode_current;
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) {
        const uint32_t c = uint32_t(held[i]) | 0x20;
        value = value * 16 + (c <= '9' ? c - 0x30 : c - 0x57);
    }
    return value;
}

// Space, a key without a character or 30 seconds keep the current mode
// (0); Enter asks for the menu (1); anything else rings and waits again.
[[gnu::noinline]] int prompt_wants_menu() {
    console_put_string("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    key_drain();
    for (;;) {
        const int k = key_read_within_30s();
        if (k == 0 || k == key_space) return 0;
        if (k == key_enter) return 1;
        console_put_char(7);
    }
}

}  // namespace

// The prompt, the menu and its editor run from here, not nested in one
// another: the menu's formatting is the setup's deepest call chain.
void video_select() {
    uint16_t number = setup_block.header_copy.video_mode_request;
    heap_cursor = setup_bss_end_offset();
    text_mode_capture();
    screen_snapshot_take();
    video_backends_probe(0);
    if (number == video_request_ask) goto prompt;
    while (video_mode_apply(number) != 0) {
        fmt_to_console("Undefined video mode number: %x\n", number);
    prompt:
        number = video_mode_current;
        if (!prompt_wants_menu()) continue;
        for (;;) {
            mode_menu_show();
            console_put_string("Enter a video mode or \"scan\" to scan for additional modes: ");
            const uint32_t value = mode_number_read();
            if (value != scan_keyword_value) {
                number = uint16_t(value);
                break;
            }
            video_backends_probe(1);
        }
    }
    setup_block.header_copy.video_mode_request = number;
    mode_chosen_noop();
    text_mode_capture();
    if (screen_restore_pending && screen_snapshot.snapshot_cells) screen_restore();
}
