// The video mode selection against the fake BIOS, a small screen model
// (cursor, mode, BIOS data area, text memory) and scripted backends in the
// backend table: the keyboard and clock routines, the screen capture, the
// lookup, the vertical recalculation, the menu's text, the line editor and
// the snapshot with its restore.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fake_bios.h"
#include "fake_keyboard.h"
#include "fake_platform.h"
#include "setup.h"
#include "video.h"

namespace {

// --- the screen: int 10h AH=02h/03h/0Fh, the BIOS data area, CRTC registers
struct screen_model {
    uint8_t mode = 3, page = 0;
    uint8_t row = 0, column = 0;
    uint8_t shape_start = 6, shape_end = 7;
    std::map<uint8_t, uint8_t> crtc;  // registers behind the index port
    uint8_t crtc_index = 0;
    uint8_t misc_output = 0x67;      // bit 0: colour addresses (0x3D4)
};
screen_model screen;

void bda_set(uint16_t columns, uint8_t rows, uint16_t char_height) {
    auto& m = fake_real_mode.memory;
    m[0x44A] = uint8_t(columns);
    m[0x44B] = uint8_t(columns >> 8);
    m[0x484] = uint8_t(rows - 1);
    m[0x485] = uint8_t(char_height);
    m[0x486] = uint8_t(char_height >> 8);
}

uint32_t text_base() { return screen.mode == 7 ? 0xB0000 : 0xB8000; }

uint16_t cell(int row, int column, int columns) {
    const uint32_t at = text_base() + 2 * uint32_t(row * columns + column);
    return uint16_t(fake_real_mode.memory[at] | fake_real_mode.memory[at + 1] << 8);
}

// A pattern no restore or blanking writes: character from the place,
// attribute 0x1E.
uint16_t pattern(int row, int column) { return uint16_t(0x1E00 | ((row * 7 + column) % 94 + 33)); }

void fill_text(int rows, int columns, uint16_t (*value)(int, int)) {
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const uint32_t at = text_base() + 2 * uint32_t(r * columns + c);
            fake_real_mode.memory[at] = uint8_t(value(r, c));
            fake_real_mode.memory[at + 1] = uint8_t(value(r, c) >> 8);
        }
}

uint16_t scribble(int, int) { return 0x4C55; }

void video_bios(uint8_t vector, int_reg_frame& r) {
    if (vector != 0x10) return;
    switch (r.ah) {
    case 0x02: screen.row = r.dh, screen.column = r.dl; break;
    case 0x03: r.dh = screen.row, r.dl = screen.column, r.ch = screen.shape_start, r.cl = screen.shape_end; break;
    case 0x0F: r.al = uint8_t(screen.mode | 0x80), r.bh = screen.page, r.ah = fake_real_mode.memory[0x44A]; break;
    }
}

uint8_t port_read(uint16_t port) {
    if (port == 0x3CC) return screen.misc_output;
    if (port == 0x3D5 || port == 0x3B5) return screen.crtc[screen.crtc_index];
    return 0;
}

void port_write(uint16_t port, uint8_t value) {
    if (port == 0x3D4 || port == 0x3B4) screen.crtc_index = value;
    if (port == 0x3D5 || port == 0x3B5) screen.crtc[screen.crtc_index] = value;
}

// --- scripted backends in the table's three rows
struct backend_script {
    std::vector<video_mode_entry> list;
    int result = 0;
    int probes = 0;
    std::vector<video_mode_entry> applied;
};
backend_script scripts[3];

// A successful apply behaves like a mode set: the BIOS data area takes the
// entry's size, the text memory is garbage, the screen must be restored.
template <int row>
int script_apply(const video_mode_entry* e) {
    scripts[row].applied.push_back(*e);
    if (scripts[row].result != 0) return scripts[row].result;
    if (e->mode_columns) bda_set(e->mode_columns, uint8_t(e->mode_rows), 16);
    cols_override = e->mode_columns;
    rows_override = e->mode_rows;
    fill_text(60, 80, scribble);
    screen_restore_pending = 1;
    return 0;
}

template <int row>
int script_probe() {
    ++scripts[row].probes;
    if (row == 0) display_adapter_class = 2;
    video_backend_table[row].backend_modes = scripts[row].list.data();
    return int(scripts[row].list.size());
}

std::vector<video_mode_entry> vga_seven() {
    return {{0x0F00, 80, 25, 0}, {0x0F01, 80, 50, 0}, {0x0F02, 80, 43, 0}, {0x0F03, 80, 28, 0},
            {0x0F05, 80, 30, 0}, {0x0F06, 80, 34, 0}, {0x0F07, 80, 60, 0}};
}

