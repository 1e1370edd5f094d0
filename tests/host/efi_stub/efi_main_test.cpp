// efi_main and its exit_boot against the fake firmware, and the firmware
// console output the stub's messages go through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "efi_main.h"
#include "exit_boot.h"
#include "fake_devices.h"
#include "fake_platform.h"
#include "fake_firmware.h"
#include "fw_memory.h"
#include "pci_roms.h"

namespace {

// --- fw_print ------------------------------------------------------------------

TEST(fw_print, OneCallPerCharacterAndACarriageReturnBeforeEachLineFeed) {
    // The bar closes one firmware call, so "ok" must give o|k| and not ok|, and the empty text
    // must give no call at all. A line feed costs two calls, the carriage return first.
    struct {
        const char* text;
        std::u16string calls;
    } cases[] = {{"A\nB", u"A|\r|\n|B|"}, {"", u""}, {"\n", u"\r|\n|"}, {"ok", u"o|k|"}};
    for (auto& c : cases) {
        fake_firmware_reset();
        fw_print(c.text);
        EXPECT_EQ(fake_firmware.console_calls, c.calls) << "text \"" << c.text << "\"";
    }
}

// --- exit_boot -----------------------------------------------------------------

class exit_boot_test : public ::testing::Test {
protected:
    // Only the shared fake and the block need clearing here. The room starts zeroed through its
    // own initializer, because the framework builds a new fixture object for each test.
    void SetUp() override {
        fake_firmware_reset();
        std::memset(&block, 0, sizeof block);
    }
    // A successful exit_boot leaves the map buffer, and the record if there is one, allocated on
    // purpose, so they are freed here. The list is cleared afterwards so that no freed address
    // stays in it.
    void TearDown() override {
        for (uint64_t p : fake_firmware.live_pools) std::free(reinterpret_cast<void*>(p));
        fake_firmware.live_pools.clear();
    }
    // The types alternate between 7 and 9 because the descriptors touch: page i ends where page i
    // + 1 starts, and equal neighbours could be taken for one range. With n = 3 the types are 7,
    // 9, 7 at 0x100000, 0x101000 and 0x102000.
    static void map_of(unsigned n) {
        fake_firmware.map.clear();
        for (unsigned i = 0; i < n; ++i) fake_firmware.map.push_back({i % 2 ? 9u : 7u, 0x100000 + i * 0x1000ull, 1});
    }
    // Joins the two halves again. The high half is widened before the shift, since shifting a
    // 32-bit value by 32 is undefined.
    static uint64_t map_address(const firmware_info& f) {
        return (uint64_t(f.memory_map_high) << 32) | f.memory_map_low;
    }
    // Record allocations: the pool requests of an overflow record's size, in order.
    static std::vector<uint64_t> record_requests() {
        // A record takes 16 bytes and 20 per slot, so 72 slots make 1456. The test on 48 is needed
        // because some map buffers fit that shape too: 202 descriptors give 48 * 202 + 40 = 9736,
        // which is also 486 * 20 + 16. A record must not itself be 40 above a multiple of 48, as
        // one of 78 slots (1576 bytes) would be, or it is left out; 72, 73 and 75 slots are
        // counted.
        std::vector<uint64_t> out;
        for (uint64_t s : fake_firmware.pool_sizes)  // map buffers: 0x528, or 48 n + 40
            if (s != 0x528 && (s - 40) % 48 != 0 && (s - 16) % 20 == 0) out.push_back(s);
        return out;
    }
    boot_parameter_block block;
    e820_overflow_room room{};
};

TEST_F(exit_boot_test, AMapOf100LeavesWithoutARecordAndDescribesTheMapInFirmwareInfo) {
    map_of(100);
    ASSERT_TRUE(exit_boot(&block, &room));
    EXPECT_EQ(room.record, nullptr);
    // One exit attempt, made with the key that is current at the end. The boot services accept
    // only the key of the latest map, so a key read before a later change to the map would be
    // refused.
    EXPECT_EQ(fake_firmware.exit_keys, (std::vector<uint64_t>{fake_firmware.map_key}));
    const firmware_info& f = block.firmware;
    EXPECT_EQ(f.loader_tag, 0x34364c45u);
    const uint64_t systab = reinterpret_cast<uintptr_t>(&fake_firmware.system_table);
    EXPECT_EQ(f.system_table_low, uint32_t(systab));
    EXPECT_EQ(f.system_table_high, uint32_t(systab >> 32));
    // The stride the firmware reports, not the 40 bytes of the UEFI descriptor structure. Whoever
    // walks the map must step by this value, and the map's length below is counted in it: 100 * 48
    // = 4800 bytes.
    EXPECT_EQ(f.descriptor_size, 48u);
    EXPECT_EQ(f.descriptor_version, 1u);
    EXPECT_EQ(f.memory_map_bytes, 100u * 48);
    EXPECT_EQ(fake_firmware.live_pools.count(map_address(f)), 1u) << "the map buffer stays allocated";
    // Nothing but the map buffer may be left over: a second live pool here would be a leak or a
    // record that 100 descriptors do not need.
    EXPECT_EQ(fake_firmware.live_pools.size(), 1u);
}

// In these tests the record has a slot for each descriptor beyond 128: 200 - 128 = 72. Allocating
// the record can change the map, so the map read before it cannot be the one used to leave, and
// the sizing and reading are done a second time.
TEST_F(exit_boot_test, AMapOf200GetsARecordOf72SlotsAndIsReadAgain) {
    map_of(200);
    ASSERT_TRUE(exit_boot(&block, &room));
    EXPECT_EQ(record_requests(), (std::vector<uint64_t>{72 * 20 + 16}));
    EXPECT_EQ(room.bytes, 72u * 20 + 16);
    EXPECT_EQ(fake_firmware.live_pools.count(reinterpret_cast<uintptr_t>(room.record)), 1u);
    EXPECT_EQ(fake_firmware.get_map_sizes.size(), 4u) << "twice too small, twice read";
    EXPECT_EQ(fake_firmware.exit_keys, (std::vector<uint64_t>{fake_firmware.map_key}));
}

// The record's own allocation grows the map: sized again, the old one released.
TEST_F(exit_boot_test, ARecordThatGrowsTheMapIsSizedAgain) {
    map_of(200);
    // Makes the growth happen once, at the first record. The hook holds this flag by reference, so
    // it must not be called after the test body has returned.
    bool grown = false;
    fake_firmware.on_pool_allocated = [&](uint64_t size) {
        if (size == 72 * 20 + 16 && !grown) {
            grown = true;
            // The three new pages lie 0x2000 apart, so they do not touch and stay three
            // descriptors. The map then has 203, which asks for 203 - 128 = 75 slots, more than
            // the 72 just allocated.
            for (unsigned k = 0; k < 3; ++k) fake_firmware.map.push_back({4, 0x10000000ull + k * 0x2000, 1});
        }
    };
    ASSERT_TRUE(exit_boot(&block, &room));
    EXPECT_EQ(record_requests(), (std::vector<uint64_t>{72 * 20 + 16, 75 * 20 + 16}));
    EXPECT_EQ(room.bytes, 75u * 20 + 16);
    EXPECT_EQ(block.firmware.memory_map_bytes, 203u * 48);
    EXPECT_EQ(fake_firmware.live_pools.size(), 2u) << "the map and the second record; the first one released";
}

TEST_F(exit_boot_test, OneRefusalReadsTheMapAgainAndFirmwareInfoNamesTheSecondMap) {
    map_of(200);
    // One refusal is queued and the next attempt goes through. The hook adds a descriptor in
    // between, so the second attempt works on a different map: 201 descriptors, and 73 slots
    // instead of 72.
    fake_firmware.exit_answers = {EFI_INVALID_PARAMETER};
    fake_firmware.on_exit_refused = [] { fake_firmware.map.push_back({7, 0x20000000, 1}); };
    ASSERT_TRUE(exit_boot(&block, &room));
    ASSERT_EQ(fake_firmware.exit_keys.size(), 2u);
    // The last key must belong to the map read after the refusal; repeating the first key would
    // show here.
    EXPECT_EQ(fake_firmware.exit_keys.back(), fake_firmware.map_key);
    EXPECT_EQ(block.firmware.memory_map_bytes, 201u * 48);
    EXPECT_EQ(fake_firmware.live_pools.count(map_address(block.firmware)), 1u);
    EXPECT_EQ(record_requests(), (std::vector<uint64_t>{72 * 20 + 16, 73 * 20 + 16}))
        << "a map that grew past the record is sized again";
}

TEST_F(exit_boot_test, TwoRefusalsFailWithEveryMapReleased) {
    map_of(50);
    // The third answer would let a third attempt succeed. The false result and the count of two
    // keys together show that exit_boot gives up after the second refusal. Fifty descriptors need
    // no record, so map buffers are the only pools at stake.
    fake_firmware.exit_answers = {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, EFI_SUCCESS};
    EXPECT_FALSE(exit_boot(&block, &room));
    EXPECT_EQ(fake_firmware.exit_keys.size(), 2u);
    EXPECT_TRUE(fake_firmware.live_pools.empty());
}

TEST_F(exit_boot_test, AFailedMapReadOrRecordAllocationFails) {
    // An error other than "buffer too small" on the sizing call, which must end the attempt and
    // not be taken for a size.
    fake_firmware.get_map_answers = {EFI_INVALID_PARAMETER};
    EXPECT_FALSE(exit_boot(&block, &room));
    // Drops the queued map answer, so the second half starts from a firmware that reads its map
    // normally.
    fake_firmware_reset();
    map_of(200);
    // Refuses exactly the record of 72 slots. The map buffers are still granted, so there is
    // something to release when the record fails, and the exit is not attempted.
    fake_firmware.pool_refuses = [](uint64_t size) { return size == 72 * 20 + 16; };
    EXPECT_FALSE(exit_boot(&block, &room));
    EXPECT_TRUE(fake_firmware.live_pools.empty()) << "the map buffer released";
    EXPECT_TRUE(fake_firmware.exit_keys.empty());
}

// --- efi_main ------------------------------------------------------------------

// Host memory at a fixed low address holds the running image, the free
// memory the stub allocates from and, for the move, the preferred place.
constexpr uint64_t image_at = fake_arena_base;
// Offsets in the arena: the image's region fills the first 1 MiB, the free region runs from 1 to 3
// MiB, and the preferred place from 4 to 8 MiB. The hole between 3 and 4 MiB keeps the last two
// apart.
constexpr uint64_t free_at = fake_arena_base + 0x100000;
constexpr uint64_t preferred_at = fake_arena_base + 0x400000;

// Runs efi_main as a whole on real host memory, because the stub writes to the addresses that the
// fake map hands out. As set up, the image already runs at its preferred address, so a test that
// wants a move must change the block first.
class efi_main_test : public ::testing::Test {
protected:
    void SetUp() override {
        fake_firmware_reset();
        // The skip returns at once and leaves arena null, which TearDown relies on to know that
        // nothing was mapped.
        if (!fake_arena_map()) GTEST_SKIP() << "no host memory at " << std::hex << fake_arena_base;
        arena = reinterpret_cast<uint8_t*>(fake_arena_base);
        // The pattern shows what the stub wrote: memory it must zero cannot look zeroed by luck,
        // and a copy that runs too far overwrites an 0xa5. The image gets a pattern of its own
        // just after.
        std::memset(arena, 0xa5, fake_arena_bytes);
        for (uint64_t i = 0; i < fake_firmware.image_bytes; ++i) arena[i] = uint8_t(i * 13 + 1);
        fake_firmware.map = {{EfiLoaderData, image_at, 0x100},
                             {EfiConventionalMemory, free_at, 0x200},
                             {EfiConventionalMemory, preferred_at, 0x400}};
        std::memset(&block, 0, sizeof block);
        loader_header& h = block.header_copy;
        h.entry32_address = uint32_t(image_at);
        // Equal to the address it runs at, which is what makes the default run stay in place.
        h.preferred_load_address = image_at;
        h.load_footprint = 0x10000;
        h.load_alignment = 0x200000;
        // Values other than zero, so that a test can see whether the stub cleared the screen
        // fields (they become 0) or returned before touching them (they stay 3 and 80).
        block.screen.video_mode_number = 3;
        block.screen.text_columns = 80;
    }
    void TearDown() override {
        if (!arena) return;
        for (uint64_t p : fake_firmware.live_pools) std::free(reinterpret_cast<void*>(p));
        fake_firmware.live_pools.clear();
        fake_arena_unmap();
    }
    boot_parameter_block* run() { return efi_main(fake_context(), &block); }

