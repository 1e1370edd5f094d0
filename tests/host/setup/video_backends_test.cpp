// The video backends (fixed VGA/EGA/CGA text modes, VESA text modes, the
// BIOS mode scan) against the fake video adapter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "backends.h"
#include "fake_bios.h"
#include "fake_platform.h"
#include "fake_video.h"
#include "setup.h"

namespace {

struct mode {
    uint16_t id, columns, rows;
};

std::vector<mode> listed(const video_mode_entry* list, int count) {
    std::vector<mode> out;
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(list[i].mode_depth, 0) << i;
        out.push_back({list[i].mode_id, list[i].mode_columns, list[i].mode_rows});
    }
    return out;
}

bool operator==(const mode& a, const mode& b) { return a.id == b.id && a.columns == b.columns && a.rows == b.rows; }
// GoogleTest finds this by argument-dependent lookup, so it stays in the namespace of mode; a
// failure then shows an entry as 308:80x60 instead of raw bytes.
void PrintTo(const mode& m, std::ostream* os) { *os << std::hex << m.id << ":" << std::dec << m.columns << "x" << m.rows; }

// The heap for the lists: from an odd offset (a list must start even) to
// heap_limit, filled with a pattern so that bytes written past an entry
// show.
constexpr uint32_t heap_start = 0x5121;
void heap_prepare(uint32_t room) {
    heap_cursor = heap_start;
    heap_limit = heap_start + room;
    // The fill begins one byte below the cursor and spans 0x400 bytes whatever the room, so a byte
    // at or past a small heap_limit still holds the pattern until something writes there.
    std::memset(setup_image_start + heap_start - 1, 0xA5, 0x400);
}

uint8_t heap_byte(uint32_t offset) { return setup_image_start[offset]; }

void machine(fake_adapter adapter) {
    fake_setup_reset();
    fake_video_reset(adapter);
    // The BIOS backend goes back to the mode recorded here after a refused mode or a scan. It is
    // stored after the resets, and a test that wants another starting mode overwrites it.
    setup_block.screen.video_mode_number = 3;  // the selection's first capture
}

std::vector<uint16_t> calls_after(size_t first) {
    std::vector<uint16_t> all = fake_video_calls();
    return std::vector<uint16_t>(all.begin() + long(first), all.end());
}

// --- the VGA backend ---------------------------------------------------------

TEST(VgaBackend, ProbeTellsTheAdapterClassApart) {
    const std::vector<mode> cga = {{0x0F00, 80, 25}};
    const std::vector<mode> ega = {{0x0F00, 80, 25}, {0x0F01, 80, 43}};
    // The rows are scan lines over character height, the rest dropped: 400 / 8 = 50, 350 / 8 = 43,
    // 400 / 14 = 28, 480 / 16 = 30, 480 / 14 = 34 and 480 / 8 = 60. On EGA 0x0F01 has 43 rows
    // because its text screen has 350 lines. 0x0F04 is left out, being the number for the current
    // mode.
    const std::vector<mode> vga = {{0x0F00, 80, 25}, {0x0F01, 80, 50}, {0x0F02, 80, 43}, {0x0F03, 80, 28},
                                   {0x0F05, 80, 30}, {0x0F06, 80, 34}, {0x0F07, 80, 60}};
    struct row {
        fake_adapter adapter;
        const char* name;
        const std::vector<mode>* modes;
        uint16_t info_word;
        uint8_t display_kind;
        size_t calls;  // 1200h, and 1A00h after an answer
    } rows[] = {
        {fake_adapter::cga, "CGA/MDA/HGC", &cga, 0x0010, 0, 1},  // BX back as it went in
        {fake_adapter::ega, "EGA", &ega, 0x0103, 0, 2},
        {fake_adapter::vga, "VGA", &vga, 0x0103, 1, 2},
    };
    for (const auto& r : rows) {
        machine(r.adapter);
        fake_video.ega_info_bx = 0x0103;
        setup_block.screen.display_kind = 0;
        const int n = fixed_modes_probe();
        const video_backend_record& vga_row = video_backend_table[vga_backend_row];
        EXPECT_EQ(display_adapter_class, int(r.adapter)) << r.name;
        EXPECT_STREQ(vga_row.backend_name, r.name);
        ASSERT_EQ(n, int(r.modes->size())) << r.name;
        EXPECT_EQ(listed(vga_row.backend_modes, n), *r.modes) << r.name;
        EXPECT_EQ(setup_block.screen.adapter_info_word, r.info_word) << r.name;
        EXPECT_EQ(setup_block.screen.display_kind, r.display_kind) << r.name;
        const auto& calls = fake_real_mode.bios_calls;
        ASSERT_EQ(calls.size(), r.calls) << r.name;
        EXPECT_EQ(calls[0].in.ax, 0x1200);
        EXPECT_EQ(calls[0].in.bl, 0x10);
        EXPECT_TRUE(calls[0].with_out);
        // The EGA answer holds 0x03 in BL, yet the second call goes in with 0x10: the answer has
        // to land in a frame of its own and not overwrite the input frame.
        if (r.calls == 2) {
            EXPECT_EQ(calls[1].in.ax, 0x1A00);
            EXPECT_EQ(calls[1].in.bl, 0x10) << "the frame of the first call, BL kept";
            EXPECT_TRUE(calls[1].with_out);
        }
        EXPECT_EQ(screen_restore_pending, 0) << "a probe changes nothing on the screen";
    }
}