class VideoSelect : public ::testing::Test {
protected:
    void SetUp() override {
        // It also puts back the table as the image has it (fake_video.h).
        fake_setup_reset();
        screen = screen_model{};
        for (auto& s : scripts) s = backend_script{};
        video_backend_table[0] = {"VGA", script_apply<0>, script_probe<0>, nullptr, 0, 0, 0, 0};
        video_backend_table[1] = {"VESA", script_apply<1>, script_probe<1>, nullptr, 0, 0, 0x0200, 0x0200};
        video_backend_table[2] = {"BIOS", script_apply<2>, script_probe<2>, nullptr, 0, 1, 0x0100, 0x0080};
        fake_real_mode.bios = video_bios;
        fake_machine.port_read_handler = port_read;
        fake_machine.port_write_handler = port_write;
        bda_set(80, 25, 16);
        heap_limit = fake_real_mode.bss_end + 0x4000;
        setup_block.header_copy.video_mode_request = video_mode_current;
    }

    std::string run(uint16_t request) {
        setup_block.header_copy.video_mode_request = request;
        video_select();
        return fake_teletype_text();
    }
};

// --- keyboard and clock ------------------------------------------------------

// The wait counts 30 changes of the seconds: a key waiting when the 30th
// change has not been seen yet is read, one that arrives after it is not.
TEST_F(VideoSelect, ThirtySecondsAreThirtyChangesOfTheClock) {
    for (unsigned per_second : {1u, 3u}) {
        for (uint32_t changes : {29u, 30u}) {
            fake_keyboard_reset();
            fake_keyboard.reads_per_second = per_second;
            // The first read names the start; the n-th change is seen at
            // read 1 + n * per_second.
            fake_keyboard.keys.push_back({'k', 1 + changes * per_second});
            const int got = key_read_within_30s();
            EXPECT_EQ(got, changes < 30 ? 'k' : 0) << per_second << " reads a second, key after " << changes;
            EXPECT_EQ(fake_keyboard.clock_reads, 1 + std::min(changes, 30u) * per_second);
        }
    }
}

TEST_F(VideoSelect, AClockThatStandsStillWaitsForTheKey) {
    fake_keyboard.reads_per_second = 0;
    fake_keyboard.keys.push_back({'q', 5000});
    EXPECT_EQ(key_read_within_30s(), 'q');
}

TEST_F(VideoSelect, KeysAndTheirDrain) {
    fake_keys_type("ab");
    fake_keyboard.keys.push_back({'c', 10});  // not waiting yet
    key_drain();
    ASSERT_EQ(fake_keyboard.keys.size(), 1u);
    EXPECT_EQ(fake_keyboard.key_reads, 2u);
    EXPECT_EQ(key_read(), 'c');  // waited for; the scan code dropped
    fake_keyboard.second_bcd = 0x59;
    EXPECT_EQ(rtc_second_read(), 0x59);
}

// --- the screen capture ------------------------------------------------------

TEST_F(VideoSelect, CursorCaptureAndTheHiddenBit) {
    struct {
        uint8_t start, end;
        bool hidden;
    } cases[] = {{0x06, 0x07, false}, {0x07, 0x07, false}, {0x08, 0x07, true}, {0x26, 0x07, true},
                 {0x46, 0x47, false}, {0x0E, 0x4D, true},  {0x01, 0xE1, false}};
    for (const auto& c : cases) {
        setup_block.screen.display_flags = 0;
        screen.shape_start = c.start, screen.shape_end = c.end;
        screen.row = 17, screen.column = 42;
        cursor_state_capture();
        EXPECT_EQ(setup_block.screen.display_flags & 1, c.hidden ? 1 : 0) << int(c.start) << "," << int(c.end);
        EXPECT_EQ(setup_block.screen.cursor_row, 17);
        EXPECT_EQ(setup_block.screen.cursor_column, 42);
    }
    // The bit is set, never cleared.
    setup_block.screen.display_flags = 1;
    screen.shape_start = 6, screen.shape_end = 7;
    cursor_state_capture();
    EXPECT_EQ(setup_block.screen.display_flags, 1);
}