    uint8_t* arena = nullptr;
    boot_parameter_block block;
};

TEST_F(efi_main_test, WithoutTheSignatureNothingIsTouched) {
    // Flipping a single bit is enough to make the signature wrong. The two context slots are
    // zeroed first, so any value found in them later would have come from efi_main.
    fake_firmware.system_table.Hdr.Signature ^= 1;
    firmware_context* c = fake_context();
    c->AllocatePool = c->console_out = 0;
    EXPECT_EQ(run(), nullptr);
    // The context is recorded even on this early return, so that assignment has to come before the
    // signature check.
    EXPECT_EQ(current_context, c);
    EXPECT_EQ(c->AllocatePool, 0u);
    EXPECT_EQ(c->console_out, 0u);
    EXPECT_EQ(fake_firmware.output_calls, 0u);
    EXPECT_TRUE(fake_firmware.pool_sizes.empty());
    EXPECT_EQ(block.screen.video_mode_number, 3);
}

TEST_F(efi_main_test, InPlaceItLeavesTheBootServicesAndLoadsItsTableWithInterruptsOff) {
    firmware_context* c = fake_context();
    // The slots start at zero, so the values compared below can only have been filled in from the
    // system table during the run.
    c->AllocatePool = c->AllocatePages = c->GetMemoryMap = c->FreePool = c->FreePages = 0;
    c->LocateHandle = c->HandleProtocol = c->ExitBootServices = c->console_out = 0;
    ASSERT_EQ(run(), &block);

    const EFI_BOOT_SERVICES& b = fake_firmware.boot_services;
    EXPECT_EQ(c->console_out, fake_firmware.system_table.ConOut);
    const uint64_t want[] = {b.AllocatePool, b.AllocatePages, b.GetMemoryMap, b.FreePool,
                             b.FreePages, b.LocateHandle, b.HandleProtocol, b.ExitBootServices};
    const uint64_t have[] = {c->AllocatePool, c->AllocatePages, c->GetMemoryMap, c->FreePool,
                             c->FreePages, c->LocateHandle, c->HandleProtocol, c->ExitBootServices};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(have[k], want[k]) << "service slot " << k;

    EXPECT_EQ(block.header_copy.entry32_address, image_at);
    EXPECT_EQ(block.header_copy.preferred_load_address, image_at);
    // These two go together: the services must have ended, and no firmware call may follow, since
    // boot services are gone from that moment on.
    EXPECT_TRUE(fake_firmware.boot_services_ended);
    EXPECT_EQ(fake_firmware.calls_after_exit, 0u);
    EXPECT_EQ(fake_firmware.output_calls, 0u);

    // The table: one page from the first free place, zero but for three
    // descriptors, though the memory held a pattern.
    EXPECT_EQ(fake_firmware.page_requests, (std::vector<std::pair<uint64_t, uint64_t>>{{free_at, 1}}));
    // Interrupts must be off when the new table is loaded, and the load must come after the exit,
    // because until then the firmware still runs on its own table and may take interrupts.
    EXPECT_TRUE(fake_firmware.gdt_loaded_after_exit);
    EXPECT_TRUE(fake_firmware.interrupts_off);
    EXPECT_EQ(fake_firmware.gdt_limit, 0x800);
    ASSERT_EQ(fake_firmware.gdt_base, free_at);
    uint64_t table[256];
    std::memcpy(table, reinterpret_cast<void*>(free_at), sizeof table);
    // Slot k is reached through selector 8 * k, so the three descriptors answer to 0x10, 0x18 and
    // 0x20. All 256 slots are compared, so that leftover 0xa5 bytes would show in the unused ones.
    for (unsigned k = 0; k < 256; ++k) {
        const uint64_t expected = k == 2 ? 0x00cf9a000000ffffull : k == 3 ? 0x00cf92000000ffffull
                                : k == 4 ? 0x0080890000000000ull : 0;
        EXPECT_EQ(table[k], expected) << "descriptor " << k * 8;
    }

    EXPECT_EQ(block.firmware.loader_tag, 0x34364c45u);
    EXPECT_EQ(block.above_1m_kib, 0x8000u);
    // The image's 0x100 pages end exactly at free_at and both types become usable memory, so they
    // form one slot from 0 to 3 MiB of the arena. The preferred region behind the hole is the
    // second.
    EXPECT_EQ(block.e820_slot_count, 2) << "the image's memory and the free memory after it merge";
    EXPECT_EQ(block.screen.video_mode_number, 0) << "the text-mode fields stay zero";
    EXPECT_EQ(block.screen.text_columns, 0);
}

// The screen and the option ROMs are taken while the boot services run,
// and the ROM record is handed on in the list.
TEST_F(efi_main_test, TheScreenRecordAndTheRomRecordsComeFromTheFirmware) {
    // The device needs the graphics output, the console mark and the PCI side together: the first
    // two feed the screen record, the last one the ROM record. The ROM bytes must be in place
    // before fake_pci_rom_set is called.
    fake_device& display = fake_device_add();
    display.has_gop = display.console = display.has_pci = true;
    display.gop.info = {0, 800, 600, PixelBlueGreenRedReserved8BitPerColor, {}, 800};
    display.gop.mode.FrameBufferBase = 0x80000000;
    display.pci.rom = {0x55, 0xaa, 0x10, 0x20};
    fake_pci_rom_set(display);
    ASSERT_EQ(run(), &block);
    EXPECT_EQ(block.screen.display_kind, 0x70);
    EXPECT_EQ(block.screen.fb_width, 800);
    EXPECT_EQ(block.screen.fb_base_low, 0x80000000u);
    EXPECT_EQ(block.screen.video_mode_number, 0);
    // Stops the test before an empty list would be followed as a pointer.
    ASSERT_NE(block.header_copy.setup_record_head, 0u);
    const auto* rom = reinterpret_cast<const pci_rom_record*>(block.header_copy.setup_record_head);
    EXPECT_EQ(rom->record_type, 3u);
    EXPECT_EQ(rom->rom_length, 4u);
    EXPECT_EQ(fake_firmware.output_calls, 0u);
    EXPECT_EQ(fake_firmware.calls_after_exit, 0u);
}

TEST_F(efi_main_test, ElsewhereItMovesToThePreferredPlaceAndKeepsTheOldAddress) {
    block.header_copy.preferred_load_address = preferred_at;
    ASSERT_EQ(run(), &block);
    // The two addresses change roles: the old run address is kept in preferred_load_address, while
    // entry32_address names the new place.
    EXPECT_EQ(block.header_copy.preferred_load_address, image_at);
    EXPECT_EQ(block.header_copy.entry32_address, preferred_at);
    // The table's page is the only request of an in-place run; the move adds this one at index 1.
    // It asks for the whole footprint, 0x10000 / 4096 = 0x10 pages, although only the image's
    // bytes are copied.
    EXPECT_EQ(fake_firmware.page_requests.at(1), (std::pair<uint64_t, uint64_t>{preferred_at, 0x10}));
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(preferred_at), arena, fake_firmware.image_bytes), 0);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(preferred_at)[fake_firmware.image_bytes], 0xa5)
        << "the running image's bytes, no more";
}