struct bios_call {
    uint16_t ax, bx, cx;
};
bool operator==(const bios_call& a, const bios_call& b) { return a.ax == b.ax && a.bx == b.bx && a.cx == b.cx; }
void PrintTo(const bios_call& c, std::ostream* os) {
    *os << std::hex << "{ax " << c.ax << " bx " << c.bx << " cx " << c.cx << "}";
}

std::vector<bios_call> video_calls() {
    std::vector<bios_call> out;
    for (const auto& c : fake_real_mode.bios_calls)
        if (c.vector == 0x10) out.push_back({c.in.ax, c.in.bx, c.in.cx});
    return out;
}

TEST(VgaBackend, EachFixedModeItsCallsRegistersAndSize) {
    // The calls after the mode read (AH=0Fh), with the registers each frame
    // carries: a register one call names stays for the next calls of the
    // same frame.
    const std::vector<bios_call> font8 = {{0x1112, 0, 0}, {0x1200, 0x20, 0}, {0x1201, 0x34, 0}, {0x0100, 0x34, 0x0607}};
    const std::vector<bios_call> font14 = {{0x1111, 0, 0}, {0x1201, 0x34, 0}, {0x0100, 0x34, 0x0B0C}};
    // Takes its first list by value and returns the longer copy, so mode3 and the font sequences
    // can be shared between rows.
    auto then = [](std::vector<bios_call> a, const std::vector<bios_call>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<bios_call> mode3 = {{0x0003, 0, 0}};
    // 1201h with BL=30h takes effect at the next mode set, so mode 3 is set a second time, with BX
    // still 0x30 from the same frame. The font calls that follow start from a fresh frame with BX
    // 0.
    const std::vector<bios_call> lines350 = {{0x1201, 0x30, 0}, {0x0003, 0x30, 0}};
    // The 480-line timing, then the mode's own overflow and display end.
    const std::vector<std::pair<uint8_t, uint8_t>> timing = {{0x11, 0x0C}, {0x06, 0x0B}, {0x07, 0x3E}, {0x10, 0xEA},
                                                             {0x12, 0xDF}, {0x15, 0xE7}, {0x16, 0x04}};
    // Register 0x12 holds the low eight bits of the last displayed line, and bit 1 of the overflow
    // register 0x07 is the ninth. 0x3E has that bit set, so 0xDF gives 0x1DF = 479, or 480 lines,
    // and 0xDB gives 475, or 476 lines, which is 34 rows of 14.
    auto with_end = [&](uint8_t display_end) {
        auto w = timing;
        w.push_back({0x07, 0x3E});
        w.push_back({0x12, display_end});
        return w;
    };
    struct row {
        uint16_t id, columns, rows;
        std::vector<bios_call> calls;
        std::vector<std::pair<uint8_t, uint8_t>> crtc;
        // Differs from rows in the 480-line modes: the CRTC writes go past the BIOS, which still
        // counts 400 lines, so 25 rows of 16, 28 of 14 or 50 of 8. The true size is passed on in
        // rows_override.
        uint16_t bios_rows;  // what the BIOS data area holds afterwards
    } rows[] = {
        {0x0F00, 80, 25, mode3, {}, 25},
        {0x0F01, 80, 50, then(mode3, font8), {}, 50},
        {0x0F02, 80, 43, then(then(mode3, lines350), font8), {}, 43},
        {0x0F03, 80, 28, then(mode3, font14), {}, 28},
        {0x0F05, 80, 30, mode3, with_end(0xDF), 25},
        {0x0F06, 80, 34, then(mode3, font14), with_end(0xDB), 28},
        {0x0F07, 80, 60, then(mode3, font8), with_end(0xDF), 50},
    };
    for (const auto& r : rows) {
        machine(fake_adapter::vga);
        fake_video.mode = 0x12;  // whatever mode the loader left: 80x25 colour text first
        const video_mode_entry e{r.id, r.columns, r.rows, 0};
        ASSERT_EQ(fixed_mode_apply(&e), 0);
        std::vector<bios_call> calls = video_calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0].ax >> 8, 0x0F) << std::hex << r.id;
        EXPECT_TRUE(fake_real_mode.bios_calls[0].with_out);
        calls.erase(calls.begin());
        EXPECT_EQ(calls, r.calls) << std::hex << r.id;
        EXPECT_EQ(fake_video.crtc_writes, r.crtc) << std::hex << r.id;
        // The timing writes CRTC 0x11 first, with 0x0C, whose clear bit 7 opens registers 0 to 7.
        // If 0x06 and 0x07 were written ahead of it while the protection is on, their values would
        // be held back and counted here.
        EXPECT_EQ(fake_video.crtc_protected_writes, 0u) << std::hex << r.id;
        // 0x67 (colour, 28 MHz clock) with the 480-line sync polarities.
        EXPECT_EQ(fake_video.misc_output, r.crtc.empty() ? 0x67 : 0xE7) << std::hex << r.id;
        EXPECT_EQ(fake_real_mode.memory[0x484] + 1, r.bios_rows) << std::hex << r.id;
        EXPECT_EQ(cols_override, r.columns);
        EXPECT_EQ(rows_override, r.rows);
        EXPECT_EQ(screen_restore_pending, 1);
        EXPECT_EQ(fake_video.mode, 3);
    }
}