TEST_F(VideoSelect, TextModeCapture) {
    struct {
        uint8_t mode;
        int32_t adapter_class, rows_over, cols_over;
        uint8_t bda_rows;
        uint16_t bda_columns;
        uint8_t want_rows, want_columns;
        uint16_t want_segment;
    } cases[] = {
        {3, 0, 0, 0, 50, 80, 25, 80, 0xB800},      // no EGA/VGA: 25 rows whatever the BIOS keeps
        {3, 2, 0, 0, 50, 80, 50, 80, 0xB800},      // VGA: the BIOS data area's rows
        {7, 1, 0, 0, 43, 80, 43, 80, 0xB000},      // monochrome
        {3, 2, 30, 132, 50, 80, 30, 132, 0xB800},  // the backend's size wins
        {3, 2, 0, 0, 25, 0x128, 25, 0x28, 0xB800}, // the low byte of the columns
    };
    for (const auto& c : cases) {
        screen.mode = c.mode;
        display_adapter_class = c.adapter_class;
        rows_override = c.rows_over, cols_override = c.cols_over;
        bda_set(c.bda_columns, c.bda_rows, 14);
        screen.page = 2;
        text_mode_capture();
        const console_screen_record& s = setup_block.screen;
        EXPECT_EQ(s.video_mode_number, c.mode);  // bit 7 of the BIOS's answer dropped
        EXPECT_EQ(s.text_rows, c.want_rows);
        EXPECT_EQ(s.text_columns, c.want_columns);
        EXPECT_EQ(s.display_page, 2);
        EXPECT_EQ(s.char_height, 14);
        EXPECT_EQ(text_buffer_segment, c.want_segment);
    }
}

// --- the lookup ----------------------------------------------------------------

class VideoModeApply : public VideoSelect {
protected:
    void SetUp() override {
        VideoSelect::SetUp();
        // Positions: 0 F00, (F08 has no size: not counted), 1 F01, 2 F09
        // (80 columns, 0 rows: counted), 3 F02; then VESA 4 308, 5 30C.
        scripts[0].list = {{0x0F00, 80, 25, 0}, {0x0F08, 0, 0, 0}, {0x0F01, 80, 50, 0}, {0x0F09, 80, 0, 0},
                           {0x0F02, 80, 43, 0}};
        scripts[1].list = {{0x0308, 80, 60, 0}, {0x030C, 132, 25, 0}};
        video_backends_probe(0);
    }
};

TEST_F(VideoModeApply, ByPositionIdSizeAndRange) {
    struct {
        uint16_t number;
        int row;  // the backend that applies; -1: none
        uint16_t id;
        uint16_t columns, rows;
        int result;
    } cases[] = {
        {0xFFFF, 0, 0x0F00, 80, 25, 0}, {0xFFFE, 0, 0x0F01, 80, 50, 0},
        {0x0000, 0, 0x0F00, 80, 25, 0}, {0x0001, 0, 0x0F01, 80, 50, 0},
        {0x0002, 0, 0x0F09, 80, 0, 0},  {0x0003, 0, 0x0F02, 80, 43, 0},
        {0x0004, 1, 0x0308, 80, 60, 0}, {0x0005, 1, 0x030C, 132, 25, 0},
        {0x0F02, 0, 0x0F02, 80, 43, 0}, {0x0308, 1, 0x0308, 80, 60, 0},
        {0x3250, 0, 0x0F01, 80, 50, 0},  // 50 rows of 80 columns
        {0x1984, 1, 0x030C, 132, 25, 0},  // 25 rows of 132
        {0x0F08, 0, 0x0F08, 0, 0, 0},     // by id, though it has no position
        {0x0250, 1, 0x0250, 0, 0, 0},     {0x03FF, 1, 0x03FF, 0, 0, 0},   // the VESA range
        {0x0103, 2, 0x0103, 0, 0, 0},     {0x017F, 2, 0x017F, 0, 0, 0},   // the BIOS range
        {0x0180, -1, 0, 0, 0, -1},        {0x0400, -1, 0, 0, 0, -1},
        {0x8F04, -1, 0, 0, 0, -1},        // only 0x0F04 itself keeps the mode
        {0x8F00, 0, 0x0F00, 80, 25, 0},   {0x8004, 1, 0x0308, 80, 60, 0},
    };
    for (const auto& c : cases) {
        for (auto& s : scripts) s.applied.clear();
        EXPECT_EQ(video_mode_apply(c.number), c.result) << std::hex << c.number;
        for (int row = 0; row < 3; ++row) {
            ASSERT_EQ(scripts[row].applied.size(), row == c.row ? 1u : 0u) << std::hex << c.number << " row " << row;
            if (row != c.row) continue;
            const video_mode_entry& e = scripts[row].applied[0];
            EXPECT_EQ(e.mode_id, c.id) << std::hex << c.number;
            EXPECT_EQ(e.mode_columns, c.columns) << std::hex << c.number;
            EXPECT_EQ(e.mode_rows, c.rows) << std::hex << c.number;
        }
    }
}