// The firmware's code segment, at its own selector, joins the three
// descriptors, so that the selector the gates and the kernel's entry keep
// names a 64-bit code segment in the table loaded; a selector that falls on
// one of the stub's own descriptors, in a local table, past the stub's
// table or past the firmware's limit leaves the table as it was.
TEST_F(efi_main_test, TheTableCarriesTheFirmwaresCodeDescriptorAtItsSelector) {
    constexpr uint64_t firmware_code = 0x00af9b000000ffffull;
    // A descriptor lands in slot selector / 8, so 0x7f8 takes the last one, 255. In 64-bit mode
    // the descriptor at 0x20 is 16 bytes long, so 0x28 is its second half. 0x3c has the
    // local-table bit set. A limit names the last valid byte: with 0x47 the descriptor at 0x40
    // just fits, while the one at 0x48 starts past it.
    struct {
        uint16_t selector;
        int slot;  // where the firmware's descriptor lands, -1: nowhere
        uint16_t limit = 0xfff;  // the firmware's table limit
    } cases[] = {{0x38, 7}, {0x08, 1}, {0x7f8, 255}, {0x10, -1}, {0x28, -1}, {0x3c, -1}, {0x800, -1},
                 {0x40, 8, 0x47}, {0x48, -1, 0x47}};
    for (const auto& c : cases) {
        // The framework has already run SetUp once, so its arena is released before it is mapped
        // again. The framework's own TearDown then matches the last round.
        TearDown();
        SetUp();
        // The firmware's table: its code descriptor at the selector, a
        // pattern everywhere else, one byte off an 8-byte boundary.
        alignas(8) static uint8_t firmware_table[0x1001];
        // A read at a wrong offset brings back 0x5a bytes. The base one byte into the array forces
        // a copy that does not count on alignment, and the extra byte of the array leaves room for
        // it.
        std::memset(firmware_table, 0x5a, sizeof firmware_table);
        uint8_t* table_base = firmware_table + 1;
        // Dropping the low three bits puts the descriptor at 0x38 for selector 0x3c as well, so a
        // stub that ignored the local-table bit would find it and fail the case.
        const unsigned at = c.selector & ~7u;
        if (at + 8 <= 0x1000) std::memcpy(table_base + at, &firmware_code, 8);
        fake_machine.code_selector = c.selector;
        fake_machine.global_table = {reinterpret_cast<uint64_t>(table_base), c.limit};
        ASSERT_EQ(run(), &block) << "selector " << c.selector;
        ASSERT_EQ(fake_firmware.gdt_base, free_at);
        uint64_t table[256];
        std::memcpy(table, reinterpret_cast<void*>(free_at), sizeof table);
        for (unsigned k = 0; k < 256; ++k) {
            // The stub's own slots are matched first, so the expected table keeps them whatever
            // the selector says.
            const uint64_t expected = k == 2 ? 0x00cf9a000000ffffull : k == 3 ? 0x00cf92000000ffffull
                                    : k == 4 ? 0x0080890000000000ull : int(k) == c.slot ? firmware_code : 0;
            EXPECT_EQ(table[k], expected) << "selector " << c.selector << ", descriptor " << k * 8;
        }
    }
    // The selector and the table address live in the shared fake machine, so they are put back for
    // the tests that follow.
    fake_machine_reset();
}