// When mode 7 is showing, the first mode set is 7 instead of 3, and loading the 8-line font leaves
// it in place. The 350-line path of 0x0F02 sets mode 3 after its scan-line call whatever was
// showing, so that one ends in colour.
TEST(VgaBackend, MonochromeModeStaysMonochromeExceptFor350Lines) {
    struct row {
        uint16_t id;
        uint8_t mode_after;
    } rows[] = {{0x0F00, 7}, {0x0F01, 7}, {0x0F02, 3}};
    for (const auto& r : rows) {
        machine(fake_adapter::vga);
        int_reg_frame f{};
        f.ax = 0x0007;
        fake_video_bios(0x10, f);  // the loader left mode 7
        const video_mode_entry e{r.id, 80, 25, 0};
        fixed_mode_apply(&e);
        const auto sets = fake_video.mode_sets;
        ASSERT_GE(sets.size(), 2u);
        EXPECT_EQ(sets[1], 7) << std::hex << r.id;  // sets[0]: the loader's
        EXPECT_EQ(fake_video.mode, r.mode_after) << std::hex << r.id;
    }
}

TEST(VgaBackend, TimingOnAMonochromeAdapterGoesToItsCrtcPort) {
    machine(fake_adapter::vga);
    int_reg_frame f{};
    f.ax = 0x0007;
    fake_video_bios(0x10, f);
    fake_machine.port_writes.clear();
    fake_video.crtc_writes.clear();
    vga_timing_480();
    ASSERT_EQ(fake_video.crtc_writes.size(), 7u);
    for (auto [port, value] : fake_machine.port_writes) EXPECT_NE(port & 0xFFF0, 0x3D0) << std::hex << port;
    // Mode 7's 0x66: the I/O select stays clear, the clock select stays.
    EXPECT_EQ(fake_video.misc_output, 0xE6);
}