TEST_F(VideoModeApply, CurrentModeSetsNothingAndFailuresPassThrough) {
    EXPECT_EQ(video_mode_apply(0x0F04), 0);
    for (const auto& s : scripts) EXPECT_TRUE(s.applied.empty());
    EXPECT_TRUE(fake_machine.port_writes.empty());

    scripts[0].result = 7;
    EXPECT_EQ(video_mode_apply(0x8F01), 7);  // no recalculation after a refusal
    EXPECT_TRUE(fake_machine.port_writes.empty());
    scripts[1].result = -1;
    EXPECT_EQ(video_mode_apply(0x0250), -1);
}

TEST_F(VideoModeApply, KnownIdsAreThoseOfTheLists) {
    EXPECT_EQ(video_mode_known(0x0F09), 1);
    EXPECT_EQ(video_mode_known(0x030C), 1);
    EXPECT_EQ(video_mode_known(0x0F04), 0);
    EXPECT_EQ(video_mode_known(0x0250), 0);  // in a range, in no list
    // Only the first backend_mode_count entries of a list count.
    video_backend_table[1].backend_mode_count = 1;
    EXPECT_EQ(video_mode_known(0x030C), 0);
}

TEST_F(VideoModeApply, EachClassIsProbedOnce) {
    video_backends_probe(0);
    video_backends_probe(1);
    video_backends_probe(1);
    EXPECT_EQ(scripts[0].probes, 1);
    EXPECT_EQ(scripts[1].probes, 1);
    EXPECT_EQ(scripts[2].probes, 1);
    EXPECT_EQ(video_backend_table[1].backend_mode_count, 2);
}

// --- the vertical recalculation -------------------------------------------------

TEST_F(VideoModeApply, VerticalRecalculation) {
    struct {
        uint8_t misc;
        int32_t rows_over;
        uint8_t bda_rows, height, overflow_before;
        uint16_t port;
        uint8_t want_display_end, want_overflow;
    } cases[] = {
        // 50 rows of 8 lines: 399 = 0x18F.
        {0x67, 50, 25, 8, 0x00, 0x3D4, 0x8F, 0x02},
        {0x67, 0, 50, 8, 0xFF, 0x3D4, 0x8F, 0xBF},  // bit 6 cleared, the others kept
        // 60 rows of 16 lines: 959 = 0x3BF, both high bits.
        {0x66, 60, 25, 16, 0x10, 0x3B4, 0xBF, 0x52},
    };
    for (const auto& c : cases) {
        screen.crtc.clear();
        screen.misc_output = c.misc;
        screen.crtc[0x11] = 0x8E;  // write protection on
        screen.crtc[0x07] = c.overflow_before;
        rows_override = c.rows_over;
        bda_set(80, c.bda_rows, c.height);
        fake_machine.port_writes.clear();
        vertical_recalculate();
        EXPECT_EQ(screen.crtc[0x11], 0x0E);
        EXPECT_EQ(screen.crtc[0x12], c.want_display_end);
        EXPECT_EQ(screen.crtc[0x07], c.want_overflow);
        for (const auto& w : fake_machine.port_writes) EXPECT_TRUE(w.first == c.port || w.first == c.port + 1);
    }
    // The protection goes off before register 0x07 is written.
    std::vector<uint8_t> order;
    for (const auto& w : fake_machine.port_writes)
        if (w.first == 0x3B4) order.push_back(w.second);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), 0x11);
}

TEST_F(VideoModeApply, BitFifteenRecalculatesAfterTheModeIsSet) {
    // The scripted mode set leaves 50 rows of 16 lines: 799 = 0x31F.
    screen.crtc[0x07] = 0;
    EXPECT_EQ(video_mode_apply(0x8F01), 0);
    EXPECT_EQ(screen.crtc[0x12], 0x1F);
    EXPECT_EQ(screen.crtc[0x07], 0x42);
    screen.crtc.clear();
    EXPECT_EQ(video_mode_apply(0x0F01), 0);
    EXPECT_TRUE(screen.crtc.empty());
}

// --- the prompt, the menu and the line editor -----------------------------------

// Keys typed once the prompt waits (the prompt drops those typed before).
void type_at_prompt(const char* keys) { fake_keys_type(keys, 1); }