// Above 4 GiB the run address does not fit entry32_address: the move starts
// from the whole address, not from its low half, which names other bytes.
TEST_F(efi_main_test, AnImageRunningAbove4GiBMovesFromItsWholeAddress) {
    // The low half of this address is image_at, where the arena holds a valid image with another
    // pattern. A move that started from the truncated address would therefore run through and copy
    // the wrong bytes, which the comparison at the end catches.
    constexpr uint64_t high = (1ull << 32) + image_at;
    void* p = mmap(reinterpret_cast<void*>(high), 0x10000, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // The flag refuses to replace an existing mapping, but kernels that do not know it treat the
    // address as a hint. Comparing the result covers that case as well as an outright failure.
    if (p != reinterpret_cast<void*>(high)) GTEST_SKIP() << "no host memory at " << std::hex << high;
    auto* image = static_cast<uint8_t*>(p);
    for (uint64_t i = 0; i < fake_firmware.image_bytes; ++i) image[i] = uint8_t(i * 7 + 3);
    // Tells the fake firmware where the image runs; this is the only place the stub can learn the
    // whole address from, as entry32_address holds just its low 32 bits.
    fake_firmware.image_address = high;
    block.header_copy.entry32_address = uint32_t(high);  // what the PE entry can store
    block.header_copy.preferred_load_address = preferred_at;
    fake_firmware.map.push_back({EfiLoaderData, high, 0x10});
    ASSERT_EQ(run(), &block) << fake_firmware.console_text;
    EXPECT_EQ(block.header_copy.preferred_load_address, high) << "the whole old address";
    EXPECT_EQ(block.header_copy.entry32_address, preferred_at);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(preferred_at), image, fake_firmware.image_bytes), 0)
        << "the running image's bytes, from above 4 GiB";
    munmap(p, 0x10000);
}