// --- the VESA backend ----------------------------------------------------------

void vbe_bios(uint16_t version, std::vector<uint16_t> list) {
    fake_video.vbe_present = true;
    fake_video.vbe_version = version;
    fake_video.vbe_mode_list = std::move(list);
    // Three attribute bits decide whether a mode is listed: 0 (supported) and 2 (TTY output) set,
    // 4 (graphics) clear, so attributes & 0x15 has to be 5. 0x000F gives 5, 0x001F gives 0x15 and
    // 0x0001 gives 1. The modes are known to 4F01h even when the mode list does not name them.
    fake_video.vbe_modes[0x0108] = {0x0007, 80, 60};   // text, supported, TTY output
    fake_video.vbe_modes[0x0109] = {0x000F, 132, 25};  // text (bit 3: colour)
    fake_video.vbe_modes[0x010A] = {0x0001, 132, 43};  // no TTY output
    fake_video.vbe_modes[0x0003] = {0x001F, 80, 25};   // graphics
    fake_video.vbe_modes[0x0101] = {0x0005, 90, 30, false};  // 4F02h refuses it
}

// A listed id is the VBE number plus 0x200, so 0x0108 becomes 0x0308. In the long list 0x4108,
// 0x0209 and 0x8109 are passed over without a query for their high bits, 0x0003 and 0x010A are
// dropped by their attributes, and 0x01FF is unknown to 4F01h. 0x0101 is listed though 4F02h would
// refuse it, since the probe makes no trial set.
TEST(VesaBackend, ListsTheTextModesOfVbe12AndLater) {
    struct row {
        const char* name;
        uint16_t version;
        const char* signature;
        bool present;
        std::vector<uint16_t> list;
        std::vector<mode> want;
        std::vector<uint16_t> asked;  // CX of the 4F01h calls
    } rows[] = {
        {"1.1: no list", 0x0101, "VESA", true, {0x0108}, {}, {}},
        {"1.2", 0x0102, "VESA", true, {0x0108}, {{0x0308, 80, 60}}, {0x0108}},
        {"wrong signature", 0x0200, "VBE2", true, {0x0108}, {}, {}},
        {"no VBE BIOS", 0x0200, "VESA", false, {0x0108}, {}, {}},
        {"empty list", 0x0300, "VESA", true, {}, {}, {}},
        {"bits 9-15 skipped, graphics and no TTY left out",
         0x0200,
         "VESA",
         true,
         {0x0108, 0x4108, 0x0003, 0x0209, 0x010A, 0x0109, 0x0101, 0x8109, 0x01FF},
         {{0x0308, 80, 60}, {0x0309, 132, 25}, {0x0301, 90, 30}},
         {0x0108, 0x0003, 0x010A, 0x0109, 0x0101, 0x01FF}},
    };
    for (const auto& r : rows) {
        machine(fake_adapter::vga);
        vbe_bios(r.version, r.list);
        fake_video.vbe_present = r.present;
        std::memcpy(fake_video.vbe_signature, r.signature, 4);
        heap_prepare(0x100);
        const int n = vbe_text_modes_probe();
        const video_backend_record& row = video_backend_table[vesa_backend_row];
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(row.backend_modes), setup_image_start + heap_start + 1)
            << r.name << ": the list starts at the heap cursor made even";
        EXPECT_EQ(listed(row.backend_modes, n), r.want) << r.name;
        EXPECT_EQ(fake_video.vbe_info_calls, r.asked) << r.name;
        // An entry takes 8 bytes: three modes move the cursor from 0x5122 to 0x513A. A probe that
        // finds nothing still leaves the cursor at the even offset and the table row pointing
        // there.
        EXPECT_EQ(heap_cursor, heap_start + 1 + 8 * r.want.size()) << r.name;
        EXPECT_EQ(heap_byte(heap_cursor), 0xA5) << r.name << ": nothing written past the last entry";
        EXPECT_EQ(fake_video.misplaced_buffers, 0u) << r.name;
        EXPECT_EQ(fake_video.mode_info_not_zeroed, 0u) << r.name;
        EXPECT_TRUE(fake_video.vbe_set_calls.empty()) << r.name << ": listing sets no mode";
        const auto all = fake_real_mode.bios_calls;
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all[0].in.ax, 0x4F00);
        EXPECT_EQ(all[0].in.es, fake_real_mode.ds);
    }
}