const char prompt_text[] = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n";
const char input_text[] = "Enter a video mode or \"scan\" to scan for additional modes: ";

TEST_F(VideoSelect, SevenEntryMenu) {
    scripts[0].list = vga_seven();
    type_at_prompt("\r\r");
    const std::string shown = run(video_request_ask);
    EXPECT_EQ(shown, std::string(prompt_text) +
                         "Mode: Resolution:  Type: \r\n"
                         "0 F00   80x25      VGA   \r\n"
                         "1 F01   80x50      VGA   \r\n"
                         "2 F02   80x43      VGA   \r\n"
                         "3 F03   80x28      VGA   \r\n"
                         "4 F05   80x30      VGA   \r\n"
                         "5 F06   80x34      VGA   \r\n"
                         "6 F07   80x60      VGA   \r\n" +
                         input_text + "\r\n");
    EXPECT_EQ(setup_block.header_copy.video_mode_request, video_mode_current);
}

// The model of a listing: the C library's own formatting of the same
// entries, with the letters as the menu gives them.
std::string menu_model(const std::vector<std::pair<video_mode_entry, const char*>>& shown, int total) {
    const int per_line = total >= 20 ? 3 : 1;
    std::string out;
    for (int i = 0; i < per_line; ++i) out += "Mode: Resolution:  Type: ";
    out += "\r\n";
    const std::string letters = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (size_t i = 0; i < shown.size(); ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "%c %03X %4dx%-7d %-6s", i < letters.size() ? letters[i] : ' ',
                      shown[i].first.mode_id, shown[i].first.mode_columns, shown[i].first.mode_rows, shown[i].second);
        out += line;
        if ((i + 1) % per_line == 0) out += "\r\n";
    }
    if (shown.size() % per_line) out += "\r\n";
    return out;
}

TEST_F(VideoSelect, ManyEntriesGoThreeToALine) {
    for (int vesa_count : {13, 14, 34}) {  // totals 20 (19 shown), 21 (20 shown), 41 (past 'z')
        SetUp();
        scripts[0].list = vga_seven();
        std::vector<std::pair<video_mode_entry, const char*>> shown;
        for (const auto& e : scripts[0].list) shown.push_back({e, "VGA"});
        for (int i = 0; i < vesa_count; ++i) {
            video_mode_entry e{uint16_t(0x0200 + 0x100 + i), uint16_t(i == 3 ? 0 : 100 + i), uint16_t(20 + i), 0};
            scripts[1].list.push_back(e);
            if (e.mode_columns) shown.push_back({e, "VESA"});
        }
        type_at_prompt("\r\r");
        const std::string text = run(video_request_ask);
        const std::string want = std::string(prompt_text) + menu_model(shown, 7 + vesa_count) + input_text + "\r\n";
        EXPECT_EQ(text, want) << vesa_count;
    }
}

TEST_F(VideoSelect, LineEditor) {
    scripts[0].list = vga_seven();
    struct {
        const char* keys;
        uint16_t want_request;
        uint16_t want_id;  // the entry applied; 0: none
        const char* echo;  // what the editor writes after the input prompt
    } cases[] = {
        {"\r3\r", 3, 0x0F03, "3\r\n"},
        {"\r\b12\b\b\b5\r", 5, 0x0F06, "12\b \b\b \b5\r\n"},  // nothing typed: backspace writes nothing
        {"\rg000\r", 0, 0x0F00, "g000\r\n"},                  // 0x10000: position 0
        {"\rF01\r", 0x0F01, 0x0F01, "F01\r\n"},
        {"\r3250\r", 0x3250, 0x0F01, "3250\r\n"},
        {"\r-+ 3\r", 3, 0x0F03, "3\r\n"},  // other keys are ignored
        {"\r\r", video_mode_current, 0, "\r\n"},
    };
    for (const auto& c : cases) {
        SetUp();
        scripts[0].list = vga_seven();
        type_at_prompt(c.keys);
        const std::string text = run(video_request_ask);
        EXPECT_EQ(setup_block.header_copy.video_mode_request, c.want_request) << c.keys;
        if (c.want_id) {
            ASSERT_EQ(scripts[0].applied.size(), 1u) << c.keys;
            EXPECT_EQ(scripts[0].applied[0].mode_id, c.want_id) << c.keys;
        } else {
            EXPECT_TRUE(scripts[0].applied.empty()) << c.keys;
        }
        const size_t at = text.find(input_text);
        ASSERT_NE(at, std::string::npos) << c.keys;
        EXPECT_EQ(text.substr(at + std::strlen(input_text)), c.echo) << c.keys;
    }
}

