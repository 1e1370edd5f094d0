// The check of the memory the image is about to write: one usable slot of
// the block's map, and nothing the boot still needs inside, each failure
// halting with its own message; the check's own set-up in a loaded part
// whose zero area nobody has cleared; and the 32-bit road's identity map
// as the protected-mode part builds it again in the copy.
#include "decompressor_fixture.h"
#include "exceptions.h"
#include "identity_tables.h"
#include "memory_check.h"

namespace {

constexpr uint64_t MiB = 0x100000;

class memory_check : public decompressor_test {
protected:
    void SetUp() override {
        decompressor_test::SetUp();
        serial_ready();
        boot_block_ref = &block;  // no screen: rows and columns are 0
    }
    // "" when the check passes, else the serial text of its halt.
    std::string check(uint64_t start, uint64_t end) {
        try {
            kernel_memory_check(&block, start, end);
            return "";
        } catch (const fake_halt&) {
            return serial_text();
        }
    }
    void slot(uint64_t base, uint64_t length, uint32_t type = AddressRangeMemory) {
        block.e820_slots[block.e820_slot_count++] = {base, length, type};
    }
};

TEST_F(memory_check, TheRangeMustLieInOneUsableSlotWhenTheMapHasSlots) {
    const uint64_t s = 16 * MiB, e = s + 0x76000;
    struct row {
        const char* name;
        std::vector<e820_slot> slots;
        bool passes;
    } rows[] = {
        {"no slots: the loader's word", {}, true},
        {"one slot, exactly", {{s, e - s, 1}}, true},
        {"one slot around it, past 4 GiB", {{MiB, 0x200000000ull, 1}}, true},
        {"ends a byte short", {{s, e - s - 1, 1}}, false},
        {"starts a byte late", {{s + 1, e - s, 1}}, false},
        {"reserved, not usable", {{MiB, 64 * MiB, 2}}, false},
        {"ACPI NVS over it, usable below and above", {{MiB, s - MiB, 1}, {s, MiB, 4}, {s + MiB, 64 * MiB, 1}}, false},
        {"two adjacent usable slots share it", {{MiB, s + 0x1000 - MiB, 1}, {s + 0x1000, 64 * MiB, 1}}, false},
        {"the covering slot after others", {{0, 0x9f000, 1}, {MiB, MiB, 1}, {MiB, 128 * MiB, 1}}, true},
    };
    for (const row& r : rows) {
        SetUp();
        for (const e820_slot& x : r.slots) slot(x.range_base, x.range_length, x.range_type);
        const std::string got = check(s, e);
        if (r.passes)
            EXPECT_EQ(got, "") << r.name;
        else
            EXPECT_EQ(got, halted_with("Memory the kernel needs is not usable RAM")) << r.name;
    }
}

TEST_F(memory_check, EachThingInTheWayIsNamedAndABorderingOneIsNot) {
    // What the boot still needs, at host addresses of its own.
    alignas(8) static uint8_t cmdline[16] = "nokaslr";  // 8 bytes with its zero
    alignas(8) static uint8_t record_bytes[16 + 24];
    auto* record = reinterpret_cast<setup_record*>(record_bytes);
    const uint64_t c = reinterpret_cast<uint64_t>(cmdline), r = reinterpret_cast<uint64_t>(record_bytes);
    const uint64_t b = reinterpret_cast<uint64_t>(&block), i = 0x7000000, n = 0x180000;
    const std::string initrd = "Initial RAM disk lies in the memory the kernel needs";
    const std::string line = "Command line lies in the memory the kernel needs";
    const std::string blk = "Boot parameter block lies in the memory the kernel needs";
    const std::string rec = "Setup record lies in the memory the kernel needs";
    struct row {
        const char* name;
        uint64_t start, end;
        std::string message;  // "" : passes
    } rows[] = {
        {"initrd ends where the range starts", i + n, i + n + MiB, ""},
        {"initrd's last byte", i + n - 1, i + n + MiB, initrd},
        {"initrd's first byte", i - MiB, i + 1, initrd},
        {"initrd starts where the range ends", i - MiB, i, ""},
        // Host objects lie close together: one byte at a time beside them.
        {"command line's first byte", c - 1, c + 1, line},
        {"command line's zero byte", c + 7, c + 8, line},
        {"past the command line's zero byte", c + 8, c + 9, ""},
        {"block's last byte", b + 4095, b + 4096, blk},
        {"past the block", b + 4096, b + 4097, ""},
        {"record's header", r, r + 1, rec},
        {"record's last payload byte", r + 39, r + 40, rec},
        {"past the record", r + 40, r + 41, ""},
    };
    for (const row& x : rows) {
        SetUp();
        block.header_copy.initrd_address_low = uint32_t(i);
        block.header_copy.initrd_size_low = uint32_t(n);
        block.header_copy.cmdline_address_low = uint32_t(c);
        block.cmdline_address_high = uint32_t(c >> 32);
        record->next_record_address = 0;
        record->record_payload_bytes = 24;
        block.header_copy.setup_record_head = r;
        const std::string got = check(x.start, x.end);
        EXPECT_EQ(got, x.message.empty() ? "" : halted_with(x.message)) << x.name;
    }
    // An initrd of no bytes is nothing in the way.
    SetUp();
    block.header_copy.initrd_address_low = uint32_t(i);
    EXPECT_EQ(check(i - MiB, i + MiB), "");
}

// In the loaded part the zero area holds whatever was there: the check
// names its own serial port, reports an exception once, and loads its
// table before it looks at anything. The command line names its port with
// console=, which is read only while no port is set: a port left over
// would silence it.
TEST_F(memory_check, TheCheckBeforeTheCopySetsUpItsConsoleAndTableFirst) {
    alignas(8) static uint8_t cmdline[] = "console=uart,io,0x3f8,115200";
    block.header_copy.cmdline_address_low = uint32_t(reinterpret_cast<uint64_t>(cmdline));
    block.cmdline_address_high = uint32_t(reinterpret_cast<uint64_t>(cmdline) >> 32);
    block.header_copy.initrd_address_low = uint32_t(16 * MiB + 0x75000);
    block.header_copy.initrd_size_low = 0x1000;
    serial_base_port = 0x2f8;  // left over: the command line names COM1
    exception_reported = true;
    boot_block_ref = nullptr;
    EXPECT_THROW(image_memory_check(&block, 16 * MiB, 16 * MiB + 0x76000), fake_halt);
    EXPECT_EQ(serial_base_port, 0x3f8u);
    EXPECT_FALSE(exception_reported);
    EXPECT_EQ(boot_block_ref, &block);
    EXPECT_EQ(fake_machine.interrupt_table_base, reinterpret_cast<uint64_t>(exception_table));
    const std::string halt = halted_with("Initial RAM disk lies in the memory the kernel needs");
    const std::string text = serial_text();  // after the UART's own set-up bytes
    EXPECT_EQ(text.substr(text.size() < halt.size() ? 0 : text.size() - halt.size()), halt);
    EXPECT_TRUE(fake_port_bytes(0x2f8).empty());
}

// A loader that copied the image's first sector into the block left bytes
// of it in the high halves of the addresses: the check reads the block
// after its clean-up, as decompress_kernel does.
TEST_F(memory_check, TheCheckBeforeTheCopyCleansTheBlockUpFirst) {
    block.loader_sentinel = 0xff;
    block.header_copy.initrd_address_low = uint32_t(16 * MiB + 0x75000);
    block.header_copy.initrd_size_low = 0x1000;
    block.initrd_address_high = 1;  // from the sector: the initrd lies in the way once it is cleared
    EXPECT_THROW(image_memory_check(&block, 16 * MiB, 16 * MiB + 0x76000), fake_halt);
    EXPECT_EQ(block.initrd_address_high, 0u);
}

TEST(IdentityTables, TheCopysTablesMapTheFirstFourGibInLargePages) {
    std::vector<uint64_t> memory(identity_table_pages * 512 + 512, 0xa5a5a5a5a5a5a5a5ull);
    const uint64_t raw = reinterpret_cast<uint64_t>(memory.data());
    auto* tables = reinterpret_cast<uint64_t*>((raw + 0xfff) & ~uint64_t(0xfff));
    identity_tables_build(tables);
    const uint64_t base = reinterpret_cast<uint64_t>(tables);
    for (unsigned i = 0; i < identity_table_pages * 512; ++i) {
        uint64_t want = 0;
        if (i == 0) want = base + 0x1000 + 7;
        if (i >= 512 && i < 516) want = base + 0x2000 + (i - 512) * 0x1000 + 7;
        if (i >= 1024) want = uint64_t(i - 1024) * 0x200000 + 0x183;
        ASSERT_EQ(tables[i], want) << "page " << i / 512 << " entry " << i % 512;
    }
}

}  // namespace