TEST(VesaBackend, TheModeInfoRecordIsZeroedBeforeEveryQuery) {
    machine(fake_adapter::vga);
    vbe_bios(0x0200, {0x0108, 0x0109});
    heap_prepare(0x100);
    // Dirty at the start, and dirty again after the first answer, so the second query passes only
    // if the record is cleared inside the loop and not once ahead of it.
    std::memset(&mode_info_block, 0x5A, sizeof mode_info_block);
    vbe_text_modes_probe();
    EXPECT_EQ(fake_video.vbe_info_calls.size(), 2u);
    EXPECT_EQ(fake_video.mode_info_not_zeroed, 0u);
}

TEST(VesaBackend, TheHeapsRoomEndsTheWalk) {
    struct row {
        uint32_t room;
        size_t entries, asked;
    } rows[] = {
        {0, 0, 0},
        {7, 0, 0},
        {8, 1, 1},  // one entry, then the walk ends before asking again
        {15, 1, 1},
        {16, 2, 2},
    };
    for (const auto& r : rows) {
        machine(fake_adapter::vga);
        // The third number keeps the list from running out first: with 16 bytes it is still
        // waiting when the room is gone, and the count of two queries shows that room is checked
        // before 4F01h is asked.
        vbe_bios(0x0200, {0x0108, 0x0109, 0x0108});
        heap_prepare(0);
        // The call above serves for its pattern. Cursor and limit now move to the even 0x5122, so
        // that rounding costs nothing and r.room is the exact space for entries.
        heap_cursor = heap_limit = heap_start + 1;  // even
        heap_limit += r.room;
        const int n = vbe_text_modes_probe();
        EXPECT_EQ(size_t(n), r.entries) << r.room;
        EXPECT_EQ(fake_video.vbe_info_calls.size(), r.asked) << r.room;
        EXPECT_EQ(heap_byte(heap_start + 1 + 8 * r.entries), 0xA5) << r.room;
        EXPECT_LE(heap_cursor, heap_limit) << r.room;
    }
}

TEST(VesaBackend, AListWithoutItsEndMarkEndsWithItsSegment) {
    machine(fake_adapter::vga);
    vbe_bios(0x0200, {0x0108, 0x0003, 0x0109, 0x0000});
    fake_video.vbe_list_terminated = false;
    // 0xFFF8 plus four words of 2 bytes is 0x10000, where a 16-bit offset would wrap to 0 and the
    // walk would go on from the segment's start. The last word, 0x0000, is an ordinary number to
    // the walk and gets its query.
    fake_video.mode_list_offset = 0xFFF8;  // four words to the segment's end
    heap_prepare(0x400);
    const int n = vbe_text_modes_probe();
    EXPECT_EQ(n, 2);
    EXPECT_EQ(fake_video.vbe_info_calls, (std::vector<uint16_t>{0x0108, 0x0003, 0x0109, 0x0000}));
}

