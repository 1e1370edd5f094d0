// setup_main against the fake BIOS: the header copy, the old command-line
// protocol, the "debug" notice, the heap limit, the BIOS queries in their
// order, and the hand-off it ends in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake_bios.h"
#include "fake_platform.h"
#include "setup.h"
#include "cpu_features.h"

namespace {

// The segment the setup runs in. A linear address is segment * 16 + offset, so offset 0x7FFF here
// is 0x17FFF.
constexpr uint16_t setup_segment = 0x1000;

loader_header loaded_header() {
    loader_header h = {};
    h.setup_sector_count = 31;
    h.header_magic = header_magic_hdrs;
    h.loader_flags = high_load_flag | heap_end_valid_flag;
    h.realmode_area_bytes = 0x8000;
    h.entry32_address = 0x100000;
    h.heap_end_offset = 0x9000;
    h.video_mode_request = 0x0F04;  // the current mode: no prompt
    return h;
}

// The header sits at offset 0x1f1 of the image, so it has to be loaded before setup_main runs and
// copies it.
void load(const loader_header& h) { std::memcpy(setup_image_start + 0x1f1, &h, sizeof h); }

// The NUL goes along, so the text ends where a reader of the fake memory looks for its end.
void put_text(uint32_t linear, const char* text) { std::memcpy(&fake_real_mode.memory[linear], text, std::strlen(text) + 1); }

// Runs setup_main to its hand-off; the teletype's text comes back.
std::string run_setup_main(fake_handoff* handoff = nullptr) {
    fake_real_mode.a20_open = true;  // the probe finds the gate open
    // The hand-off arrives as a thrown fake_handoff, which ends setup_main. Nothing else is
    // caught: a fake_halt passes on to the caller, and RefusedProcessorHalts depends on that.
    try {
        setup_main();
    } catch (const fake_handoff& h) {
        if (handoff) *handoff = h;
    }
    return fake_teletype_text();
}

// SetUp resets the fakes once per test. Tests that loop over rows reset again for each row, so
// that no text, call or memory count carries over from the row before.
class SetupMain : public ::testing::Test {
protected:
    void SetUp() override { fake_setup_reset(); }
};

TEST_F(SetupMain, CopiesTheHeaderAsTheLoaderLeftIt) {
    loader_header h = loaded_header();
    h.video_mode_request = 0x0F04;  // video_select writes it back as it is
    h.cmdline_address_low = 0x20000;
    load(h);
    setup_image_start[0x1f0] = 0x77;  // outside the header: not copied
    setup_image_start[0x268] = 0x77;
    put_text(0x20000, "quiet");
    fake_handoff handoff{};
    run_setup_main(&handoff);
    EXPECT_EQ(std::memcmp(&setup_block.header_copy, &h, sizeof h), 0);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&setup_block);
    EXPECT_EQ(bytes[0x1f0], 0);
    EXPECT_EQ(bytes[0x268], 0);
    EXPECT_EQ(handoff.entry32_address, 0x100000u);
    EXPECT_EQ(handoff.block_linear, setup_segment * 16 + uint32_t(reinterpret_cast<uintptr_t>(&setup_block)));
}