// A fifth character is neither held nor echoed: "f012" is an undefined
// number, its message, then the prompt again (Space keeps the mode).
TEST_F(VideoSelect, FifthCharacterAndAnUndefinedNumber) {
    scripts[0].list = vga_seven();
    type_at_prompt("\rf0123\r ");
    const std::string text = run(video_request_ask);
    const size_t at = text.find(input_text);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text.substr(at + std::strlen(input_text)),
              std::string("f012\r\nUndefined video mode number: f012\r\n") + prompt_text);
    EXPECT_EQ(setup_block.header_copy.video_mode_request, video_mode_current);
    EXPECT_TRUE(scripts[0].applied.empty());
}

TEST_F(VideoSelect, ScanProbesTheBiosBackendOnce) {
    scripts[0].list = vga_seven();
    scripts[2].list = {{0x0154, 132, 43, 0}};
    type_at_prompt("\rscan\rSCAN\r7\r");
    const std::string text = run(video_request_ask);
    EXPECT_EQ(scripts[2].probes, 1);
    size_t menus = 0;
    for (size_t at = text.find(input_text); at != std::string::npos; at = text.find(input_text, at + 1)) ++menus;
    EXPECT_EQ(menus, 3u);
    EXPECT_NE(text.find("7 154  132x43      BIOS  \r\n"), std::string::npos);
    ASSERT_EQ(scripts[2].applied.size(), 1u);
    EXPECT_EQ(scripts[2].applied[0].mode_id, 0x0154);
    EXPECT_EQ(setup_block.header_copy.video_mode_request, 7);
}

TEST_F(VideoSelect, PromptKeys) {
    scripts[0].list = vga_seven();
    struct {
        std::vector<fake_key> keys;
        std::string after_prompt;
    } cases[] = {
        {{}, ""},                       // 30 seconds
        {{{' ', 1}}, ""},
        {{{0, 1}}, ""},                  // a key without a character
        {{{'x', 1}}, "\a"},              // a bell, then a new wait that times out
        {{{'x', 1}, {'y', 20}}, "\a\a"},  // each wait is new: 'y' comes 19 seconds after 'x'
    };
    for (const auto& c : cases) {
        SetUp();
        scripts[0].list = vga_seven();
        for (const auto& k : c.keys) fake_keyboard.keys.push_back(k);
        const std::string text = run(video_request_ask);
        EXPECT_EQ(text, prompt_text + c.after_prompt);
        EXPECT_EQ(setup_block.header_copy.video_mode_request, video_mode_current);
        EXPECT_TRUE(scripts[0].applied.empty());
    }
}

// Keys typed before the prompt are dropped.
TEST_F(VideoSelect, PromptDrainsWaitingKeys) {
    scripts[0].list = vga_seven();
    fake_keys_type("\r\r");
    fake_keyboard.keys.push_back({' ', 5});
    const std::string text = run(video_request_ask);
    EXPECT_EQ(text, prompt_text);
}

TEST_F(VideoSelect, RequestsWithoutThePrompt) {
    struct {
        uint16_t request;
        uint16_t want_id;
        uint16_t want_request;
    } cases[] = {{0xFFFF, 0x0F00, 0xFFFF}, {0xFFFE, 0x0F01, 0xFFFE}, {0x0000, 0x0F00, 0x0000},
                 {0x8F00, 0x0F00, 0x8F00}, {0x0F04, 0, 0x0F04}};
    for (const auto& c : cases) {
        SetUp();
        scripts[0].list = vga_seven();
        const std::string text = run(c.request);
        EXPECT_EQ(text, "") << std::hex << c.request;
        EXPECT_EQ(setup_block.header_copy.video_mode_request, c.want_request);
        EXPECT_EQ(scripts[0].applied.size(), c.want_id ? 1u : 0u);
        if (c.want_id) EXPECT_EQ(scripts[0].applied[0].mode_id, c.want_id);
        EXPECT_EQ(fake_keyboard.clock_reads, 0u);
    }
}

// An undefined request or a refusal: the message, the prompt, and the
// current mode after the wait, whatever the kind of request.
TEST_F(VideoSelect, UndefinedRequestsGoToThePrompt) {
    for (uint16_t request : {uint16_t(0x0F0A), uint16_t(0x0250)}) {
        SetUp();
        scripts[0].list = vga_seven();
        scripts[1].result = -1;
        const std::string text = run(request);
        char want[80];
        std::snprintf(want, sizeof want, "Undefined video mode number: %x\r\n", request);
        EXPECT_EQ(text, std::string(want) + prompt_text);
        EXPECT_EQ(setup_block.header_copy.video_mode_request, video_mode_current);
    }
}