TEST(VesaBackend, ApplySetsOnlyATextModeTheBiosTakes) {
    struct row {
        const char* name;
        video_mode_entry entry;
        int want;
        std::vector<uint16_t> set_calls;  // BX of 4F02h
    } rows[] = {
        {"listed text mode", {0x0308, 80, 60, 0}, 0, {0x0108}},
        {"by its range, no size", {0x0309, 0, 0, 0}, 0, {0x0109}},
        {"graphics", {0x0203, 80, 25, 0}, -1, {}},
        {"no TTY output", {0x030A, 132, 43, 0}, -1, {}},
        {"unknown to 4F01h", {0x0250, 0, 0, 0}, -1, {}},
        {"refused by 4F02h", {0x0301, 90, 30, 0}, -1, {0x0101}},
    };
    for (const auto& r : rows) {
        machine(fake_adapter::vga);
        vbe_bios(0x0200, {});
        std::memset(&mode_info_block, 0x5A, sizeof mode_info_block);
        EXPECT_EQ(vbe_mode_apply(&r.entry), r.want) << r.name;
        EXPECT_EQ(fake_video.vbe_info_calls, std::vector<uint16_t>{uint16_t(r.entry.mode_id - 0x200)}) << r.name;
        EXPECT_EQ(fake_video.mode_info_not_zeroed, 0u) << r.name;
        EXPECT_EQ(fake_video.vbe_set_calls, r.set_calls) << r.name;
        // A failed apply leaves the restore flag and both overrides at 0. On success the entry's
        // size is taken as it stands, so the row without a size leaves 0 in the overrides too.
        EXPECT_EQ(screen_restore_pending, r.want == 0 ? 1 : 0) << r.name;
        EXPECT_EQ(cols_override, r.want == 0 ? r.entry.mode_columns : 0) << r.name;
        EXPECT_EQ(rows_override, r.want == 0 ? r.entry.mode_rows : 0) << r.name;
        EXPECT_EQ(fake_video.vbe_mode, r.want == 0 ? r.entry.mode_id - 0x200 : -1) << r.name;
    }
}

// --- the BIOS backend ----------------------------------------------------------

TEST(BiosBackend, ModeSwitchReportsWhatTheBiosTook) {
    struct row {
        const char* name;
        uint8_t current, mode;
        int want;
        std::vector<uint8_t> sets;
    } rows[] = {
        {"taken", 3, 0x54, 0, {0x54}},
        {"refused, still in the starting mode", 3, 0x55, -1, {0x55}},
        {"refused elsewhere: the starting mode again", 0x54, 0x55, -1, {0x55, 0x03}},
    };
    for (const auto& r : rows) {
        machine(fake_adapter::vga);
        fake_video.modes[0x54] = {132, 43, false};
        int_reg_frame f{};
        f.al = r.current;
        // A direct call puts the adapter in the row's current mode, and its mode set is then
        // cleared from the log. In the third row 0x54 is showing: 0x55 is refused, the mode read
        // back is not the starting 3, and so mode 3 is set.
        fake_video_bios(0x10, f);
        fake_video.mode_sets.clear();
        EXPECT_EQ(bios_mode_switch(r.mode), r.want) << r.name;
        EXPECT_EQ(fake_video.mode_sets, r.sets) << r.name;
        const auto get = fake_bios_calls(0x10, 0x0F00, true);
        ASSERT_EQ(get.size(), 1u) << r.name;
        EXPECT_TRUE(get[0].with_out);
        // Pending even when the BIOS refuses, as a mode set has been tried by then.
        EXPECT_EQ(screen_restore_pending, 1) << r.name;
    }
}