// Without an address in the header, setup_main falls back on two words at the start of the image.
// The rows change segment at offset 0x8000, equal to realmode_area_bytes in loaded_header: 0x7FFF
// becomes 0x10000 + 0x7FFF, while 0x8000 becomes 0x90000 + 0x8000.
TEST_F(SetupMain, OldCommandLineProtocol) {
    struct row {
        const char* name;
        uint32_t loader_cmdline;
        uint16_t magic, offset;
        uint32_t want;
    } rows[] = {
        {"below the bound: the setup segment", 0, 0xA33F, 0x7FFF, setup_segment * 16 + 0x7FFF},
        {"at the bound: segment 0x9000", 0, 0xA33F, 0x8000, 0x98000},
        {"no magic: no command line", 0, 0xA33E, 0x7000, 0},
        {"the loader's address wins over the words", 0x30000, 0xA33F, 0x7000, 0x30000},
    };
    for (const auto& r : rows) {
        fake_setup_reset();
        loader_header h = loaded_header();
        h.cmdline_address_low = r.loader_cmdline;
        load(h);
        // Magic at 0x20 and offset at 0x22, low byte first: 0xA33F is stored as 0x3F, 0xA3.
        setup_image_start[0x20] = uint8_t(r.magic), setup_image_start[0x21] = uint8_t(r.magic >> 8);
        setup_image_start[0x22] = uint8_t(r.offset), setup_image_start[0x23] = uint8_t(r.offset >> 8);
        // A text without "debug" at the expected address; the row that wants 0 has nowhere to put
        // one.
        if (r.want) put_text(r.want, "quiet");
        run_setup_main();
        // The address found lands in the same field that a loader can fill itself, so later steps
        // look in one place.
        EXPECT_EQ(setup_block.header_copy.cmdline_address_low, r.want) << r.name;
    }
}

TEST_F(SetupMain, DebugNotice) {
    struct row {
        const char* name;
        uint32_t address;
        const char* text;
        bool shown;
        bool read;
    } rows[] = {
        {"no command line: counts as present", 0, nullptr, true, false},
        {"at 1 MiB: present, and never read", 0x100000, nullptr, true, false},
        {"named", 0x20000, "quiet debug", true, true},
        {"absent", 0x20000, "quiet", false, true},
        {"a longer word", 0x20000, "debugx", false, true},
    };
    // The later steps read memory of their own (the video selection's BIOS
    // data area): a command line is read when a run reads more than that.
    unsigned other_reads = 0;
    for (const auto& r : rows) {
        fake_setup_reset();
        loader_header h = loaded_header();
        h.cmdline_address_low = r.address;
        load(h);
        if (r.text) put_text(r.address, r.text);
        const std::string shown = run_setup_main();
        EXPECT_EQ(shown.find("early console in setup code\r\n") != std::string::npos, r.shown) << r.name;
        if (r.address == 0) other_reads = fake_real_mode.memory_reads;
        EXPECT_EQ(fake_real_mode.memory_reads != other_reads, r.read) << r.name;
    }
}

// The limit is the lower of heap end + 0x200 and stack pointer - 0x200. With 0x9000 and 0xFFF0
// that is 0x9200 against 0xFDF0, so 0x9200. With heap end 0xFE00 the sum is 0x10000; held in 16
// bits it would become 0 and wrongly win over 0xFDF0.
TEST_F(SetupMain, HeapLimit) {
    struct row {
        const char* name;
        bool flag;
        uint16_t heap_end;
        uint32_t sp;
        uint32_t want;
        bool warned;
    } rows[] = {
        {"no heap end from the loader: empty heap and a warning", false, 0x9000, 0xFFF0, 0x2BA0, true},
        {"512 bytes past the loader's heap end", true, 0x9000, 0xFFF0, 0x9200, false},
        {"512 bytes below the stack pointer", true, 0x9000, 0x9100, 0x8F00, false},
        {"heap end 0xFE00: 0x10000 does not wrap", true, 0xFE00, 0xFFF0, 0xFDF0, false},
    };
    for (const auto& r : rows) {
        fake_setup_reset();
        loader_header h = loaded_header();
        // Replaces all the flags, so the row's flag alone decides whether heap_end_offset counts.
        h.loader_flags = r.flag ? heap_end_valid_flag : 0;
        h.heap_end_offset = r.heap_end;
        load(h);
        // Set after the reset and before the run, because the limit depends on it.
        fake_real_mode.stack_pointer = r.sp;
        const std::string shown = run_setup_main();
        EXPECT_EQ(heap_limit, r.want) << r.name;
        EXPECT_EQ(shown.find("WARNING: Ancient bootloader, some functionality may be limited!\r\n") !=
                      std::string::npos,
                  r.warned)
            << r.name;
    }
}