// --- snapshot and restore ------------------------------------------------------------

TEST_F(VideoSelect, RestoreIntoALargerScreen) {
    scripts[0].list = vga_seven();
    fill_text(25, 80, pattern);
    screen.row = 12, screen.column = 70;
    run(0x0F01);  // 80x50
    for (int r = 0; r < 50; ++r)
        for (int c = 0; c < 80; ++c)
            ASSERT_EQ(cell(r, c, 80), r < 25 ? pattern(r, c) : 0x0720) << r << "," << c;
    EXPECT_EQ(cell(50, 0, 80), 0x4C55);  // nothing past the screen
    EXPECT_EQ(screen.row, 12);
    EXPECT_EQ(screen.column, 70);
    EXPECT_EQ(setup_block.screen.text_rows, 50);
    EXPECT_EQ(setup_block.screen.cursor_row, 12);
}

TEST_F(VideoSelect, RestoreIntoANarrowerAndShorterScreen) {
    scripts[0].list = {{0x0F00, 40, 20, 0}};
    fill_text(25, 80, pattern);
    screen.row = 22, screen.column = 60;
    run(0x0F00);
    for (int r = 0; r < 20; ++r)
        for (int c = 0; c < 40; ++c) ASSERT_EQ(cell(r, c, 40), pattern(r, c)) << r << "," << c;
    EXPECT_EQ(cell(20, 0, 40), 0x4C55);
    EXPECT_EQ(screen.row, 19);
    EXPECT_EQ(screen.column, 39);
    const auto set = fake_bios_calls(0x10, 0x0200, true);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].in.dh, 19);
    EXPECT_EQ(set[0].in.dl, 39);
    EXPECT_EQ(set[0].in.bh, 0);
    EXPECT_EQ(setup_block.screen.cursor_column, 39);
}

TEST_F(VideoSelect, RestoreIntoAWiderScreenBlanksTheRest) {
    scripts[1].list = {{0x030C, 132, 25, 0}};
    fill_text(25, 80, pattern);
    run(0x030C);
    for (int r = 0; r < 25; ++r)
        for (int c = 0; c < 132; ++c) ASSERT_EQ(cell(r, c, 132), c < 80 ? pattern(r, c) : 0x0720) << r << "," << c;
}

TEST_F(VideoSelect, MonochromeScreenIsSavedFromItsOwnSegment) {
    screen.mode = 7;
    scripts[0].list = {{0x0F00, 80, 25, 0}};
    fill_text(25, 80, pattern);
    run(0x0F00);
    for (int c = 0; c < 80; ++c) ASSERT_EQ(cell(24, c, 80), pattern(24, c));
}

// The snapshot needs 512 bytes of heap beyond its cells; it takes only
// the cells.
TEST_F(VideoSelect, SnapshotRoom) {
    const uint32_t start = fake_real_mode.bss_end, cells = 80 * 25 * 2;
    for (uint32_t room : {cells + 511, cells + 512}) {
        SetUp();
        scripts[0].list = vga_seven();
        heap_limit = start + room;
        fill_text(25, 80, pattern);
        run(0x0F00);
        const bool saved = room >= cells + 512;
        EXPECT_EQ(screen_snapshot.snapshot_cells, saved ? start : 0u) << room;
        EXPECT_EQ(heap_cursor, saved ? start + cells : start) << room;
        EXPECT_EQ(cell(0, 0, 80), saved ? pattern(0, 0) : 0x4C55) << room;
    }
}

// The snapshot covers the 25 rows the first capture sees (no adapter
// class yet), even on a 50-row screen; a backend that changed nothing
// gets no restore.
TEST_F(VideoSelect, SnapshotSizeAndNoRestoreWithoutAChange) {
    bda_set(80, 50, 8);
    scripts[0].list = vga_seven();
    run(0x0F04);
    EXPECT_EQ(screen_snapshot.snapshot_rows, 25);
    EXPECT_EQ(screen_snapshot.snapshot_columns, 80);
    EXPECT_EQ(heap_cursor, fake_real_mode.bss_end + 80 * 25 * 2);
    EXPECT_TRUE(fake_bios_calls(0x10, 0x0200, true).empty());
    EXPECT_EQ(setup_block.screen.text_rows, 50);  // the second capture knows the class
}

}  // namespace