TEST(BiosBackend, ScanListsTheTextModesTheBiosTakes) {
    machine(fake_adapter::vga);
    fake_video.modes[0x54] = {132, 43, false};
    fake_video.modes[0x55] = {132, 25, false};
    fake_video.modes[0x6A] = {100, 37, true};
    fake_video.modes[0x7F] = {90, 60, false};
    display_adapter_class = 2;
    heap_prepare(0x400);
    const int n = bios_text_modes_scan();
    const video_backend_record& row = video_backend_table[bios_backend_row];
    EXPECT_EQ(listed(row.backend_modes, n),
              (std::vector<mode>{{0x0154, 132, 43}, {0x0155, 132, 25}, {0x017F, 90, 60}}));
    // Every mode from 0x14 to 0x7F once; a mode the BIOS refuses while it
    // shows another than the starting one brings that back; the starting
    // mode at the end.
    std::vector<uint8_t> want;
    // Replays the scan to build the expected calls. 0x54 and 0x55 are taken one after the other
    // with no return between; 0x56 is refused while 0x55 shows, which adds a 3; later refusals add
    // none until 0x6A is taken. 0x6A counts here though it is graphics and not listed, as the BIOS
    // does switch to it.
    uint8_t shown = 3;
    for (unsigned m = 0x14; m <= 0x7F; ++m) {
        want.push_back(uint8_t(m));
        if (m == 0x54 || m == 0x55 || m == 0x6A || m == 0x7F) {
            shown = uint8_t(m);
        } else if (shown != 3) {
            want.push_back(3);
            shown = 3;
        }
    }
    want.push_back(3);
    EXPECT_EQ(fake_video.mode_sets, want);
    EXPECT_EQ(fake_video.mode, 3);
    EXPECT_EQ(screen_restore_pending, 1);
    EXPECT_EQ(heap_byte(heap_cursor), 0xA5);
}

TEST(BiosBackend, ScanSkipsModesAListHoldsOrThatShowNoFreshTextScreen) {
    machine(fake_adapter::ega);
    // The scan ends in the recorded mode, not in the one the BIOS was showing before it, which is
    // 3 here.
    setup_block.screen.video_mode_number = 7;
    fake_video.modes[0x54] = {132, 43, false};
    fake_video.modes[0x55] = {132, 25, false};
    fake_video.modes[0x56] = {132, 50, false};
    // 0x55 is already in the VESA row's list.
    const video_mode_entry vesa[1] = {{0x0155, 132, 25, 0}};
    // The row points at a local array, which must stay alive until the scan is over; the next
    // fake_setup_reset puts the table back.
    video_backend_table[vesa_backend_row].backend_modes = vesa;
    video_backend_table[vesa_backend_row].backend_mode_count = 1;
    display_adapter_class = 1;
    // In 0x56 the CRTC's cursor location low is not 0 after the set; 0x57
    // shows graphics in the attribute controller alone, 0x58 in the
    // graphics controller alone.
    fake_video.modes[0x57] = {132, 60, false};
    fake_video.modes[0x58] = {100, 40, false};
    // Lies over the adapter's own handler, so it is installed after machine() and passes other
    // reads on. It checks the fake's index registers as well as the port, since one data port
    // serves many registers. The BIOS takes all three modes, so these reads are what keeps them
    // off the list.
    fake_machine.port_read_handler = [previous = fake_machine.port_read_handler](uint16_t port) {
        const uint8_t m = fake_video.mode;
        if (m == 0x56 && port == 0x3D5 && fake_video.crtc_index == 0x0F) return uint8_t(0x50);
        if (m == 0x57 && port == 0x3C1 && fake_video.attribute_index == 0x10) return uint8_t(0x01);
        if (m == 0x58 && port == 0x3CF && fake_video.graphics_index == 0x06) return uint8_t(0x05);
        return previous(port);
    };
    heap_prepare(0x400);
    const int n = bios_text_modes_scan();
    EXPECT_EQ(listed(video_backend_table[bios_backend_row].backend_modes, n), (std::vector<mode>{{0x0154, 132, 43}}));
    // Not merely left out of the list: an id that another row holds is skipped before its mode is
    // set.
    EXPECT_EQ(std::count(fake_video.mode_sets.begin(), fake_video.mode_sets.end(), 0x55), 0);
    EXPECT_EQ(fake_video.mode_sets.back(), 7);
}

