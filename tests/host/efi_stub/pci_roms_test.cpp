// PCI option ROM records against the fake firmware's devices: which
// devices get a record, what it holds, where it is linked, the messages,
// and that every buffer but the records is released once.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fake_devices.h"
#include "fake_firmware.h"
#include "pci_roms.h"

namespace {

std::vector<uint8_t> rom_bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> r(n);
    for (size_t i = 0; i < n; ++i) r[i] = uint8_t(seed + i * 7 + (i >> 8));
    if (n >= 2) r[0] = 0x55, r[1] = 0xaa;
    return r;
}

fake_device& rom_device(size_t rom, uint8_t seed, uint64_t device_number) {
    fake_device& d = fake_device_add();
    d.has_pci = true;
    d.pci.vendor = uint16_t(0x8000 + seed);
    d.pci.devid = uint16_t(0x1000 + seed);
    d.pci.bus = 1;
    d.pci.device = device_number;
    d.pci.function = seed % 8;
    d.pci.segment = 0;
    d.pci.rom = rom_bytes(rom, seed);
    fake_pci_rom_set(d);
    return d;
}

class pci_roms_test : public ::testing::Test {
protected:
    void SetUp() override {
        fake_firmware_reset();
        std::memset(&block, 0, sizeof block);
    }
    void TearDown() override {
        for (uint64_t p : fake_firmware.live_pools) std::free(reinterpret_cast<void*>(p));
        fake_firmware.live_pools.clear();
    }
    // The records after the first `skip` of the list, as the stub made them.
    std::vector<const pci_rom_record*> records(unsigned skip = 0) const {
        std::vector<const pci_rom_record*> out;
        for (uint64_t at = block.header_copy.setup_record_head; at != 0;) {
            auto* r = reinterpret_cast<const pci_rom_record*>(at);
            if (skip) --skip;
            else out.push_back(r);
            at = r->next_record_address;
        }
        return out;
    }
    // The record of device d: its fields and its copy of the ROM.
    static void expect_record_of(const pci_rom_record* r, const fake_device& d) {
        const uint64_t n = d.pci.rom.size();
        EXPECT_EQ(r->record_type, 3u);
        EXPECT_EQ(r->record_payload_bytes, n + 0x30);
        EXPECT_EQ(r->rom_length, n);
        EXPECT_EQ(r->vendor, d.pci.vendor);
        EXPECT_EQ(r->devid, d.pci.devid);
        EXPECT_EQ(r->pci_segment, d.pci.segment);
        EXPECT_EQ(r->pci_bus, d.pci.bus);
        EXPECT_EQ(r->pci_device, d.pci.device);
        EXPECT_EQ(r->pci_function, d.pci.function);
        EXPECT_EQ(std::memcmp(r->rom_image, d.pci.rom.data(), n), 0) << "the ROM's copy";
        EXPECT_EQ(fake_firmware.pool_sizes.end() !=
                      std::find(fake_firmware.pool_sizes.begin(), fake_firmware.pool_sizes.end(), n + 0x40),
                  true)
            << "a record of rom_length + 0x40 bytes";
    }
    // Every pool left is a record of the list; nothing released twice.
    void expect_only_records_left(unsigned skip = 0) const {
        std::set<uint64_t> linked;
        for (const pci_rom_record* r : records(skip)) linked.insert(reinterpret_cast<uintptr_t>(r));
        EXPECT_EQ(fake_firmware.live_pools, linked);
        const std::set<uint64_t> distinct(fake_firmware.freed_pools.begin(), fake_firmware.freed_pools.end());
        EXPECT_EQ(distinct.size(), fake_firmware.freed_pools.size()) << "a buffer released twice";
    }

    boot_parameter_block block;
};

TEST_F(pci_roms_test, WithoutAPciIoHandleNothingHappens) {
    fake_device_add().has_gop = true;
    collect_pci_roms(&block);
    EXPECT_EQ(block.header_copy.setup_record_head, 0u);
    EXPECT_TRUE(fake_firmware.pool_sizes.empty());
    EXPECT_EQ(fake_firmware.output_calls, 0u);
}

// Of three devices only the second has a ROM, which becomes the head of the
// empty list; a ROM of 0x10000 bytes makes a record of 0x10040.
TEST_F(pci_roms_test, ThreeDevicesOneRomOneRecord) {
    fake_device& first = rom_device(0, 1, 2);
    fake_device& second = rom_device(0x10000, 2, 3);
    fake_device& third = rom_device(0x800, 3, 4);
    first.pci.protocol.RomImage = 0;
    first.pci.protocol.RomSize = 0x800;  // a size but no image
    third.pci.protocol.RomSize = 0;      // an image but no size
    collect_pci_roms(&block);
    auto list = records();
    ASSERT_EQ(list.size(), 1u);
    expect_record_of(list[0], second);
    EXPECT_EQ(list[0]->next_record_address, 0u);
    EXPECT_EQ(fake_firmware.output_calls, 0u);
    expect_only_records_left();
}

// The loader's two records stay in front, the head unchanged; the new
// records follow in the firmware's handle order.
TEST_F(pci_roms_test, AfterTheLoadersRecordsInHandleOrder) {
    setup_record loader[2] = {};
    loader[0].next_record_address = reinterpret_cast<uintptr_t>(&loader[1]);
    block.header_copy.setup_record_head = reinterpret_cast<uintptr_t>(&loader[0]);
    fake_device& a = rom_device(0x600, 4, 5);
    fake_device& b = rom_device(0x200, 5, 6);
    collect_pci_roms(&block);
    EXPECT_EQ(block.header_copy.setup_record_head, reinterpret_cast<uintptr_t>(&loader[0]));
    auto list = records(2);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(loader[1].next_record_address, reinterpret_cast<uintptr_t>(list[0]));
    expect_record_of(list[0], a);
    expect_record_of(list[1], b);
    expect_only_records_left(2);
}