// The BIOS calls after the console's, in order, with the registers each
// service needs and nothing else; the keyboard's and the speed-step's
// answers stored whatever the carry flag says.
TEST_F(SetupMain, QueriesInOrder) {
    // Level 5 and level 6 lie on either side of the condition for the last query, which is made
    // only above 5.
    for (int level : {5, 6}) {
        fake_setup_reset();
        load(loaded_header());
        fake_real_mode.bios = [level](uint8_t vector, int_reg_frame& r) {
            // The processor check leaves 64 on any processor it accepts;
            // the level the speed-step step reads again is set after it.
            if (vector == 0x15 && r.ax == 0xEC00) cpu_feature_record.level = level;
            if (vector == 0x16 && r.ah == 0x02) r.al = 0x25;
            if (vector == 0x15 && r.ax == 0xE980) r.eax = 1, r.ebx = 2, r.ecx = 3, r.edx = 4;
        };
        run_setup_main();
        std::vector<std::pair<int, uint16_t>> seen;
        // Vector 0x10 is the video service that prints the console's text; its calls are left out
        // so the list shows the queries alone.
        for (const auto& c : fake_real_mode.bios_calls)
            if (c.vector != 0x10) seen.emplace_back(c.vector, c.in.ax);
        std::vector<std::pair<int, uint16_t>> want = {{0x15, 0xEC00}, {0x15, 0xE820}, {0x15, 0xE801},
                                                      {0x15, 0x8800}, {0x16, 0x0200}, {0x16, 0x0305},
                                                      {0x15, 0xC000}};
        if (level > 5) want.emplace_back(0x15, 0xE980);
        EXPECT_EQ(seen, want) << "level " << level;

        const auto target = fake_bios_calls(0x15, 0xEC00);
        ASSERT_EQ(target.size(), 1u);
        EXPECT_EQ(target[0].in.bx, 2);
        const auto repeat = fake_bios_calls(0x16, 0x0305);
        ASSERT_EQ(repeat.size(), 1u);
        // Or-ing the three registers checks in one step that each is 0.
        EXPECT_EQ(repeat[0].in.ebx | repeat[0].in.ecx | repeat[0].in.edx, 0u);
        EXPECT_FALSE(repeat[0].with_out);
        EXPECT_EQ(setup_block.keyboard_shift_state, 0x25);
        // At level 5 the call is not made, so the four fields stay 0 instead of taking the fake's
        // 1 to 4.
        const uint32_t want_speedstep[4] = {level > 5 ? 1u : 0u, level > 5 ? 2u : 0u, level > 5 ? 3u : 0u,
                                            level > 5 ? 4u : 0u};
        EXPECT_EQ(setup_block.speedstep_eax, want_speedstep[0]);
        EXPECT_EQ(setup_block.speedstep_ebx, want_speedstep[1]);
        EXPECT_EQ(setup_block.speedstep_ecx, want_speedstep[2]);
        EXPECT_EQ(setup_block.speedstep_edx, want_speedstep[3]);
        if (level > 5) EXPECT_EQ(fake_bios_calls(0x15, 0xE980)[0].in.edx, 0x47534943u);
    }
}

// A processor the check refuses: its lines, the closing one, and the halt,
// before any BIOS query of the later steps.
TEST_F(SetupMain, RefusedProcessorHalts) {
    loader_header h = loaded_header();
    h.cmdline_address_low = 0x20000;
    load(h);
    // Without "debug" here the early console notice would come first and break the exact
    // comparison of the text below.
    put_text(0x20000, "quiet");
    fake_machine.cpuid_leaves[0x80000001].edx &= ~(1u << 29);  // no long mode
    EXPECT_THROW(run_setup_main(), fake_halt);
    EXPECT_EQ(fake_teletype_text(),
              "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"
              "Unable to boot - please use a kernel appropriate for your CPU.\r\n");
    for (const auto& c : fake_real_mode.bios_calls) EXPECT_EQ(c.vector, 0x10);
}

}  // namespace
