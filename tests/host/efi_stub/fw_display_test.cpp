// The screen record from the firmware's displays, against the fake
// firmware's devices: the pixel layouts, which handle's mode is taken, and
// that every handle buffer is released and nothing printed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fake_devices.h"
#include "fake_firmware.h"
#include "fw_display.h"

namespace {

// The record's fields as one comparable value.
struct layout {
    // Both are 16-bit, so a wanted line length wraps as the record's own field does: 20000 pixels
    // of 4 bytes are 80000, kept as 14464.
    uint16_t depth, line;
    // For the 5-6-5 masks this reads {5, 11, 6, 5, 5, 0, 0, 0}: red 0xf800 is five bits from bit
    // 11, green 0x07e0 six from bit 5, blue 0x001f five from bit 0, and an empty spare mask gives
    // 0, 0.
    uint8_t colours[8];  // red bits, shift, green, blue, spare
    bool operator==(const layout&) const = default;
};
std::ostream& operator<<(std::ostream& o, const layout& l) {
    o << "{depth " << l.depth << ", line " << l.line << ", colours";
    // The cast prints a number; a uint8_t sent to the stream directly would come out as a
    // character.
    for (uint8_t c : l.colours) o << " " << int(c);
    return o << "}";
}
layout layout_of(const console_screen_record& s) {
    layout l{s.fb_bits_per_pixel, s.fb_line_bytes, {}};
    // One copy takes the four size and shift pairs, so it relies on the eight bytes from red_bits
    // on lying together in the order of layout::colours.
    std::memcpy(l.colours, &s.red_bits, 8);
    return l;
}

TEST(fill_pixel_layout, EachFormatAndMask) {
    struct {
        const char* what;
        uint32_t format, ppsl, masks[4];
        layout want;
    } cases[] = {
        {"RGB reserved", 0, 800, {1, 2, 3, 4}, {32, 3200, {8, 0, 8, 8, 8, 16, 8, 24}}},
        {"BGR reserved", 1, 1024, {}, {32, 4096, {8, 16, 8, 8, 8, 0, 8, 24}}},
        {"bit mask, 8 bits each", 2, 640, {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000},
         {32, 2560, {8, 16, 8, 8, 8, 0, 8, 24}}},
        {"bit mask, no reserved bits", 2, 640, {0x00ff0000, 0x0000ff00, 0x000000ff, 0},
         {24, 1920, {8, 16, 8, 8, 8, 0, 0, 0}}},
        {"bit mask 5-6-5", 2, 1000, {0xf800, 0x07e0, 0x001f, 0}, {16, 2000, {5, 11, 6, 5, 5, 0, 0, 0}}},
        {"bit mask with a gap: the lowest run counts", 2, 100, {0x0f0f, 0xf0f0, 0x000f0000, 0x80000000},
         {13, 162, {4, 0, 4, 4, 4, 16, 1, 31}}},
        {"line length kept to 16 bits", 1, 20000, {}, {32, uint16_t(80000), {8, 16, 8, 8, 8, 0, 8, 24}}},
        {"Blt only", 3, 800, {0xff, 0xff00, 0xff0000, 0}, {4, 512, {}}},
        {"a format this code does not know", 9, 800, {0xff, 0xff00, 0xff0000, 0}, {4, 512, {}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        console_screen_record s;
        // Filler instead of zeros, so that a field the function forgets to write shows up,
        // including the colour bytes that must become 0 for the formats without a layout.
        std::memset(&s, 0x5a, sizeof s);
        // The width matters for the formats without a pixel layout: their line is 1024 * 4 / 8 =
        // 512 bytes, from fb_width, where ppsl of 800 would give 400.
        s.fb_width = 1024;
        // Taken after the width is set, so that the comparison below starts from exactly what the
        // function was given.
        console_screen_record before = s;
        fill_pixel_layout(&s, c.ppsl, c.masks[0], c.masks[1], c.masks[2], c.masks[3], c.format);
        EXPECT_EQ(layout_of(s), c.want);
        // Nothing else of the record changes.
        std::memcpy(&before.fb_bits_per_pixel, &s.fb_bits_per_pixel, 2);
        // Ten bytes are the 2 of the line length and the 8 colour bytes behind it. With the depth
        // they are the fields the function may change; once they are copied over, any other
        // difference is a stray write.
        std::memcpy(&before.fb_line_bytes, &s.fb_line_bytes, 10);
        EXPECT_EQ(std::memcmp(&before, &s, sizeof s), 0);
    }
}

// --- fw_display_fill -----------------------------------------------------------

fake_device& gop_device(uint32_t w, uint32_t h, bool console, uint64_t base = 0x80000000) {
    // Returns the device so that a case can change one property in the same statement, for example
    // make its lookup or its mode query fail.
    fake_device& d = fake_device_add();
    d.has_gop = true;
    d.console = console;
    // The last value is PixelsPerScanLine, equal to the width here; a case that needs another line
    // length sets it afterwards.
    d.gop.info = {0, w, h, PixelBlueGreenRedReserved8BitPerColor, {}, w};
    d.gop.mode.FrameBufferBase = base;
    return d;
}

fake_device& uga_device(uint32_t w, uint32_t h, bool pci) {
    fake_device& d = fake_device_add();
    d.has_uga = true;
    // PCI I/O on the same handle is what lets a UGA device replace one already taken without it.
    d.has_pci = pci;
    d.uga.width = w;
    d.uga.height = h;
    return d;
}

// The record a Graphics Output mode in BGR order gives.
console_screen_record gop_record(uint32_t w, uint32_t h, uint64_t base, uint32_t ppsl) {
    // Starts from zeros, so the fields not set below are expected to be 0 in the filled record
    // too.
    console_screen_record s{};
    s.display_kind = 0x70;
    // Width and height keep their low 16 bits: 65537 becomes 1 and 70000 becomes 4464.
    s.fb_width = uint16_t(w);
    s.fb_height = uint16_t(h);
    s.fb_bits_per_pixel = 32;
    s.fb_base_low = uint32_t(base);
    s.fb_line_bytes = uint16_t(ppsl * 4);
    // Multiplies the values already cut to 16 bits. For 800 by 600 that is 3200 * 600 = 1920000;
    // for 65540 pixels a line and a height of 70000 it is 16 * 4464 = 71424.
    s.fb_size_bytes = uint32_t(s.fb_line_bytes) * s.fb_height;
    s.red_bits = s.green_bits = s.blue_bits = s.spare_bits = 8;
    s.red_shift = 16, s.green_shift = 8, s.blue_shift = 0, s.spare_shift = 24;
    s.fb_page_count = 1;
    s.fb_capability_bits = 1;
    return s;
}

// The UGA record has a size, a depth and the colour layout, but base, line length, frame buffer
// size, page count and capability bits stay 0.
console_screen_record uga_record(uint32_t w, uint32_t h) {
    console_screen_record s{};
    s.display_kind = 0x70;
    s.fb_width = uint16_t(w);
    s.fb_height = uint16_t(h);
    s.fb_bits_per_pixel = 32;
    s.red_bits = s.green_bits = s.blue_bits = s.spare_bits = 8;
    s.red_shift = 16, s.green_shift = 8, s.blue_shift = 0, s.spare_shift = 24;
    return s;
}

// Comparing text instead of memory makes a failure show which bytes differ, in rows of 16.
std::string hex_of(const console_screen_record& s) {
    std::string out;
    const auto* b = reinterpret_cast<const uint8_t*>(&s);
    // Two hex digits, one separator and the terminating null fill the four bytes exactly.
    char cell[4];
    for (size_t i = 0; i < sizeof s; ++i) {
        std::snprintf(cell, sizeof cell, "%02x%s", b[i], i % 16 == 15 ? "\n" : " ");
        out += cell;
    }
    return out;
}

struct display_case {
    const char* what;
    // Run inside the test body, after the reset; the wanted record is already built when the cases
    // are listed.
    std::function<void()> arrange;
    console_screen_record want;
    // Whether the firmware must have been asked for UGA handles at all, which the record alone
    // does not tell.
    bool uga_searched;
};

// GoogleTest finds this by argument lookup and names a failing case by it instead of dumping the
// struct's bytes.
void PrintTo(const display_case& c, std::ostream* o) { *o << c.what; }

class fw_display_fill_test : public ::testing::TestWithParam<display_case> {};

TEST_P(fw_display_fill_test, RecordsTheChosenModeAndReleasesEveryBuffer) {
    // The reset has to come before arrange, which sets up this case's devices and failures.
    fake_firmware_reset();
    GetParam().arrange();
    boot_parameter_block block;
    // The block starts as 0xa5, so a case that wants an empty record passes only if
    // fw_display_fill clears the record itself.
    std::memset(&block, 0xa5, sizeof block);
    fw_display_fill(&block);
    EXPECT_EQ(hex_of(block.screen), hex_of(GetParam().want));
    // Looks at the first byte behind the record, which takes the screen record to be at the start
    // of the block.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&block)[sizeof block.screen], 0xa5) << "only the record is written";
    EXPECT_EQ(!fake_devices.locate[int(fake_protocol::uga)].calls.empty(), GetParam().uga_searched);
    EXPECT_TRUE(fake_firmware.live_pools.empty()) << "a handle buffer is left";
    // The set drops repeated addresses, so it is smaller than the list if one address was released
    // twice.
    const std::set<uint64_t> distinct(fake_firmware.freed_pools.begin(), fake_firmware.freed_pools.end());
    EXPECT_EQ(distinct.size(), fake_firmware.freed_pools.size()) << "a buffer released twice";
    EXPECT_EQ(fake_firmware.output_calls, 0u) << "the screen step prints nothing";
    for (const fake_device& d : fake_devices.devices)
        for (uint32_t m : d.gop.queried) EXPECT_EQ(m, d.gop.mode.Mode) << "the current mode is queried";
}

INSTANTIATE_TEST_SUITE_P(
    fw_display, fw_display_fill_test,
    ::testing::Values(
        display_case{"neither_protocol", [] {}, {}, true},
        display_case{"second_of_two_drives_the_console",
                     [] {
                         // The two devices differ in size and base, so the record shows which one
                         // it came from. The console handle wins although it is listed second.
                         gop_device(800, 600, false);
                         gop_device(1024, 768, true, 0xc0000000);
                     },
                     gop_record(1024, 768, 0xc0000000, 1024), false},
        display_case{"both_drive_the_console_the_first_one",
                     [] {
                         // With two console handles the first is kept and the second does not
                         // replace it.
                         gop_device(800, 600, true);
                         gop_device(1024, 768, true, 0xc0000000);
                     },
                     gop_record(800, 600, 0x80000000, 800), false},
        display_case{"none_drives_the_console_the_first_usable_one",
                     [] {
                         // The failing lookup skips this handle; the 800 by 600 one is then the
                         // first usable, and the third does not displace it.
                         gop_device(640, 480, false).gop_lookup = EFI_UNSUPPORTED;
                         gop_device(800, 600, false);
                         gop_device(1024, 768, false);
                     },
                     gop_record(800, 600, 0x80000000, 800), false},
        display_case{"query_fails_on_the_only_one_then_uga",
                     [] {
                         gop_device(800, 600, true).gop.query_answer = EFI_UNSUPPORTED;
                         uga_device(1280, 1024, true);
                     },
                     uga_record(1280, 1024), true},
        // A handle was taken and the last one fails: the UGA Draw mode must
        // not overwrite part of the Graphics Output record.
        display_case{"a_taken_handle_then_a_failing_last_one_keeps_its_record",
                     [] {
                         // Taken as the fallback, since it does not drive the console. The console
                         // handle after it fails its query and so cannot replace it, and UGA is
                         // not searched.
                         gop_device(800, 600, false);
                         gop_device(1024, 768, true).gop.query_answer = EFI_UNSUPPORTED;
                         uga_device(1280, 1024, true);
                     },
                     gop_record(800, 600, 0x80000000, 800), false},
        display_case{"blt_only_is_still_used",
                     [] { gop_device(800, 600, true).gop.info.PixelFormat = PixelBltOnly; },
                     [] {
                         // The base, size and counters stay as for any mode; the pixel layout
                         // falls back to 4 bits, 800 * 4 / 8 = 400 bytes a line, and zero colour
                         // bytes.
                         console_screen_record s = gop_record(800, 600, 0x80000000, 800);
                         s.fb_bits_per_pixel = 4;
                         s.fb_line_bytes = 400;
                         s.fb_size_bytes = 400 * 600;
                         std::memset(&s.red_bits, 0, 8);
                         return s;
                     }(),
                     false},
        display_case{"frame_buffer_above_4_gib_by_its_low_half",
                     [] { gop_device(1024, 768, true, 0x1234560000ull); },
                     gop_record(1024, 768, 0x34560000, 1024), false},
        display_case{"resolutions_of_65536_and_more_by_their_low_16_bits",
                     [] {
                         fake_device& d = gop_device(65537, 70000, true);
                         d.gop.info.PixelsPerScanLine = 65540;
                     },
                     [] {
                         // The line length is 65540 * 4 = 262160, whose low 16 bits are 16.
                         console_screen_record s = gop_record(1, 70000 & 0xffff, 0x80000000, 65540);
                         s.fb_line_bytes = uint16_t(65540u * 4);
                         s.fb_size_bytes = uint32_t(s.fb_line_bytes) * uint16_t(70000);
                         return s;
                     }(),
                     false},
        display_case{"gop_size_query_succeeds_the_routine_ends",
                     [] {
                         // The size query is expected to fail for want of a buffer. An outright
                         // success ends the routine: the UGA device is present but never searched,
                         // and the record stays zero.
                         fake_devices.locate[int(fake_protocol::gop)].size_answer = EFI_SUCCESS;
                         uga_device(1280, 1024, true);
                     },
                     {}, false},
        display_case{"gop_list_fails_then_uga",
                     [] {
                         gop_device(800, 600, true);
                         // Here the list call fails after its buffer was allocated, so the buffer
                         // must still be released before UGA is tried.
                         fake_devices.locate[int(fake_protocol::gop)].list_answer = EFI_DEVICE_ERROR;
                         uga_device(1280, 1024, false);
                     },
                     uga_record(1280, 1024), true},
        display_case{"gop_buffer_refused_then_uga",
                     [] {
                         gop_device(800, 600, true);
                         uga_device(1280, 1024, false);
                         bool first = true;
                         // exchange returns true once and false from then on, so the Graphics
                         // Output handle buffer is refused and the UGA one granted. The lambda is
                         // mutable because it changes its own copy of first.
                         fake_firmware.pool_refuses = [first](uint64_t) mutable { return std::exchange(first, false); };
                     },
                     uga_record(1280, 1024), true},
        display_case{"uga_a_later_handle_with_pci_io_replaces_the_first",
                     [] {
                         // The first handle has no mode, the second is taken as a fallback, the
                         // third has no PCI I/O and changes nothing, the fourth replaces the
                         // fallback, and the fifth comes too late.
                         uga_device(640, 480, false).uga.get_mode_answer = EFI_DEVICE_ERROR;
                         uga_device(800, 600, false);
                         uga_device(1024, 768, false);
                         uga_device(1280, 1024, true);
                         uga_device(1600, 1200, true);
                     },
                     uga_record(1280, 1024), true},
        display_case{"uga_without_pci_io_the_first_usable_one",
                     [] {
                         uga_device(800, 600, false);
                         uga_device(1024, 768, false);
                     },
                     uga_record(800, 600), true},
        display_case{"uga_a_mode_of_0_by_0_writes_nothing", [] { uga_device(0, 0, true); }, {}, true}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