// OVMF's map under Secure Boot on q35: free memory below 8 MiB and from
// 23 MiB on, ACPI NVS between, over the preferred place 16 MiB. The 64-bit
// entry runs the moved image from its place rounded up to load_alignment,
// but never below 16 MiB: the move must own that output area, which a
// place below 8 MiB, the first fit in the map, does not (it would be NVS).
TEST_F(efi_main_test, AMoveOwnsTheOutputAreaTheEntryDerivesFromItsPlace) {
    // Spans 1 MiB to 26 MiB, so both a low place and the expected one at 24 MiB are backed by host
    // memory, and a wrong choice ends in a failed check and not in a crash.
    constexpr uint64_t low = 0x100000, low_bytes = 0x1900000;  // host memory for both places
    void* p = mmap(reinterpret_cast<void*>(low), low_bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != reinterpret_cast<void*>(low)) GTEST_SKIP() << "no host memory at " << std::hex << low;
    fake_firmware.map = {{EfiConventionalMemory, 0x100000, 0x707}, {EfiACPIMemoryNVS, 0x807000, 1},
                         {EfiConventionalMemory, 0x808000, 8},     {EfiACPIMemoryNVS, 0x810000, 0xf00},
                         {EfiConventionalMemory, 0x1710000, 0x1f0}, {EfiLoaderData, image_at, 0x100}};
    // The firmware grants only pages its map holds free.
    const auto granted = [](uint64_t address, uint64_t pages) {
        // The range must lie inside a single free descriptor; one that runs over into a neighbour
        // is not granted.
        for (const fake_descriptor& d : fake_firmware.map)
            if (d.type == EfiConventionalMemory && address >= d.start &&
                address + pages * 4096 <= d.start + d.pages * 4096)
                return true;
        return false;
    };
    // The hook answers true to refuse, hence the negation. The predicate is copied into it, so the
    // hook does not depend on this function's locals.
    fake_firmware.pages_refuse = [granted](uint64_t a, uint64_t n) { return !granted(a, n); };
    loader_header& h = block.header_copy;
    // 16 MiB falls in the NVS range 0x810000 to 0x1710000 and is refused, which forces the search
    // for another place.
    h.preferred_load_address = 0x1000000;
    h.load_footprint = 0x79000;
    ASSERT_EQ(run(), &block) << fake_firmware.console_text;

    const uint64_t place = h.entry32_address, alignment = h.load_alignment;
    // Repeats the entry's arithmetic. A place at 0x200000 would give an output area at 0x1000000,
    // inside the NVS range; 0x1800000 is already aligned and above the floor, so it stays itself.
    const uint64_t output = std::max<uint64_t>((place + alignment - 1) & ~(alignment - 1), 0x1000000);
    bool owned = false;
    // Asks granted again for each request, so one that the firmware refused cannot count as
    // ownership.
    for (auto [address, pages] : fake_firmware.page_requests)
        owned |= granted(address, pages) && address <= output && output + h.load_footprint <= address + pages * 4096;
    EXPECT_TRUE(owned) << std::hex << "moved to 0x" << place << ", output area [0x" << output << ", 0x"
                       << output + h.load_footprint << ") allocated nowhere";
    // The free range starts at 0x1710000; rounded up to 2 MiB that is 0x1800000, and the footprint
    // of 0x79000 ends well before the range does at 0x1900000.
    EXPECT_EQ(place, 0x1800000u) << "the first fit at or above 16 MiB";
    EXPECT_EQ(h.preferred_load_address, image_at);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(place), arena, fake_firmware.image_bytes), 0);
    munmap(p, low_bytes);
}

