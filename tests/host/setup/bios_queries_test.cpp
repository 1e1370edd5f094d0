// The memory map and memory sizes, and the system configuration table,
// against scripted BIOS answers.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_bios.h"
#include "setup.h"

namespace {

// The ASCII codes of SMAP, S in the top byte: the setup passes it in EDX and must find it in EAX
// afterwards.
constexpr uint32_t smap = 0x534D4150;

// Each field depends on k, so a slot stored out of place fails the comparison: record(7) is
// {0x700000, 0x1007, 3}.
e820_slot record(unsigned k) { return {uint64_t(k) << 20, 0x1000 + k, 1 + k % 5}; }

// An E820 BIOS with n records; `fault` (from 1) names the call that sets the
// carry flag or answers with a wrong signature instead.
struct e820_script {
    unsigned n;
    // Counted from 1, so the default 0 matches no call and means no fault.
    unsigned carry_at = 0, bad_signature_at = 0;
    bool zero_continuation_with_first = false;
};

// The handler keeps references to both arguments, so they must outlive the BIOS calls. `calls`
// counts E820 requests alone, the failing one included.
void e820_bios(const e820_script& s, unsigned& calls) {
    fake_real_mode.bios = [&s, &calls](uint8_t vector, int_reg_frame& r) {
        if (vector != 0x15 || r.eax != 0xE820) return;  // E801 and 88h: untouched, carry stays set
        const unsigned k = calls++;
        if (k + 1 == s.carry_at) return;
        // Filled straight into the setup's buffer, because ES:DI holds too few bits to name a host
        // address; the pointer has a test of its own below.
        e820_read_buffer = record(k);
        r.eflags &= ~carry_flag;
        // Carry is already clear here, so the signature alone gives the bad answer away.
        r.eax = k + 1 == s.bad_signature_at ? 0x12345678 : smap;
        // Zero ends the map. With n = 200 it would come at call 200, so the setup has to stop by
        // itself after 128.
        r.ebx = (s.zero_continuation_with_first || k + 1 == s.n) ? 0 : k + 1;
        r.ecx = 24;  // a byte count the setup does not look at
    };
}

TEST(MemoryMap, E820Answers) {
    struct row {
        const char* name;
        e820_script script;
        unsigned want_count, want_calls;
    } rows[] = {
        {"carry on the first call", {5, 1}, 0, 1},
        {"continuation 0 with the first record", {5, 0, 0, true}, 1, 1},
        {"three records", {3}, 3, 3},
        {"carry on the third call keeps two", {5, 3}, 2, 3},
        {"wrong signature in the third call: no map", {5, 0, 3}, 0, 3},
        {"200 records: 128 stored, 128 calls", {200}, 128, 128},
    };
    for (const auto& r : rows) {
        fake_setup_reset();
        unsigned calls = 0;
        e820_bios(r.script, calls);
        memory_map_probe();
        EXPECT_EQ(setup_block.e820_slot_count, r.want_count) << r.name;
        EXPECT_EQ(calls, r.want_calls) << r.name;
        for (unsigned k = 0; k < r.want_count; ++k) {
            const e820_slot want = record(k);
            EXPECT_EQ(std::memcmp(&setup_block.e820_slots[k], &want, sizeof want), 0) << r.name << k;
        }
    }
}

TEST(MemoryMap, E820CallsCarryTheContinuationValueAndTheBuffer) {
    fake_setup_reset();
    unsigned calls = 0;
    e820_script s{3};
    e820_bios(s, calls);
    memory_map_probe();
    const auto e820 = fake_bios_calls(0x15, 0xE820);
    ASSERT_EQ(e820.size(), 3u);
    for (unsigned k = 0; k < 3; ++k) {
        EXPECT_EQ(e820[k].in.eax, 0xE820u);
        EXPECT_EQ(e820[k].in.ecx, 20u);
        EXPECT_EQ(e820[k].in.edx, smap);
        EXPECT_EQ(e820[k].in.ebx, k);  // 0, then what the BIOS returned
        EXPECT_EQ(e820[k].in.es, fake_real_mode.ds);
        // A host pointer is wider than DI, so its low 16 bits are what can be compared.
        EXPECT_EQ(e820[k].in.di, uint16_t(reinterpret_cast<uintptr_t>(&e820_read_buffer)));
    }
}

TEST(MemoryMap, E801AndFunction88) {
    struct row {
        const char* name;
        bool carry;
        uint16_t ax, bx, cx, dx;
        // AX or CX counts KiB between 1 MiB and 16 MiB, BX or DX counts 64 KiB blocks above that.
        // The first row gives 0x3C00 + 0x100 * 64 = 0x7C00. The upper part is added only when the
        // lower is exactly 0x3C00.
        uint32_t want_kib;
    } rows[] = {
        {"15 MiB and 256 blocks above 16 MiB", false, 0x3C00, 0x0100, 0, 0, 0x7C00},
        {"AX above 0x3C00: nothing", false, 0x3C01, 0x0100, 0, 0, 0},
        {"CX and DX take the place of AX and BX", false, 0, 0, 0x1000, 0, 0x1000},
        {"CX/DX 15 MiB and 2 blocks", false, 0x0001, 0x0001, 0x3C00, 0x0002, 0x3C80},
        {"DX alone non-zero: CX and DX all the same", false, 0x3C00, 0x0001, 0, 0x0005, 0},
        {"a gap below 16 MiB: what lies above it is not counted", false, 0x2000, 0x0100, 0, 0, 0x2000},
        {"carry: nothing", true, 0x3C00, 0x0100, 0, 0, 0},
    };
    for (const auto& r : rows) {
        fake_setup_reset();
        // E820 falls through with carry still set, so these rows run without a map.
        fake_real_mode.bios = [&r](uint8_t vector, int_reg_frame& f) {
            if (vector != 0x15) return;
            if (f.ax == 0xE801) {
                if (!r.carry) f.eflags &= ~carry_flag;
                // Filled in even under carry, so the last row shows that the flag, not the
                // register values, decides.
                f.ax = r.ax, f.bx = r.bx, f.cx = r.cx, f.dx = r.dx;
            } else if (f.ah == 0x88) {
                f.ax = 0xBEEF;  // carry left set: stored all the same
            }
        };
        memory_map_probe();
        EXPECT_EQ(setup_block.above_1m_kib, r.want_kib) << r.name;
        EXPECT_EQ(setup_block.screen.above_1m_kib_short, 0xBEEF) << r.name;
        // Always all three, in this order.
        ASSERT_EQ(fake_real_mode.bios_calls.size(), 3u);
        EXPECT_EQ(fake_real_mode.bios_calls[0].in.eax, 0xE820u);
        EXPECT_EQ(fake_real_mode.bios_calls[1].in.ax, 0xE801);
        EXPECT_EQ(fake_real_mode.bios_calls[2].in.ax, 0x8800);
    }
}

TEST(SystemConfiguration, CopiesTheTablesLengthAtMostSixteenBytes) {
    struct row {
        const char* name;
        bool carry;
        uint16_t length;
        unsigned want_copied;
    } rows[] = {
        {"length 8", false, 8, 8},
        {"length 0x20", false, 0x20, 16},
        {"length 16", false, 16, 16},
        {"carry: nothing", true, 8, 0},
    };
    const uint16_t seg = 0xF000, off = 0xE6F5;
    for (const auto& r : rows) {
        fake_setup_reset();
        fake_real_mode.a20_open = true;
        const uint32_t table = fake_linear(seg, off);
        // No filler byte is zero, so a copied one can be told from a byte left at its reset value.
        for (unsigned i = 0; i < 0x40; ++i) fake_real_mode.memory[table + i] = uint8_t(0x40 + i);
        // The table opens with its own length, low byte first, and the copy includes these two
        // bytes: length 8 gives bytes 0 to 7.
        fake_real_mode.memory[table] = uint8_t(r.length);
        fake_real_mode.memory[table + 1] = uint8_t(r.length >> 8);
        fake_real_mode.bios = [&](uint8_t vector, int_reg_frame& f) {
            if (vector != 0x15 || f.ah != 0xC0) return;
            if (!r.carry) f.eflags &= ~carry_flag;
            f.es = seg;
            f.bx = off;
        };
        sysconf_table_fetch();
        const auto* block = reinterpret_cast<const uint8_t*>(&setup_block);
        // The bytes from 0xb0 on must stay zero; the row with length 0x20 would reach them without
        // the limit of 16.
        for (unsigned i = 0xb0; i < 0x100; ++i) EXPECT_EQ(block[i], 0) << r.name << " past the copy, " << i;
        for (unsigned i = 0; i < 16; ++i)
            EXPECT_EQ(setup_block.sysconf_copy[i], i < r.want_copied ? fake_real_mode.memory[table + i] : 0)
                << r.name << " byte " << i;
    }
}

}  // namespace
