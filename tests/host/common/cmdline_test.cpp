/*
 * Checks the command-line scanners on host strings whose addresses are passed as plain 64-bit
 * integers. The first tests call option_value_scan and option_flag_scan directly and pin down
 * their return codes and what they write to the buffer. The ScanWindow tests then place text
 * against an inaccessible page to fix where a scan has to stop. The BootOptions tests reach the
 * same kind of lookup through a boot_parameter_block, whose two address halves must be joined
 * first.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "boot_parameter_block.h"
#include "cmdline.h"

namespace {

// The result is a bare number that keeps nothing alive: the string must outlive each scan of it
// and stay unmodified meanwhile.
uint64_t address_of(const std::string& s) { return reinterpret_cast<uintptr_t>(s.c_str()); }

// The last match wins even when it is empty: "earlyprintk=serial earlyprintk=" gives 0, not 6.
// Names match whole and by case, and quotes do not group words, so a="x y" yields just "x with its
// opening quote.
TEST(OptionValueScan, ValueOfLastMatchingWord) {
    struct row {
        const char* cmdline;
        const char* option;
        // The room the scan is told about, terminator included; the real buffer is larger.
        int32_t size;
        // The value's full length even when the copy is cut: "k=abcdef" with size 4 returns 6 but
        // stores "abc". An empty value gives 0, an absent option -1.
        int32_t want;
        const char* buffer;
    } rows[] = {
        {"console=ttyS0 console=uart,io,0x3f8", "console", 64, 13, "uart,io,0x3f8"},
        {"console=uart,io,0x3f8 console=ttyS0", "console", 64, 5, "ttyS0"},
        {"earlyprintk=", "earlyprintk", 32, 0, ""},
        {"earlyprintk= quiet", "earlyprintk", 32, 0, ""},
        {"earlyprintk=serial earlyprintk=", "earlyprintk", 32, 0, ""},
        {"earlyprintk", "earlyprintk", 32, -1, ""},
        {"earlyprintkx=1", "earlyprintk", 32, -1, ""},
        {"xearlyprintk=1", "earlyprintk", 32, -1, ""},
        {"earlyprint=1", "earlyprintk", 32, -1, ""},
        {"EarlyPrintk=1", "earlyprintk", 32, -1, ""},
        {"", "console", 8, -1, ""},
        {"a=1 b=2=3,4 c=5", "b", 16, 5, "2=3,4"},
        {"a=\"x y\"", "a", 16, 2, "\"x"},
        {"quiet\tconsole=tty0\nroot=/dev/sda", "console", 16, 4, "tty0"},
        {"\x01\x1f console=\x7f\x80\xff\x21", "console", 16, 4, "\x7f\x80\xff\x21"},
        {"k=abcdef", "k", 4, 6, "abc"},
        {"k=abcdef", "k", 1, 6, ""},
        {"k=abcdef k=xy", "k", 4, 2, "xy"},
    };
    for (auto& r : rows) {
        std::string cmdline = r.cmdline;
        char buffer[80];
        // With no zero byte left in the buffer, a row expecting "" passes only if the scan itself
        // wrote the terminator, which it must do even when it returns -1.
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(option_value_scan(address_of(cmdline), r.option, buffer, r.size), r.want) << r.cmdline;
        EXPECT_STREQ(buffer, r.buffer) << r.cmdline;
    }
}

// Of the 32 bytes offered, 31 take characters and the last the terminator, so byte 32 is a guard
// that must keep its '#'.
TEST(OptionValueScan, FortyByteValueInThirtyTwoByteBuffer) {
    std::string value(40, 'v');
    std::string cmdline = "earlyprintk=" + value + " quiet";
    char buffer[33];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(option_value_scan(address_of(cmdline), "earlyprintk", buffer, 32), 40);
    EXPECT_EQ(std::string(buffer), value.substr(0, 31));
    EXPECT_EQ(buffer[32], '#');
}

// Size 0 forbids even the terminator, yet the value's length (5) is still returned. Address 0
// leaves the buffer untouched although there is room.
TEST(OptionValueScan, NoCommandLineOrNoRoomLeavesBufferAlone) {
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(option_value_scan(0, "console", buffer, 4), -1);
    std::string cmdline = "console=ttyS0";
    EXPECT_EQ(option_value_scan(address_of(cmdline), "console", buffer, 0), 5);
    EXPECT_EQ(option_value_scan(address_of(cmdline), "nothing", buffer, 0), -1);
    EXPECT_EQ(std::string(buffer, 4), "####");
}

// Positions count from 1, so 0 can mean "not found": in "quiet nokaslr" the word starts at index 6
// and gives 7. A null address gives -1 instead.
TEST(OptionFlagScan, PositionOfFirstExactWord) {
    struct row {
        const char* cmdline;
        int32_t want;
    } rows[] = {
        {"nokaslr", 1},          {"quiet nokaslr", 7},     {"nokaslr=1", 0},      {"nokaslrx", 0},
        {"no nokaslr", 4},       {"xnokaslr nokaslr", 10}, {"nokasl", 0},         {"", 0},
        {"  \tnokaslr\n", 4},    {"nokaslr nokaslr", 1},   {"NOKASLR", 0},        {"a=nokaslr", 0},
        {"nokaslr\x01quiet", 1}, {"nokas nokaslr", 7},
    };
    for (auto& r : rows) {
        std::string cmdline = r.cmdline;
        EXPECT_EQ(option_flag_scan(address_of(cmdline), "nokaslr"), r.want) << r.cmdline;
    }
    EXPECT_EQ(option_flag_scan(0, "nokaslr"), -1);
}

// A 64 KiB window on page-aligned memory followed by an inaccessible page,
// so that a read past the window's end faults.
class ScanWindow : public ::testing::Test {
protected:
    void SetUp() override {
        long page = sysconf(_SC_PAGESIZE);
        mapping_bytes = 0x10000 + size_t(page);
        void* m = mmap(nullptr, mapping_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        base = static_cast<char*>(m);
        ASSERT_EQ(mprotect(base + 0x10000, size_t(page), PROT_NONE), 0);
    }
    void TearDown() override { munmap(base, mapping_bytes); }
    // Fills [from, window end) with fill and puts text at its end.
    void fill_to_end(size_t from, char fill, const std::string& text_at_end) {
        // The fill comes first because the text overwrites its tail; the text must fit between
        // from and the window's end.
        std::memset(base + from, fill, 0x10000 - from);
        std::memcpy(base + 0x10000 - text_at_end.size(), text_at_end.data(), text_at_end.size());
    }
    uint64_t at(size_t offset) const { return reinterpret_cast<uintptr_t>(base + offset); }

    char* base = nullptr;
    size_t mapping_bytes = 0;
};

TEST_F(ScanWindow, ValueCutByWindowEnd) {
    // All three offsets lie in the window's first 16 bytes and share one end, base + 0x10000: the
    // window is measured from the address rounded down to 16.
    struct row {
        size_t offset;
    } rows[] = {{0}, {1}, {15}};
    for (auto& r : rows) {
        fill_to_end(r.offset, 'x', "");
        std::memcpy(base + r.offset, "console=", 8);
        char buffer[8];
        // The value runs from after the 8 bytes of "console=" to the window's end; for offset 15
        // that is 65536 - 15 - 8 = 65513.
        int32_t want = int32_t(0x10000 - r.offset - 8);
        EXPECT_EQ(option_value_scan(at(r.offset), "console", buffer, sizeof buffer), want) << r.offset;
        EXPECT_STREQ(buffer, "xxxxxxx");
    }
}

TEST_F(ScanWindow, FlagMustEndInsideWindow) {
    // Word flush with the window's end: no separator follows inside it.
    fill_to_end(15, ' ', " nokaslr");
    EXPECT_EQ(option_flag_scan(at(15), "nokaslr"), 0);
    // One byte earlier: the window's last byte is the separator after it.
    fill_to_end(15, ' ', " nokaslr ");
    // The 8 is the word's 7 letters plus the trailing space; the word starts 65513 bytes past the
    // scan's start, hence position 65514.
    EXPECT_EQ(option_flag_scan(at(15), "nokaslr"), 0x10000 - 8 - 15 + 1);
}

// The lookups on the protected-mode part's block use the full 64-bit address (host
// addresses lie above 4 GiB, so the low half alone would point elsewhere).
class BootOptions : public ::testing::Test {
protected:
    // A zeroed block holds a null command-line address, which the first two lookups expect to
    // report as -1.
    void SetUp() override { std::memset(&block, 0, sizeof block); }
    void point_at(const std::string& s) {
        uint64_t a = address_of(s);
        block.header_copy.cmdline_address_low = uint32_t(a);
        block.cmdline_address_high = uint32_t(a >> 32);
    }
    boot_parameter_block block;
};

TEST_F(BootOptions, ReadBlockCommandLine) {
    std::string cmdline = "quiet nokaslr console=uart,io,0x2f8";
    char buffer[64];
    EXPECT_EQ(boot_option_value(block, "console", buffer, sizeof buffer), -1);
    EXPECT_EQ(boot_option_flag(block, "nokaslr"), -1);
    point_at(cmdline);
    EXPECT_EQ(boot_option_value(block, "console", buffer, sizeof buffer), 13);
    EXPECT_STREQ(buffer, "uart,io,0x2f8");
    EXPECT_EQ(boot_option_flag(block, "nokaslr"), 7);
    EXPECT_EQ(boot_option_flag(block, "debug"), 0);
}

}  // namespace
