/*
 * Checks UART setup and the choice of the early console by recording the port writes that a
 * simulated machine receives. setup_writes gives the expected sequence for one setup, and
 * use_cmdline plants a command line in the boot block for early_console_setup to read. The chosen
 * port stays in the global serial_base_port, where 0 means no console, so the fixture clears it
 * before and after each test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "boot_parameter_block.h"
#include "fake_platform.h"
#include "serial.h"

namespace {

using port_log = std::vector<std::pair<uint16_t, uint8_t>>;

// The register writes of uart_setup for a port, a divisor and the LCR value
// the UART reads back.
port_log setup_writes(uint16_t p, uint32_t divisor, uint8_t lcr_read) {
    // Bit 7 of line control turns the first two registers into the divisor latch. It must be set
    // before the two divisor bytes and cleared after them, or they would land in the data and
    // interrupt registers. Divisor 384 goes out as 0x80, then 0x01.
    return {{uint16_t(p + 3), 0x03}, {uint16_t(p + 1), 0x00},
            {uint16_t(p + 2), 0x00}, {uint16_t(p + 4), 0x03},
            {uint16_t(p + 3), uint8_t(lcr_read | 0x80)}, {p, uint8_t(divisor)},
            {uint16_t(p + 1), uint8_t(divisor >> 8)}, {uint16_t(p + 3), uint8_t(lcr_read & 0x7f)}};
}

class Serial : public ::testing::Test {
protected:
    void SetUp() override {
        fake_machine_reset();
        serial_base_port = 0;
        std::memset(&block, 0, sizeof block);
    }
    void TearDown() override { serial_base_port = 0; }
    // The block holds the address of the member string's text, split into 32-bit halves, so
    // cmdline must stay unchanged until the code under test has run.
    void use_cmdline(const std::string& text) {
        cmdline = text;
        uint64_t a = reinterpret_cast<uintptr_t>(cmdline.c_str());
        block.header_copy.cmdline_address_low = uint32_t(a);
        block.cmdline_address_high = uint32_t(a >> 32);
    }
    // A UART whose line control and divisor latch read as given.
    void uart_reads(uint16_t port, uint8_t lcr, uint8_t dll, uint8_t dlm) {
        fake_machine.port_values[uint16_t(port + 3)] = lcr;
        fake_machine.port_values[port] = dll;
        fake_machine.port_values[uint16_t(port + 1)] = dlm;
    }
    boot_parameter_block block;
    std::string cmdline;
};

TEST_F(Serial, UartSetupOrderAndDivisor) {
    // The divisor is 115200 / baud rounded down: 7 baud gives 16457, or 0x4049, which fills both
    // latch bytes. Line control that reads 0x83 already has bit 7 set and still ends as 0x03.
    struct row {
        int32_t baud;
        uint32_t divisor;
        uint8_t lcr_read;
    } rows[] = {
        {115200, 1, 0x03}, {57600, 2, 0x03}, {38400, 3, 0x1b}, {9600, 12, 0x83}, {300, 384, 0x00}, {7, 16457, 0x03},
    };
    for (auto& r : rows) {
        fake_machine_reset();
        serial_base_port = 0;
        fake_machine.port_values[0x2fb] = r.lcr_read;
        uart_setup(0x2f8, r.baud);
        EXPECT_EQ(fake_machine.port_writes, setup_writes(0x2f8, r.divisor, r.lcr_read)) << r.baud;
        EXPECT_EQ(serial_base_port, 0x2f8u);
    }
}

TEST_F(Serial, PortAbove16BitsIsStoredWholeAndUsedAsIoAddress) {
    // I/O addresses have 16 bits: 0x103f8 is written to as 0x03f8, while serial_base_port keeps
    // the upper part.
    uart_setup(0x103f8, 9600);
    EXPECT_EQ(fake_machine.port_writes, setup_writes(0x03f8, 12, 0));
    EXPECT_EQ(serial_base_port, 0x103f8u);
}

TEST_F(Serial, BaudReadbackRestoresLineControl) {
    // Latch bytes 0x80 and 0x01 make divisor 384, hence 300 baud. A latch of 0 cannot be divided
    // by and reads as 9600.
    struct row {
        uint8_t dll, dlm;
        uint32_t want;
    } rows[] = {{12, 0, 9600}, {1, 0, 115200}, {0x80, 0x01, 300}, {7, 0, 16457}, {0, 0, 9600}};
    for (auto& r : rows) {
        fake_machine_reset();
        uart_reads(0x3f8, 0x1b, r.dll, r.dlm);
        EXPECT_EQ(uart_baud_readback(0x3f8), r.want) << int(r.dll) << "/" << int(r.dlm);
        EXPECT_EQ(fake_machine.port_writes, (port_log{{0x3fb, 0x9b}, {0x3fb, 0x1b}}));
    }
}

// The port and speed that the command line leads to; port 0: no UART
// register is touched at all.
TEST_F(Serial, EarlyConsoleFromCommandLine) {
    // A port that parses to 0 falls back to 0x3f8 and the speed after it is not used, so 0x0,57600
    // yields divisor 12. Of repeated options the last one counts. console= takes effect when
    // earlyprintk= has selected no port. 01370 is octal for 0x2f8, 1016 decimal for 0x3f8.
    struct row {
        const char* cmdline;
        uint32_t port;
        uint32_t divisor;
    } rows[] = {
        {"earlyprintk=serial", 0x3f8, 12},
        {"earlyprintk=serial,0x2f8", 0x2f8, 12},
        {"earlyprintk=serial,0x2f8,115200", 0x2f8, 1},
        {"earlyprintk=serial,ttyS1,115200", 0x2f8, 1},
        {"earlyprintk=serial,ttyS0,57600", 0x3f8, 2},
        {"earlyprintk=serial,115200", 0x3f8, 1},
        {"earlyprintk=serial,0x0,57600", 0x3f8, 12},
        {"earlyprintk=serial,0xg,57600", 0x3f8, 12},
        {"earlyprintk=ttyS1,38400", 0x2f8, 3},
        {"earlyprintk=ttyS0", 0x3f8, 12},
        {"earlyprintk=ttyS2", 0x3f8, 12},
        {"earlyprintk=ttyS", 0x3f8, 12},
        {"earlyprintk=serial,ttyS1,115200n8", 0x2f8, 1},
        {"earlyprintk=serial,ttyS1,0", 0x2f8, 12},
        {"earlyprintk=serial,ttyS1,x", 0x2f8, 12},
        // The speed is the number's low 32 bits; 2^32 must not become 0.
        {"earlyprintk=serial,4294967296", 0x3f8, 12},
        {"earlyprintk=vga", 0, 0},
        {"earlyprintk=0x3f8", 0, 0},
        {"earlyprintk=serial,ttyS0 earlyprintk=ttyS1", 0x2f8, 12},
        {"earlyprintk=ttyS1 earlyprintk=vga", 0, 0},
        {"console=uart8250,io,0x2f8,115200n8", 0x2f8, 1},
        {"console=uart,io,1016,38400", 0x3f8, 3},
        {"console=uart,io,0x3f8,0", 0x3f8, 12},
        {"console=uart,io,0x2f8,", 0x2f8, 12},
        {"console=uart,io,01370,57600", 0x2f8, 2},
        {"console=ttyS0,115200", 0, 0},
        {"console=uart,io,0", 0, 0},
        {"console=uart,io,x", 0, 0},
        {"console=uart8250,mmio,0x3f8", 0, 0},
        {"earlyprintk=serial,ttyS1 console=uart,io,0x3f8,115200", 0x2f8, 12},
        {"earlyprintk= console=uart,io,0x2f8,38400", 0x2f8, 3},
        {"earlyprintk=vga console=uart,io,0x2f8,38400", 0x2f8, 3},
        {"console=uart,io,0x3f8,9600 console=uart,io,0x2f8,38400", 0x2f8, 3},
        {"quiet", 0, 0},
    };
    for (auto& r : rows) {
        fake_machine_reset();
        serial_base_port = 0;
        use_cmdline(r.cmdline);
        early_console_setup(block);
        EXPECT_EQ(serial_base_port, r.port) << r.cmdline;
        if (r.port == 0) {
            EXPECT_TRUE(fake_machine.port_writes.empty()) << r.cmdline;
            EXPECT_EQ(fake_machine.port_reads, 0u) << r.cmdline;
        } else {
            EXPECT_EQ(fake_machine.port_writes, setup_writes(uint16_t(r.port), r.divisor, 0)) << r.cmdline;
        }
    }
}

TEST_F(Serial, ConsoleWithoutSpeedKeepsTheLatchedOne) {
    struct row {
        uint8_t dll, dlm;
        uint32_t divisor;
    } rows[] = {{12, 0, 12}, {1, 0, 1}, {0x80, 0x01, 384}, {0, 0, 12}};
    for (auto& r : rows) {
        fake_machine_reset();
        serial_base_port = 0;
        uart_reads(0x3f8, 0x03, r.dll, r.dlm);
        use_cmdline("console=uart,io,0x3f8");
        early_console_setup(block);
        // The latched speed is read first, which opens and closes the latch once, and the regular
        // setup then uses it. Divisor 384 becomes 300 baud and then 384 again; 0 becomes 9600 baud
        // and then 12.
        port_log want{{0x3fb, 0x83}, {0x3fb, 0x03}};
        for (auto& w : setup_writes(0x3f8, r.divisor, 0x03)) want.push_back(w);
        EXPECT_EQ(fake_machine.port_writes, want) << int(r.dll) << "/" << int(r.dlm);
        EXPECT_EQ(serial_base_port, 0x3f8u);
    }
}

TEST_F(Serial, NoCommandLineLeavesConsoleOff) {
    // SetUp zeroed the block, so the command line address is 0.
    early_console_setup(block);
    EXPECT_EQ(serial_base_port, 0u);
    EXPECT_TRUE(fake_machine.port_writes.empty());
}

TEST_F(Serial, LongValuesAreSeenThroughTheirBuffers) {
    // "earlyprintk" is read through 32 bytes, "console" through 64: the speed
    // beyond the 31st byte is cut to "11", beyond the 63rd to "38".
    struct row {
        std::string cmdline;
        uint32_t port, divisor;
    } rows[] = {
        {"earlyprintk=serial,0x" + std::string(16, '0') + "2f8,115200", 0x2f8, 115200 / 11},
        {"console=uart,io,0x" + std::string(47, '0') + "2f8,38400", 0x2f8, 115200 / 38},
    };
    // In the first row "serial,0x", 16 zeros and "2f8," take 29 characters, which leaves two of
    // the 31 for the speed: 115200 / 11 is 10472. In the second, 10 + 47 + 4 makes 61 of 63, and
    // 115200 / 38 is 3031.
    for (auto& r : rows) {
        fake_machine_reset();
        serial_base_port = 0;
        use_cmdline(r.cmdline);
        early_console_setup(block);
        EXPECT_EQ(fake_machine.port_writes, setup_writes(uint16_t(r.port), r.divisor, 0)) << r.cmdline;
    }
}

}  // namespace
