// The A20 sequence against a fake gate, keyboard controller and system
// control port, and the hand-off's order of events.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake_bios.h"
#include "fake_platform.h"
#include "setup.h"

namespace {

std::vector<uint8_t> writes_to(uint16_t port) { return fake_port_bytes(port); }

unsigned reads_of(const std::vector<uint16_t>& log, uint16_t port) {
    unsigned n = 0;
    for (uint16_t p : log) n += p == port;
    return n;
}

// A PC whose gate opens by any of the three ways the test enables, with an
// 8042 that answers (status 0, ready) or is missing (the bus reads 0xFF).
struct gate_machine {
    // Each flag lets one method open the gate; with none set, all of them run without effect.
    bool bios_opens = false, controller_opens = false, port92_opens = false, controller_present = true;
    uint8_t port92 = 0x00;
    std::vector<uint16_t> reads;
    bool output_port_next = false;

    void install() {
        // The handlers capture this, so the machine must stay alive and in place while the fake
        // can still call them.
        fake_real_mode.bios = [this](uint8_t vector, int_reg_frame& r) {
            if (vector == 0x15 && r.ax == 0x2401 && bios_opens) fake_real_mode.a20_open = true;
        };
        fake_machine.port_read_handler = [this](uint16_t port) -> uint8_t {
            reads.push_back(port);
            if (port == 0x64) return controller_present ? 0x00 : 0xFF;
            if (port == 0x92) return port92;
            return 0xFF;
        };
        fake_machine.port_write_handler = [this](uint16_t port, uint8_t v) {
            // Command 0xD1 makes the next byte to port 0x60 the controller's output port, whose
            // bit 1 is the A20 gate. Any other command, such as 0xFF, withdraws that, so a stray
            // data byte cannot open the gate.
            if (port == 0x64) output_port_next = v == 0xD1;
            if (port == 0x60 && output_port_next && (v & 0x02) && controller_opens) fake_real_mode.a20_open = true;
            if (port == 0x92 && (v & 0x02) && port92_opens) fake_real_mode.a20_open = true;
        };
    }
};

class A20 : public ::testing::Test {
protected:
    void SetUp() override {
        fake_setup_reset();
        // The word the probe changes, with a value of its own.
        far_write32(0, 0x200, 0xC0DE1234);
    }
};

// Open before the sequence starts: one quick probe and nothing else. Opened
// by the BIOS call: the attempt ends before the keyboard controller.
TEST_F(A20, OpenBeforeTheController) {
    struct row {
        const char* name;
        bool open_already, bios_opens;
        size_t want_bios_calls;
        unsigned long want_delays;
    } rows[] = {
        {"already open", true, false, 0, 1},
        {"opened by the BIOS", false, true, 1, 33},
    };
    for (const auto& r : rows) {
        // Called again for each row, because the BIOS calls, port writes and delay count must
        // start from nothing.
        SetUp();
        gate_machine m;
        m.bios_opens = r.bios_opens;
        m.install();
        fake_real_mode.a20_open = r.open_already;
        EXPECT_EQ(a20_gate_open(), 0) << r.name;
        EXPECT_EQ(fake_bios_calls(0x15, 0x2401).size(), r.want_bios_calls) << r.name;
        // The total equals the A20 calls alone, so no other BIOS service was used.
        EXPECT_EQ(fake_real_mode.bios_calls.size(), r.want_bios_calls) << r.name;
        EXPECT_TRUE(m.reads.empty()) << r.name;  // no controller, no port 0x92
        // Port 0x80 takes the delay writes; anything else would mean that a later method had
        // started.
        for (auto [port, v] : fake_machine.port_writes) EXPECT_EQ(port, 0x80) << r.name;
        EXPECT_EQ(fake_machine.delay_writes, r.want_delays) << r.name;
        EXPECT_EQ(far_read32(0, 0x200), 0xC0DE1234u) << r.name;
    }
}

TEST_F(A20, OpenedByTheKeyboardController) {
    gate_machine m;
    m.controller_opens = true;
    m.install();
    EXPECT_EQ(a20_gate_open(), 0);
    // 0xD1 announces the output port byte 0xDF, which has bit 1 set, and 0xFF follows as a
    // separate command. With the gate open by then, port 0x92 is left alone.
    EXPECT_EQ(writes_to(0x64), (std::vector<uint8_t>{0xD1, 0xFF}));
    EXPECT_EQ(writes_to(0x60), std::vector<uint8_t>{0xDF});
    EXPECT_TRUE(writes_to(0x92).empty());
}

// No controller: its method is skipped, and port 0x92 gets bit 1 set and
// bit 0 (fast reset) clear, the other bits as read.
TEST_F(A20, NoControllerThenSystemControlPort) {
    gate_machine m;
    m.controller_present = false;
    m.port92_opens = true;
    m.port92 = 0x41;
    m.install();
    EXPECT_EQ(a20_gate_open(), 0);
    EXPECT_TRUE(writes_to(0x64).empty());
    EXPECT_TRUE(writes_to(0x60).empty());
    // 0x41 with bit 1 set is 0x43, and clearing bit 0 gives 0x42. Bit 6 shows that the other bits
    // survive.
    EXPECT_EQ(writes_to(0x92), std::vector<uint8_t>{0x42});
    EXPECT_EQ(reads_of(m.reads, 0x64), 32u);  // the readings of 0xFF it allows
}

TEST_F(A20, GateThatNeverOpens) {
    gate_machine m;
    m.controller_present = false;
    m.install();
    // Delay writes would otherwise be logged one entry each, far too many to keep in memory.
    fake_machine.log_delay_writes = false;  // over 500 million probe delays
    EXPECT_EQ(a20_gate_open(), -1);
    // Each of the 255 rounds tries the BIOS and port 0x92 again before the sequence gives up with
    // -1.
    EXPECT_EQ(fake_bios_calls(0x15, 0x2401).size(), 255u);
    EXPECT_EQ(writes_to(0x92).size(), 255u);
    EXPECT_EQ(far_read32(0, 0x200), 0xC0DE1234u);
}

TEST_F(A20, WrapProbe) {
    // With no attempts allowed the probe reports closed, which is also its answer when every
    // attempt sees the same word at both addresses.
    EXPECT_EQ(a20_wrap_probe(0), 0u);
    EXPECT_EQ(a20_wrap_probe(32), 0u);  // closed: 0x100200 is 0x000200
    EXPECT_EQ(fake_machine.delay_writes, 32u);
    EXPECT_EQ(far_read32(0, 0x200), 0xC0DE1234u);
    fake_real_mode.a20_open = true;
    // Any non-zero result means open. The probed word must be restored in both outcomes, since it
    // belongs to low memory in use.
    EXPECT_NE(a20_wrap_probe(32), 0u);
    EXPECT_EQ(far_read32(0, 0x200), 0xC0DE1234u);
}

TEST_F(A20, ControllerWait) {
    struct row {
        const char* name;
        std::vector<uint8_t> statuses;  // the last one repeats
        int32_t want;
        unsigned want_data_reads;
    } rows[] = {
        {"ready", {0x00}, 0, 0},
        {"output bytes dropped first", {0x01, 0x01, 0x00}, 0, 2},
        {"input buffer never empties: 100000 attempts", {0x02}, -1, 0},
        {"no controller: 32 readings of 0xFF", {0xFF}, -1, 31},
    };
    for (const auto& r : rows) {
        fake_setup_reset();
        unsigned status_reads = 0, data_reads = 0;
        fake_machine.port_read_handler = [&](uint16_t port) -> uint8_t {
            if (port == 0x60) return ++data_reads, 0;
            // The index stops at the last status, so a one-element list describes a controller
            // stuck in that state.
            const size_t k = std::min<size_t>(status_reads++, r.statuses.size() - 1);
            return r.statuses[k];
        };
        EXPECT_EQ(kbc_drain_wait(), r.want) << r.name;
        EXPECT_EQ(data_reads, r.want_data_reads) << r.name;
        if (r.statuses.back() == 0x02) EXPECT_EQ(status_reads, 100000u) << r.name;
        if (r.statuses.back() == 0xFF) EXPECT_EQ(status_reads, 32u) << r.name;
    }
}

// ---- the hand-off -------------------------------------------------------------

loader_header handoff_header(uint32_t hook) {
    loader_header h = {};
    h.entry32_address = 0x100000;
    h.loader_hook = hook;
    return h;
}

// The hand-off does not return: the fake jump throws, and the exception carries the entry address
// and block address. The gate is opened beforehand so that the A20 sequence ends at its first
// probe.
fake_handoff run_handoff() {
    fake_real_mode.a20_open = true;
    try {
        protected_mode_handoff();
    } catch (const fake_handoff& h) {
        return h;
    }
    ADD_FAILURE() << "no jump";
    return {};
}

TEST(Handoff, WithoutHookDisablesInterruptsAndNmiThenSwitches) {
    fake_setup_reset();
    setup_block.header_copy = handoff_header(0);
    const fake_handoff h = run_handoff();
    EXPECT_EQ(fake_real_mode.events, (std::vector<std::string>{"cli", "idt", "gdt"}));
    std::vector<std::pair<uint16_t, uint8_t>> want = {{0x70, 0x80}, {0xF0, 0}, {0xF1, 0}, {0xA1, 0xFF}, {0x21, 0xFB}};
    std::vector<std::pair<uint16_t, uint8_t>> seen;
    // Delay writes to port 0x80 are dropped; what is left is compared as a sequence, so the order
    // of the writes is checked as well.
    for (auto w : fake_machine.port_writes)
        if (w.first != 0x80) seen.push_back(w);
    EXPECT_EQ(seen, want);
    EXPECT_EQ(fake_real_mode.idt.limit, 0);
    EXPECT_EQ(fake_real_mode.idt.base, 0u);
    // The limit is the table's last byte offset: five descriptors of 8 bytes give 40 - 1 = 0x27.
    EXPECT_EQ(fake_real_mode.gdt.limit, 0x27);
    // The descriptor table register and the 32-bit entry need linear addresses, so the real-mode
    // segment times 16 is added to each offset.
    const uint32_t segment_base = fake_real_mode.ds * 16u;
    EXPECT_EQ(fake_real_mode.gdt.base, segment_base + uint32_t(reinterpret_cast<uintptr_t>(pm_descriptor_table)));
    EXPECT_EQ(h.entry32_address, 0x100000u);
    EXPECT_EQ(h.block_linear, segment_base + uint32_t(reinterpret_cast<uintptr_t>(&setup_block)));
}

TEST(Handoff, LoaderHookTakesThePlaceOfCliAndNmi) {
    fake_setup_reset();
    setup_block.header_copy = handoff_header(0x12340010);
    run_handoff();
    // The hook runs first, in the position of cli, and the descriptor tables are still loaded
    // after it.
    EXPECT_EQ(fake_real_mode.events, (std::vector<std::string>{"hook", "idt", "gdt"}));
    EXPECT_EQ(fake_real_mode.hook_pointer, 0x12340010u);
    EXPECT_TRUE(fake_port_bytes(0x70).empty());
}

TEST(Handoff, GateThatNeverOpensIsFatal) {
    fake_setup_reset();
    setup_block.header_copy = handoff_header(0);
    gate_machine m;
    m.controller_present = false;
    m.install();
    fake_machine.log_delay_writes = false;
    EXPECT_THROW(protected_mode_handoff(), fake_halt);
    std::string shown;
    // The message is gathered from the AL values passed to the BIOS video interrupt.
    for (const auto& c : fake_real_mode.bios_calls)
        if (c.vector == 0x10) shown += char(c.in.al);
    EXPECT_EQ(shown, "A20 gate not responding, unable to boot...\r\n");
    // Interrupts are disabled before the A20 attempt and the tables are loaded only after it
    // succeeds, so cli is the single event.
    EXPECT_EQ(fake_real_mode.events, std::vector<std::string>{"cli"});  // no descriptor tables loaded
}

TEST(Handoff, DescriptorTable) {
    const uint8_t want[5][8] = {
        {0, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0},
        {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x9B, 0xCF, 0x00},
        {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x93, 0xCF, 0x00},
        {0x67, 0x00, 0x00, 0x10, 0x00, 0x89, 0x00, 0x00},
    };
    // The comparison covers all 40 bytes, the same size that the limit of 0x27 describes.
    EXPECT_EQ(std::memcmp(pm_descriptor_table, want, sizeof want), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pm_descriptor_table) % 8, 0u);
}

}  // namespace
