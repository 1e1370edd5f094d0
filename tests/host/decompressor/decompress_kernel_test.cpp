/*
 * Runs decompress_kernel from end to end: early console, address checks, unpacking, placing the
 * ELF segments and relocating. Failing runs get a payload that is not gzip, and run_to_halt yields
 * their serial text up to the halt; good runs get the image built by small_kernel and are judged
 * by the returned address, the placed bytes and the texts. A run changes the boot block and global
 * state, so the tables call SetUp again for each row.
 */
#include "decompressor_fixture.h"

namespace {

constexpr uint64_t L = 0x1000000;  // link address

class decompress : public decompressor_test {
protected:
    void SetUp() override {
        decompressor_test::SetUp();
        serial_ready();
    }
    // Runs decompress_kernel with a payload that is no gzip member at all.
    std::string run_to_halt(uint64_t output) {
        // Four zero bytes lack the gzip signature, so a run that passes the address checks still
        // halts, with "Not a gzip file".
        static const uint8_t no_member[4] = {};
        return expect_halt([&] { decompress_kernel(&block, heap.data(), no_member, 4, output, 0x1000, 0x2000); });
    }
    void text_screen(uint8_t mode, uint8_t columns, uint8_t rows) {
        block.screen.video_mode_number = mode;
        block.screen.text_columns = columns;
        block.screen.text_rows = rows;
    }
    std::string screen_text(size_t offset, size_t n) const {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += char(fake_machine.text_memory[offset + 2 * i]);
        return s;
    }
};

const std::string early_line = "early console in decompress_kernel\r\n";
const std::string no_kaslr = "KASLR disabled by cmdline...\r\n";

TEST_F(decompress, LoaderSentinelCleansFiveRangesOfTheBlock) {
    for (uint8_t sentinel : {0x00, 0xff}) {
        SetUp();
        auto* b = reinterpret_cast<uint8_t*>(&block);
        // No byte of this pattern is zero, so a cleared byte stands out from one that was left
        // alone.
        for (size_t i = 0; i < sizeof block; ++i) b[i] = uint8_t(0xa0 | (i & 0xf));
        // Without a screen the console does not write a cursor position back, which would upset
        // the comparison of the whole block below.
        std::memset(b, 0, 0x40);  // no screen
        block.header_copy.cmdline_address_low = 0;  // no command line
        block.cmdline_address_high = 0;
        block.loader_sentinel = sentinel;
        std::vector<uint8_t> before(b, b + sizeof block);
        run_to_halt(0x1100000);

        EXPECT_EQ(block.header_copy.loader_flags, before[0x211] & ~layout_randomized_flag);
        // Byte 0x211 holds the loader flags and lies outside the five ranges; its randomised bit
        // is cleared for either sentinel.
        before[0x211] &= uint8_t(~layout_randomized_flag);
        // A sentinel of 0 leaves the ranges as they were, 0xff has them zeroed. The upper bounds
        // are exclusive.
        if (sentinel)
            for (auto [from, to] : {std::pair{0x0c0, 0x1c0}, {0x1eb, 0x1f1}, {0x268, 0x290}, {0xcd0, 0xd00}, {0xeec, 0x1000}})
                std::fill(before.begin() + from, before.begin() + to, 0);
        EXPECT_EQ(std::vector<uint8_t>(b, b + sizeof block), before) << int(sentinel);
    }
}

TEST_F(decompress, ScreenFollowsTheVideoMode) {
    struct row {
        uint8_t mode, columns, rows;
        size_t text_offset;  // in the fake's memory from 0xB0000; 0 = no screen
        uint16_t crtc;
    } rows[] = {
        {7, 80, 25, 0x0000, 0x3b4},
        {3, 80, 25, 0x8000, 0x3d4},
        {0, 80, 25, 0x8000, 0x3d4},  // mode 0 alone does not switch the screen off
        {0, 0, 0, 0, 0},             // the EFI roads
    };
    for (auto& r : rows) {
        SetUp();
        text_screen(r.mode, r.columns, r.rows);
        block.screen.cursor_row = 3;
        std::string serial = run_to_halt(0x1100000);
        EXPECT_EQ(serial.substr(0, early_line.size()), early_line) << int(r.mode);
        if (r.crtc) {
            EXPECT_EQ(screen_text(r.text_offset + 2 * 3 * 80, 5), "early") << int(r.mode);
            // Each text ends with one cursor update, which selects two CRTC registers, hence ten
            // bytes on the index port.
            EXPECT_EQ(fake_port_bytes(r.crtc).size(), 2 * 5u) << "five texts reached the screen";
            EXPECT_NE(block.screen.cursor_row, 3);
        } else {
            EXPECT_TRUE(std::all_of(fake_machine.text_memory.begin(), fake_machine.text_memory.end(),
                                    [](uint8_t c) { return c == 0; }));
            EXPECT_EQ(block.screen.cursor_row, 3);
            EXPECT_EQ(block.screen.cursor_column, 0);
        }
    }
}

TEST_F(decompress, OutputAddressChecks) {
    // Addresses must be multiples of 2 MiB and below 2^46: 0x1100000 is 17 MiB and fails,
    // 0x3fffffe00000 is the last 2 MiB step below the limit and passes. Both checks come before
    // the Decompressing line, which is missing from the rows that fail them.
    struct row {
        uint64_t output;
        std::string after_banner;  // what follows the first two lines
    } rows[] = {
        {0x1100000, halted_with("Destination address inappropriately aligned")},
        {0x1000001, halted_with("Destination address inappropriately aligned")},
        {1ull << 46, halted_with("Destination address too large")},
        {0x1000000, "\r\nDecompressing Orvik... " + halted_with("Not a gzip file")},
        {0x3fffffe00000, "\r\nDecompressing Orvik... " + halted_with("Not a gzip file")},
    };
    for (auto& r : rows) {
        SetUp();
        EXPECT_EQ(run_to_halt(r.output), early_line + no_kaslr + r.after_banner) << std::hex << r.output;
    }
}

// A small kernel: two load segments around a note, then the relocation table
// (one field in each list, inside the first segment).
struct small_kernel {
    static constexpr size_t elf_bytes = 0x4000;
    static constexpr uint64_t run_extent = 0x8000;
    small_kernel() {
        // Each entry is type, file offset, address, file size and memory size. The second load
        // segment has 0x800 bytes in the file for 0x2000 in memory.
        unpacked = small_elf(elf_bytes, {
                                            {1, 0x1000, L, 0x1000, 0x1000},
                                            {4, 0x2000, L + 0x3000, 0x100, 0x100},
                                            {1, 0x3000, L + 0x1000, 0x800, 0x2000},
                                        });
        put64(unpacked, 0x1000 + 0x10, 0xffffffff81000400ull);
        put32(unpacked, 0x1000 + 0x20, 0x01000000);
        put32(unpacked, 0x1000 + 0x30, 0x81000800);
        // Appended behind the ELF bytes: three lists, each led by a 0. They name the fields by the
        // low half of their link addresses, so 0x81000010 is offset 0x10 of the first segment. The
        // member is packed afterwards so that it includes them.
        for (uint32_t w : {0u, 0x81000010u, 0u, 0x81000020u, 0u, 0x81000030u}) {
            unpacked.resize(unpacked.size() + 4);
            put32(unpacked, unpacked.size() - 4, w);
        }
        member = gzip_member(unpacked);
    }
    void expect_placed(const uint8_t* out, uint64_t delta) const {
        // With delta 0x1f000000 the 32-bit field 0x81000800 becomes 0xa0000800, while the inverse
        // one goes down and wraps from 0x01000000 to 0xe2000000.
        EXPECT_EQ(get64(out + 0x10), 0xffffffff81000400ull + delta);
        EXPECT_EQ(get32(out + 0x20), uint32_t(0x01000000 - delta));
        EXPECT_EQ(get32(out + 0x30), uint32_t(0x81000800 + delta));
        for (size_t i = 0; i < 0x1000; ++i)
            if (i < 0x10 || i >= 0x38) ASSERT_EQ(out[i], unpacked[0x1000 + i]) << i;
        EXPECT_TRUE(std::equal(out + 0x1000, out + 0x1800, unpacked.begin() + 0x3000));
    }
    std::vector<uint8_t> unpacked, member;
};

TEST_F(decompress, UnpacksPlacesAndReturnsTheOutputAddress) {
    fixed_mapping out(0x2000000000, 0x20000);
    ASSERT_NE(out.base, nullptr);
    small_kernel k;
    text_screen(3, 80, 25);
    // Set beforehand to show that the run clears it when randomisation is off.
    block.header_copy.loader_flags = layout_randomized_flag;
    uint64_t at = reinterpret_cast<uint64_t>(out.base);
    EXPECT_EQ(decompress_kernel(&block, heap.data(), k.member.data(), k.member.size(), at, k.unpacked.size(),
                                k.run_extent),
              at);
    // The output is far from L, yet the fields keep their values: without a randomised address no
    // relocation is done, wherever the output lies.
    k.expect_placed(out.base, 0);
    EXPECT_EQ(serial_text(), early_line + no_kaslr +
                                 "\r\nDecompressing Orvik... Parsing ELF... done.\r\nBooting the kernel.\r\n");
    EXPECT_EQ(screen_text(0x8000 + 2 * 3 * 80, 24), "Decompressing Orvik... P");
    EXPECT_EQ(block.header_copy.loader_flags, 0);
    EXPECT_EQ(heap_live_count, 0);
}

TEST_F(decompress, RandomisedAddressGetsTheKernelRelocated) {
    const uint64_t received = 0x10000000, chosen = 0x20000000;
    fixed_mapping out(chosen, 0x20000);
    if (!out.base) GTEST_SKIP() << "0x20000000 is taken on this host";
    small_kernel k;
    // A command line must be present here, since the runs with a command line address of 0 report
    // KASLR as disabled.
    static char cmdline[] = "quiet";
    uint64_t c = reinterpret_cast<uint64_t>(cmdline);
    block.header_copy.cmdline_address_low = uint32_t(c);
    block.cmdline_address_high = uint32_t(c >> 32);
    block.e820_slot_count = 1;
    // These 2 MiB of memory hold exactly one start aligned to 2 MiB, so the random choice can only
    // be 0x20000000.
    block.e820_slots[0] = {chosen, 0x200000, AddressRangeMemory};

    EXPECT_EQ(decompress_kernel(&block, heap.data(), k.member.data(), k.member.size(), received, k.unpacked.size(),
                                k.run_extent),
              chosen);
    k.expect_placed(out.base, chosen - L);
    std::string serial = serial_text();
    const std::string tail = "Parsing ELF... Performing relocations... done.\r\nBooting the kernel.\r\n";
    ASSERT_GE(serial.size(), tail.size());
    EXPECT_EQ(serial.substr(serial.size() - tail.size()), tail);
    EXPECT_EQ(block.header_copy.loader_flags & layout_randomized_flag, layout_randomized_flag);
}

}  // namespace
