// setup_entry's stack-top choice, the input frame every BIOS call starts
// from, and the console on the teletype and the serial port.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_bios.h"
#include "fake_platform.h"
#include "serial.h"
#include "setup.h"

namespace {

void put_header_u16(size_t at, uint16_t v) {
    setup_image_start[at] = uint8_t(v);
    setup_image_start[at + 1] = uint8_t(v >> 8);
}

// Results are multiples of 4, and 0 becomes 0xFFFC. Own stacks lie 0x200 above their base: 0x9003
// + 0x200 = 0x9203 rounds down to 0x9200, while 0xFE04 + 0x200 = 0x10004 must give 0xFFFC and not
// 0x0004.
TEST(SetupEntry, StackTopChoice) {
    struct row {
        const char* name;
        bool ss_is_ds;
        uint32_t sp;
        uint8_t flags;
        uint16_t heap_end;
        uint16_t want;
    } rows[] = {
        {"loader's stack kept", true, 0xFFF0, 0x80, 0x9000, 0xFFF0},
        {"loader's stack, low bits cleared", true, 0x1233, 0x00, 0, 0x1230},
        {"loader's SP 0 wraps to the top", true, 0, 0x00, 0, 0xFFFC},
        {"loader's SP 2 rounds to 0: the top", true, 2, 0x00, 0, 0xFFFC},
        {"own stack above setup_bss", false, 0x7000, 0x01, 0x9000, 0x2BA0 + 0x200},
        {"own stack above the loader's heap end", false, 0x7000, 0x81, 0x9000, 0x9200},
        {"heap end rounded down", false, 0x7000, 0x81, 0x9003, 0x9200},
        {"sum 0x10000 wraps to the top", false, 0x7000, 0x81, 0xFE00, 0xFFFC},
        {"sum 0xFFFF rounds down", false, 0x7000, 0x81, 0xFDFF, 0xFFFC},
        {"sum past 0x10000: the top, not its low bits", false, 0x7000, 0x81, 0xFE04, 0xFFFC},
    };
    for (const auto& r : rows) {
        // The reset clears setup_image_start, so the header fields go in after it. Flag bit 0x80
        // decides whether the heap end counts: the row with flags 0x01 also carries 0x9000, yet
        // expects the setup_bss base.
        fake_setup_reset();
        setup_image_start[0x211] = r.flags;
        put_header_u16(0x224, r.heap_end);
        EXPECT_EQ(stack_top_choice(r.ss_is_ds, r.sp), r.want) << r.name;
    }
}

TEST(BiosFrame, ResetPresetsCarryAndSegmentsOnly) {
    fake_setup_reset();
    int_reg_frame f;
    // Filled with a non-zero pattern so that any byte reg_frame_reset leaves alone shows up in the
    // memcmp of the whole frame.
    std::memset(&f, 0xAA, sizeof f);
    reg_frame_reset(&f);
    int_reg_frame want;
    std::memset(&want, 0, sizeof want);
    want.eflags = 1;  // carry; interrupts off during the call
    // These segments are the defaults in fake_real_mode_state; ES is expected to follow DS.
    want.ds = want.es = 0x1000;
    want.fs = 0x0123;
    want.gs = 0x0456;
    EXPECT_EQ(std::memcmp(&f, &want, sizeof f), 0);
}

// Teletype calls: int 10h AH=0Eh, AL = the character, BX = 7, CX = 1, the
// rest as reset; CR before every LF.
TEST(SetupConsole, TeletypeGetsEveryCharacterWithCarriageReturns) {
    fake_setup_reset();
    console_put_string("a\nb");
    std::string shown;
    for (const auto& c : fake_real_mode.bios_calls) {
        ASSERT_EQ(c.vector, 0x10);
        EXPECT_EQ(c.in.ah, 0x0E);
        EXPECT_EQ(c.in.bx, 7);
        EXPECT_EQ(c.in.cx, 1);
        // OR-ing the registers checks in one comparison that each is zero.
        EXPECT_EQ(c.in.edx | c.in.esi | c.in.edi | c.in.ebp, 0u);
        EXPECT_EQ(c.in.eflags, 1u);
        EXPECT_FALSE(c.with_out);
        shown += char(c.in.al);
    }
    EXPECT_EQ(shown, "a\r\nb");
    EXPECT_TRUE(fake_port_bytes(0x3F8).empty());  // no serial port named
}

TEST(SetupConsole, SerialPortWaitsForTheTransmitterThenWritesAnyway) {
    struct row {
        const char* name;
        unsigned busy_reads;  // line status reads with bit 5 clear before it sets
        unsigned want_reads, want_pauses;
    } rows[] = {
        {"ready at once", 0, 1, 0},
        {"ready after 3 reads", 3, 4, 3},
        {"never ready: 65535 reads, then written", 1000000, 65535, 65535},
    };
    for (const auto& r : rows) {
        fake_setup_reset();
        // Set after the reset, which puts the port back to 0, meaning no serial output.
        serial_base_port = 0x2F8;
        unsigned reads = 0;
        // Counts reads of the line status register alone, at base + 5. With busy_reads 3, reads 1
        // to 3 return 0 and cost a pause each, and the fourth returns 0x20: 4 reads, 3 pauses. A
        // million busy reads outlasts the wait, so the byte goes out after 65535.
        fake_machine.port_read_handler = [&](uint16_t port) -> uint8_t {
            if (port != 0x2F8 + 5) return 0;
            return ++reads > r.busy_reads ? 0x20 : 0x00;
        };
        console_put_char('x');
        EXPECT_EQ(reads, r.want_reads) << r.name;
        EXPECT_EQ(fake_machine.pauses, r.want_pauses) << r.name;
        EXPECT_EQ(fake_port_bytes(0x2F8), std::vector<uint8_t>{'x'}) << r.name;
    }
}

}  // namespace
