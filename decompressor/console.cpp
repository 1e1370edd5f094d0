// The decompressor's console: every text goes to the serial port (when one
// was named) and then to the VGA text screen (when the block describes one).
#include "decompressor.h"
#include "platform.h"
#include "serial.h"
#include "text.h"

namespace {

constexpr uint16_t uart_line_status = 5;
constexpr uint8_t uart_transmit_empty = 0x20;
constexpr unsigned uart_status_read_limit = 0xffff;

// A colour or monochrome text window is 32 KiB.
constexpr int32_t text_window_cells = 0x8000 / 2;

void serial_put_byte(uint8_t c) {
    uint16_t base = uint16_t(serial_base_port);
    // Bounded wait: a missing UART must not stop the boot.
    unsigned reads = 1;
    uint8_t status = port_in8(uint16_t(base + uart_line_status));
    while (!(status & uart_transmit_empty) && reads < uart_status_read_limit) {
        cpu_pause();
        status = port_in8(uint16_t(base + uart_line_status));
        ++reads;
    }
    port_out8(base, c);
}

// The screen the console may write to, or false for none. A record naming
// zero rows or columns has no screen; rows that would not fit into the text
// window are not used.
bool screen_geometry(int32_t* rows, int32_t* columns) {
    if (screen_rows <= 0 || screen_columns <= 0 || screen_columns > text_window_cells) return false;
    *columns = screen_columns;
    *rows = screen_rows < text_window_cells / screen_columns ? screen_rows : text_window_cells / screen_columns;
    return true;
}

}  // namespace

// Zero-area state: the block whose screen record holds the cursor, and the
// text screen taken from it (none while rows or columns are 0).
boot_parameter_block* boot_block_ref;
uint64_t text_buffer_addr;
uint32_t crtc_index_port;
int32_t screen_columns;
int32_t screen_rows;

void console_setup(const boot_parameter_block* block) {
    bool mono = block->screen.video_mode_number == 7;
    text_buffer_addr = mono ? 0xb0000 : 0xb8000;
    crtc_index_port = mono ? 0x3b4 : 0x3d4;
    screen_rows = block->screen.text_rows;
    screen_columns = block->screen.text_columns;
    early_console_setup(*block);
}

void console_write(const char* text) {
    if (serial_base_port != 0 && text[0] != 0) {
        for (const char* p = text; *p; ++p) {
            if (*p == '\n') serial_put_byte('\r');
            serial_put_byte(uint8_t(*p));
        }
    }

    int32_t rows, columns;
    if (!screen_geometry(&rows, &columns)) return;
    volatile uint8_t* cells = hardware_memory(text_buffer_addr);
    int32_t column = boot_block_ref->screen.cursor_column;
    int32_t row = boot_block_ref->screen.cursor_row;
    // A cursor left outside the screen starts from the nearest cell inside it.
    if (column >= columns) column = columns - 1;
    if (row >= rows) row = rows - 1;

    for (const char* p = text; *p; ++p) {
        bool next_line = *p == '\n';
        if (!next_line) {
            cells[2 * (row * columns + column)] = uint8_t(*p);
            next_line = ++column == columns;
        }
        if (next_line) {
            column = 0;
            if (row + 1 < rows)
                ++row;
            else
                vga_scroll_up();
        }
    }

    boot_block_ref->screen.cursor_column = uint8_t(column);
    boot_block_ref->screen.cursor_row = uint8_t(row);
    uint32_t position = uint32_t(row * columns + column);
    uint16_t index_port = uint16_t(crtc_index_port);
    port_out8(index_port, 14);
    port_out8(uint16_t(index_port + 1), uint8_t(position >> 8));
    port_out8(index_port, 15);
    port_out8(uint16_t(index_port + 1), uint8_t(position));
}

void vga_scroll_up() {
    int32_t rows, columns;
    if (!screen_geometry(&rows, &columns)) return;
    volatile uint8_t* cells = hardware_memory(text_buffer_addr);
    uint64_t row_bytes = 2 * uint64_t(columns);
    // Moving down within one area: copy_forward reads each byte before it is overwritten.
    copy_forward(const_cast<uint8_t*>(cells), const_cast<uint8_t*>(cells) + row_bytes, row_bytes * uint64_t(rows - 1));
    volatile uint8_t* last = cells + row_bytes * uint64_t(rows - 1);
    for (int32_t c = 0; c < columns; ++c) last[2 * c] = ' ';
}

void fatal_halt(const char* message) {
    console_write("\n\n");
    console_write(message);
    console_write("\n\n -- System halted");
    cpu_halt_forever();
}
