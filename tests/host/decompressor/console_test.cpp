/*
 * Checks the decompressor's text output, which goes to the serial port and to a colour text screen
 * held in the fake machine's memory. The tests describe the screen and cursor in the boot block,
 * write text, and then look at the character cells, the cursor written back to the block and the
 * port writes. The later ones cover scrolling, unusable screen records and the halt after a fatal
 * message.
 */
#include "decompressor_fixture.h"

namespace {

class console : public decompressor_test {
protected:
    // A cell is a character byte followed by an attribute byte: at 80 columns cell(2, 1) is 2 *
    // 161 = 322 bytes into the colour window.
    uint8_t cell(int row, int column) const {
        return fake_machine.text_memory[colour_text_offset + 2 * (row * screen_columns + column)];
    }
    void fill_screen_memory(uint8_t value) {
        std::fill(fake_machine.text_memory.begin(), fake_machine.text_memory.end(), value);
    }
    void cursor(int column, int row) {
        block.screen.cursor_column = uint8_t(column);
        block.screen.cursor_row = uint8_t(row);
    }
};

TEST_F(console, SerialGetsCarriageReturnBeforeEachLineFeed) {
    serial_ready();
    console_write("A\nB");
    console_write("");
    console_write("\n\n");
    EXPECT_EQ(serial_text(), "A\r\nB\r\n\r\n");
}

TEST_F(console, SerialWaitsForEmptyTransmitRegisterButNotForever) {
    serial_base_port = test_serial_port;
    // A pause falls between two status reads, so three reads take two pauses. A port that never
    // becomes ready is given up after 0xffff reads.
    struct row {
        unsigned ready_after;  // status reads until bit 5 shows; 0 = never
        unsigned reads, pauses;
    } rows[] = {{1, 1, 0}, {3, 3, 2}, {0, 0xffff, 0xfffe}};
    for (auto& r : rows) {
        fake_machine_reset();
        unsigned status_reads = 0;
        // Holds references to status_reads and r, so it must not be called once this row is over.
        fake_machine.port_read_handler = [&](uint16_t port) -> uint8_t {
            EXPECT_EQ(port, test_serial_port + 5);
            ++status_reads;
            return r.ready_after && status_reads >= r.ready_after ? 0x20 : 0x00;
        };
        console_write("x");
        EXPECT_EQ(status_reads, r.reads) << r.ready_after;
        EXPECT_EQ(fake_machine.pauses, r.pauses) << r.ready_after;
        EXPECT_EQ(serial_text(), "x") << "the byte goes out whether or not the bit came up";
    }
}

TEST_F(console, ScreenCellsCursorWriteBackAndCrtc) {
    colour_screen(80, 25);
    fill_screen_memory(0x07);
    cursor(0, 2);
    // After the line feed C goes to row 3, column 0, and the carriage return fills column 1, so
    // the cursor ends at column 2.
    console_write("AB\nC\r");
    EXPECT_EQ(cell(2, 0), 'A');
    EXPECT_EQ(cell(2, 1), 'B');
    EXPECT_EQ(cell(3, 0), 'C');
    EXPECT_EQ(cell(3, 1), '\r') << "a carriage return is a character cell";
    EXPECT_EQ(fake_machine.text_memory[colour_text_offset + 2 * (2 * 80) + 1], 0x07) << "attributes stay";
    EXPECT_EQ(block.screen.cursor_column, 2);
    EXPECT_EQ(block.screen.cursor_row, 3);
    // Row 3, column 2 is cell 242, sent as 0 and 0xf2. CRTC registers 14 and 15 take the high and
    // low byte of the cursor position.
    uint16_t position = 3 * 80 + 2;
    EXPECT_EQ(fake_port_bytes(0x3d4), (std::vector<uint8_t>{14, 15}));
    EXPECT_EQ(fake_port_bytes(0x3d5), (std::vector<uint8_t>{uint8_t(position >> 8), uint8_t(position)}));

    // The next text continues where this one ended.
    console_write("D");
    EXPECT_EQ(cell(3, 2), 'D');
}

TEST_F(console, LastColumnAndLastRow) {
    struct row {
        int column, row;
        const char* text;
        int want_column, want_row;
        bool scrolls;
    } rows[] = {
        {79, 3, "X", 0, 4, false},    // last column: next row
        {79, 24, "X", 0, 24, true},   // last column of the last row: scroll
        {5, 24, "\n", 0, 24, true},   // line feed on the last row: scroll
        {5, 23, "\n", 0, 24, false},
    };
    for (auto& r : rows) {
        SetUp();
        colour_screen(80, 25);
        // Each row gets its own letter, 'a' to 'y', and each cell an attribute from its index, so
        // the checks can tell where a row came from: after a scroll, row 0 shows 'b' and attribute
        // 80.
        for (int i = 0; i < 80 * 25; ++i) {
            fake_machine.text_memory[colour_text_offset + 2 * i] = uint8_t('a' + i / 80);  // row marker
            fake_machine.text_memory[colour_text_offset + 2 * i + 1] = uint8_t(i);
        }
        cursor(r.column, r.row);
        console_write(r.text);
        EXPECT_EQ(block.screen.cursor_column, r.want_column) << r.column << "," << r.row;
        EXPECT_EQ(block.screen.cursor_row, r.want_row) << r.column << "," << r.row;
        if (r.scrolls) {
            EXPECT_EQ(cell(0, 0), 'b');
            EXPECT_EQ(cell(22, 10), 'a' + 23);
            // The old last row moved up, with what was just written.
            EXPECT_EQ(cell(23, r.column), r.text[0] == '\n' ? 'a' + 24 : 'X');
            EXPECT_EQ(fake_machine.text_memory[colour_text_offset + 2 * 0 + 1], uint8_t(80)) << "attributes move too";
            for (int c = 0; c < 80; ++c) ASSERT_EQ(cell(24, c), ' ');
            EXPECT_EQ(fake_machine.text_memory[colour_text_offset + 2 * (24 * 80) + 1], uint8_t(24 * 80))
                << "the blank row keeps its attributes";
        } else {
            EXPECT_EQ(cell(0, 0), 'a');
        }
    }
}

// Records that name no usable screen, or a cursor outside it, never reach
// outside the text window.
TEST_F(console, BrokenScreenRecordsStayInsideTextMemory) {
    // A screen of 255 by 255 cells would take 130050 bytes, but the window has 0x8000. Only 64
    // full rows of 510 bytes fit, so the cursor cannot stay on row 254.
    struct row {
        int columns, rows, cursor_column, cursor_row;
        bool writes;
    } rows[] = {
        {0, 0, 0, 0, false},       // the EFI roads: no screen
        {80, 0, 0, 0, false},      // a text mode with no rows
        {0, 25, 0, 0, false},      // ... or no columns
        {80, 25, 200, 100, true},  // cursor outside: the nearest cell
        {255, 255, 0, 254, true},  // more rows than the window holds
    };
    for (auto& r : rows) {
        SetUp();
        serial_ready();
        colour_screen(r.columns, r.rows);
        fill_screen_memory(0xee);
        cursor(r.cursor_column, r.cursor_row);
        console_write("QQ\nQ");
        // Scrolls directly, since the text alone need not cause it; with no columns or no rows
        // this must change nothing.
        vga_scroll_up();
        EXPECT_EQ(serial_text(), "QQ\r\nQ") << "serial output goes on";
        for (size_t i = 0; i < colour_text_offset; ++i)
            ASSERT_EQ(fake_machine.text_memory[i], 0xee) << "below the colour window, row " << r.columns;
        size_t changed = 0;
        for (size_t i = colour_text_offset; i < fake_machine.text_memory.size(); ++i)
            changed += fake_machine.text_memory[i] != 0xee;
        if (!r.writes) {
            EXPECT_EQ(changed, 0u) << r.columns << "x" << r.rows;
            EXPECT_TRUE(fake_port_bytes(0x3d4).empty());
            EXPECT_EQ(block.screen.cursor_column, r.cursor_column);
        } else {
            EXPECT_GT(changed, 0u) << r.columns << "x" << r.rows;
            EXPECT_LT(block.screen.cursor_column, r.columns);
            EXPECT_LT(block.screen.cursor_row * r.columns * 2, 0x8000);
        }
    }
}

TEST_F(console, FatalHaltFramesTheMessageAndHalts) {
    serial_ready();
    // fatal_halt does not come back to its caller; expect_halt runs it and yields the serial text
    // written up to the halt.
    EXPECT_EQ(expect_halt([] { fatal_halt("Something broke"); }), halted_with("Something broke"));
}

}  // namespace