// Each device that cannot be recorded is left out, with its message where
// it has one, and the next device still gets its record.
struct skip_case {
    const char* what;
    std::function<void(fake_device&)> spoil;
    std::string console;
};
void PrintTo(const skip_case& c, std::ostream* o) { *o << c.what; }

class pci_roms_skip : public pci_roms_test, public ::testing::WithParamInterface<skip_case> {};

TEST_P(pci_roms_skip, TheDeviceIsLeftOutAndTheNextOneRecorded) {
    fake_device& spoilt = rom_device(0x400, 6, 7);
    fake_device& good = rom_device(0x200, 7, 8);
    GetParam().spoil(spoilt);
    collect_pci_roms(&block);
    EXPECT_EQ(fake_firmware.console_text, GetParam().console);
    auto list = records();
    ASSERT_EQ(list.size(), 1u);
    expect_record_of(list[0], good);
    expect_only_records_left();
}

INSTANTIATE_TEST_SUITE_P(
    pci_roms, pci_roms_skip,
    ::testing::Values(
        skip_case{"vendor_read_fails", [](fake_device& d) { d.pci.vendor_answer = EFI_DEVICE_ERROR; },
                  "Failed to read rom->vendor\r\n"},
        skip_case{"device_read_fails", [](fake_device& d) { d.pci.devid_answer = EFI_DEVICE_ERROR; },
                  "Failed to read rom->devid\r\n"},
        skip_case{"location_fails", [](fake_device& d) { d.pci.location_answer = EFI_UNSUPPORTED; }, ""},
        skip_case{"attributes_fail", [](fake_device& d) { d.pci.attributes_answer = EFI_UNSUPPORTED; }, ""},
        skip_case{"lookup_fails", [](fake_device& d) { d.pci_lookup = EFI_UNSUPPORTED; }, ""},
        skip_case{"null_interface", [](fake_device& d) { d.pci_null_interface = true; }, ""},
        skip_case{"record_refused",
                  [](fake_device&) {
                      fake_firmware.pool_refuses = [](uint64_t size) { return size == 0x400 + 0x40; };
                  },
                  "Failed to alloc mem for rom\r\n"},
        // A length field of 32 bits cannot hold it: no allocation is asked for.
        skip_case{"size_that_wraps_the_length",
                  [](fake_device& d) {
                      d.pci.protocol.RomSize = 0xffffffffull - 0x2f;
                      fake_firmware.pool_refuses = [](uint64_t size) {
                          EXPECT_LT(size, 0x100000000ull) << "a record for a ROM that cannot be described";
                          return false;
                      };
                  },
                  ""}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(pci_roms_test, TheLargestRomTheLengthFieldHoldsIsAskedFor) {
    fake_device& d = rom_device(0x100, 8, 9);
    d.pci.protocol.RomSize = 0xffffffffull - 0x30;
    fake_firmware.pool_refuses = [](uint64_t size) { return size > 0x1000; };  // asked for, then refused
    collect_pci_roms(&block);
    EXPECT_EQ(fake_firmware.console_text, "Failed to alloc mem for rom\r\n");
}

TEST_F(pci_roms_test, NoHandleBufferNoRecord) {
    rom_device(0x200, 9, 10);
    fake_firmware.pool_refuses = [](uint64_t size) { return size == 8; };
    collect_pci_roms(&block);
    EXPECT_EQ(fake_firmware.console_text, "Failed to alloc mem for pci_handle\r\n");
    EXPECT_EQ(block.header_copy.setup_record_head, 0u);
    EXPECT_TRUE(fake_firmware.live_pools.empty());
}

TEST_F(pci_roms_test, AFailedListReleasesItsBuffer) {
    rom_device(0x200, 10, 11);
    fake_devices.locate[int(fake_protocol::pci)].list_answer = EFI_DEVICE_ERROR;
    collect_pci_roms(&block);
    EXPECT_EQ(block.header_copy.setup_record_head, 0u);
    EXPECT_EQ(fake_firmware.output_calls, 0u);
    EXPECT_TRUE(fake_firmware.live_pools.empty());
    EXPECT_EQ(fake_firmware.freed_pools.size(), 1u);
}

// A loader's list that loops: nothing is appended (the walk to its end
// gives up), the handle buffer is still released.
TEST_F(pci_roms_test, AListThatDoesNotEndGetsNoRecord) {
    setup_record loop[2] = {};
    loop[0].next_record_address = reinterpret_cast<uintptr_t>(&loop[1]);
    loop[1].next_record_address = reinterpret_cast<uintptr_t>(&loop[0]);
    block.header_copy.setup_record_head = reinterpret_cast<uintptr_t>(&loop[0]);
    rom_device(0x200, 11, 12);
    collect_pci_roms(&block);
    EXPECT_EQ(loop[1].next_record_address, reinterpret_cast<uintptr_t>(&loop[0]));
    EXPECT_TRUE(fake_firmware.live_pools.empty());
}

// Devices without a ROM: the loader's list is never read, so that a
// damaged head (here an address no process maps) reaches the decompressor,
// whose exception report names it, instead of faulting in the stub.
TEST_F(pci_roms_test, WithoutARomTheListIsNotRead) {
    block.header_copy.setup_record_head = 0x10;
    rom_device(0, 1, 2);
    rom_device(0, 2, 3);
    collect_pci_roms(&block);
    EXPECT_EQ(block.header_copy.setup_record_head, 0x10u);
    EXPECT_TRUE(fake_firmware.live_pools.empty());
}

}  // namespace