struct failure_case {
    // Also becomes the last part of the test's name, so it must be unique and hold only letters,
    // digits and underscores.
    const char* what;
    // Runs after SetUp, which would otherwise wipe out its changes to the fake and the block.
    std::function<void(boot_parameter_block&)> arrange;
    std::string console;
};

// Without it the framework prints the raw bytes of the structure. It is found by argument lookup,
// so it has to stay in the namespace of failure_case.
void PrintTo(const failure_case& c, std::ostream* o) { *o << c.what; }

class efi_main_failure : public efi_main_test, public ::testing::WithParamInterface<failure_case> {};

// The whole console text is compared, so a missing, extra or reordered message fails. The new
// table must not be loaded on any of these paths.
TEST_P(efi_main_failure, PrintsItsStepsMessageThenItsOwnAndReturnsZero) {
    GetParam().arrange(block);
    EXPECT_EQ(run(), nullptr);
    EXPECT_EQ(fake_firmware.console_text, GetParam().console);
    EXPECT_FALSE(fake_firmware.gdt_loaded);
}

INSTANTIATE_TEST_SUITE_P(
    efi_main, efi_main_failure,
    ::testing::Values(
        failure_case{"pseudo_descriptor",
                     [](boot_parameter_block&) {
                         // The operand for loading the table is a 2-byte limit and an 8-byte base,
                         // 10 bytes in all; refusing only that size lets the other pool requests
                         // through.
                         fake_firmware.pool_refuses = [](uint64_t size) { return size == 10; };
                     },
                     "Failed to alloc mem for gdt structure\r\nefi_main() failed!\r\n"},
        failure_case{"table",
                     [](boot_parameter_block&) { fake_firmware.map = {{EfiLoaderData, image_at, 0x100}}; },
                     "Failed to alloc mem for gdt\r\nefi_main() failed!\r\n"},
        failure_case{"move_without_a_place",
                     [](boot_parameter_block& b) {
                         b.header_copy.preferred_load_address = 0x1000000;
                         // 16 MiB fits neither the 2 MiB nor the 4 MiB free region, so the search
                         // finds nothing once the preferred address has been refused.
                         b.header_copy.load_footprint = 0x1000000;
                         fake_firmware.pages_refuse = [](uint64_t a, uint64_t) { return a == 0x1000000; };
                     },
                     "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n"
                     "efi_relocate_kernel() failed!\r\nefi_main() failed!\r\n"},
        failure_case{"move_with_a_footprint_below_the_image",
                     [](boot_parameter_block& b) {
                         b.header_copy.preferred_load_address = preferred_at;
                         // One page, less than the running image. The allocator's own error line
                         // is absent from the expected text, unlike in the case before.
                         b.header_copy.load_footprint = 0x1000;
                     },
                     "efi_relocate_kernel() failed!\r\nefi_main() failed!\r\n"},
        failure_case{"two_refusals_to_leave",
                     [](boot_parameter_block&) {
                         fake_firmware.exit_answers = {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER};
                     },
                     "exit_boot() failed!\r\nefi_main() failed!\r\n"},
        // After the boot services have ended nothing is printed.
        failure_case{"conversion", [](boot_parameter_block&) { fake_firmware.descriptor_size = 32; }, ""}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