// --- with the image's backends on the fake adapter ----------------------------

#include "fake_video.h"

namespace {

class VideoSelectWithBackends : public ::testing::Test {
protected:
    void SetUp() override { fake_setup_reset(); }
};

TEST_F(VideoSelectWithBackends, RequestsOnEachAdapterClass) {
    struct {
        fake_adapter adapter;
        uint16_t request;
        uint8_t rows, height;
        uint16_t recorded;
        bool undefined;
        uint8_t kind;
    } cases[] = {
        {fake_adapter::vga, 0xFFFE, 50, 8, 0xFFFE, false, 1},
        {fake_adapter::vga, 0x0000, 25, 16, 0x0000, false, 1},
        {fake_adapter::vga, 0xFFFF, 25, 16, 0xFFFF, false, 1},
        {fake_adapter::ega, 0xFFFE, 43, 8, 0xFFFE, false, 0},
        {fake_adapter::cga, 0xFFFE, 25, 0, 0x0F04, true, 0},  // no 0x0F01, no height in the BIOS data
    };
    for (const auto& c : cases) {
        fake_setup_reset();
        fake_video_reset(c.adapter);
        heap_limit = fake_real_mode.bss_end + 0x4000;
        for (unsigned r = 0; r < 25; ++r)
            for (unsigned col = 0; col < 80; ++col) {
                const uint32_t at = 0xB8000 + 2 * (r * 80 + col);
                fake_real_mode.memory[at] = uint8_t(pattern(int(r), int(col)));
                fake_real_mode.memory[at + 1] = uint8_t(pattern(int(r), int(col)) >> 8);
            }
        fake_video.cursor_row = 3, fake_video.cursor_column = 9;
        setup_block.header_copy.video_mode_request = c.request;
        video_select();
        const console_screen_record& s = setup_block.screen;
        const auto label = testing::Message() << int(c.adapter) << " " << std::hex << c.request;
        EXPECT_EQ(s.text_rows, c.rows) << label;
        EXPECT_EQ(s.text_columns, 80) << label;
        EXPECT_EQ(s.char_height, c.height) << label;
        EXPECT_EQ(s.display_kind, c.kind) << label;
        EXPECT_EQ(s.video_mode_number, 3) << label;
        EXPECT_EQ(setup_block.header_copy.video_mode_request, c.recorded) << label;
        EXPECT_EQ(fake_teletype_text().find("Undefined video mode number: fffe\r\n") != std::string::npos, c.undefined)
            << label;
        // The 25 rows saved before the mode set are back, the cursor too;
        // an undefined request sets no mode.
        if (c.undefined) continue;
        for (unsigned r = 0; r < 25; ++r)
            for (unsigned col = 0; col < 80; ++col)
                ASSERT_EQ(fake_video_cell(r, col), pattern(int(r), int(col))) << label << " " << r << "," << col;
        EXPECT_EQ(s.cursor_row, 3) << label;
        EXPECT_EQ(s.cursor_column, 9) << label;
    }
}

// setup_main ends with the selection, right before the hand-off: the block
// it hands over describes the screen.
TEST_F(VideoSelectWithBackends, SetupMainEndsWithTheSelection) {
    loader_header h = {};
    h.loader_flags = heap_end_valid_flag;
    h.heap_end_offset = 0x9000;
    h.entry32_address = 0x100000;
    h.video_mode_request = 0xFFFE;
    std::memcpy(setup_image_start + 0x1f1, &h, sizeof h);
    fake_video_reset(fake_adapter::vga);
    fake_real_mode.a20_open = true;
    EXPECT_THROW(setup_main(), fake_handoff);
    EXPECT_EQ(setup_block.screen.text_rows, 50);
    EXPECT_EQ(setup_block.screen.adapter_info_word, 0x0003);
    // The video BIOS only after the last of the other queries, and before
    // it only the console's teletype.
    const auto& calls = fake_real_mode.bios_calls;
    size_t first = 0;
    while (first < calls.size() && !(calls[first].vector == 0x10 && calls[first].in.ah == 0x03)) ++first;
    ASSERT_LT(first, calls.size());
    for (size_t i = 0; i < first; ++i)
        EXPECT_TRUE(calls[i].vector != 0x10 || calls[i].in.ah == 0x0E) << i;
    for (size_t i = first; i < calls.size(); ++i) EXPECT_EQ(calls[i].vector, 0x10) << i;
}

}  // namespace