TEST(BiosBackend, ScanOnlyOnEgaOrVgaAndWithinTheHeap) {
    // 0 and 3 lie on either side of the accepted classes 1 and 2. The scan returns before it
    // touches the list pointer, the BIOS or the screen.
    for (int adapter_class : {0, 3}) {
        machine(fake_adapter::cga);
        display_adapter_class = adapter_class;
        heap_prepare(0x400);
        EXPECT_EQ(bios_text_modes_scan(), 0);
        EXPECT_EQ(video_backend_table[bios_backend_row].backend_modes, nullptr);
        EXPECT_TRUE(fake_real_mode.bios_calls.empty());
        EXPECT_EQ(screen_restore_pending, 0);
    }
    // Room for one entry: the scan stops at the second text mode and still
    // goes back to the starting mode.
    machine(fake_adapter::vga);
    display_adapter_class = 2;
    fake_video.modes[0x54] = {132, 43, false};
    fake_video.modes[0x55] = {132, 25, false};
    heap_prepare(0);
    heap_cursor = heap_limit = heap_start + 1;
    // Exactly one entry from an even cursor: 0x54 fills it, and 0x55 is never set, so room is
    // checked ahead of the mode set.
    heap_limit += 8;
    EXPECT_EQ(bios_text_modes_scan(), 1);
    EXPECT_EQ(fake_video.mode_sets.back(), 3);
    EXPECT_EQ(std::count(fake_video.mode_sets.begin(), fake_video.mode_sets.end(), 0x55), 0);
    EXPECT_EQ(heap_byte(heap_limit), 0xA5);
}

TEST(BiosBackend, ApplySetsTheEntrysBiosModeAndLeavesTheSizeToTheBios) {
    machine(fake_adapter::vga);
    fake_video.modes[0x54] = {132, 43, false};
    const video_mode_entry taken{0x0154, 0, 0, 0}, refused{0x0166, 0, 0, 0};
    EXPECT_EQ(bios_entry_apply(&taken), 0);
    EXPECT_EQ(fake_video.mode, 0x54);
    // Comes while 0x54 is showing, so the return to mode 3 takes a mode set of its own.
    EXPECT_EQ(bios_entry_apply(&refused), -1);
    EXPECT_EQ(fake_video.mode, 3) << "back to the mode the selection started in";
    EXPECT_EQ(rows_override, 0);
    EXPECT_EQ(cols_override, 0);
}

// --- the table ----------------------------------------------------------------

TEST(BackendTable, NumbersReachTheirBackendsThroughTheIdRanges) {
    // No probe or scan runs here, so numbers are matched by range alone: 0x017F is BIOS mode 0x7F
    // plus 0x100, and 0x03FF is VBE number 0x1FF plus 0x200. 0x0180 and 0x0400 lie one past those
    // ends and reach no backend.
    struct row {
        uint16_t number;
        int want;
        int vbe_set_calls;
        uint8_t bios_mode;
    } rows[] = {
        {0x0103, 0, 0, 0x03},   // the BIOS range, no scan done
        {0x017F, 0, 0, 0x7F},   // its last id
        {0x0166, -1, 0, 0x03},  // the BIOS range, refused by the BIOS
        {0x0309, 0, 1, 0x03},   // the VESA range, no list
        {0x03FF, 0, 1, 0x03},   // its last id
        {0x0180, -1, 0, 0x03},  // neither
        {0x0400, -1, 0, 0x03},  // neither
        {0x0F04, 0, 0, 0x03},   // the current mode
    };
    for (const auto& r : rows) {
        machine(fake_adapter::vga);
        vbe_bios(0x0200, {});
        fake_video.modes[0x7F] = {90, 60, false};
        fake_video.vbe_modes[0x01FF] = {0x0005, 80, 25};
        EXPECT_EQ(video_mode_apply(r.number), r.want) << std::hex << r.number;
        EXPECT_EQ(int(fake_video.vbe_set_calls.size()), r.vbe_set_calls) << std::hex << r.number;
        // The fake keeps a VBE mode apart in vbe_mode, so the BIOS mode stays 3 in the VESA rows.
        EXPECT_EQ(fake_video.mode, r.bios_mode) << std::hex << r.number;
    }
}

}  // namespace
