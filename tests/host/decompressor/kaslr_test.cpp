// Load-address randomisation: the candidate scan over the memory map, the
// rows it keeps clear, the entropy sources and the messages on the console.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cmdline.h"
#include "cpu_features.h"
#include "decompressor.h"
#include "fake_platform.h"
#include "kaslr.h"
#include "serial.h"

namespace {

constexpr uint64_t MiB = 0x100000;
constexpr uint64_t GiB = 0x40000000;
constexpr uint16_t serial_port = 0x3f8;

// The sizes of the image as the 64-bit entry hands them over.
constexpr uint64_t image_output = 0x1000000;
constexpr uint64_t image_input = 0x1a3d3b4;
constexpr uint64_t image_input_length = 0x3c8b00;
constexpr uint64_t image_heap = 0x1e0f8c0;
constexpr uint64_t image_extent = 0xe1b000;
// The running copy: from 0xa3d000 above the output address to the end of
// the load footprint, 0xe2b000 above it.
constexpr memory_span image_copy = {image_input - 0x3b4, image_output + 0xe2b000};

const uint8_t* as_input(uint64_t address) { return reinterpret_cast<const uint8_t*>(address); }

// A page of this process at a fixed address below 1 GiB, where the scan can
// meet what is read through memory; null when the address is taken.
void* map_page_at(uint64_t address) {
    void* p = mmap(reinterpret_cast<void*>(address), 0x1000, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == reinterpret_cast<void*>(address)) return p;
    if (p != MAP_FAILED) munmap(p, 0x1000);
    return nullptr;
}

// Pages of this process at fixed addresses, unmapped when it goes;
// `missing` is the first address that was taken, 0 when all are mapped.
struct fixed_pages {
    std::vector<void*> mapped;
    uint64_t missing = 0;
    explicit fixed_pages(const std::vector<uint64_t>& addresses) {
        for (uint64_t a : addresses) {
            void* p = map_page_at(a);
            if (!p) {
                missing = a;
                return;
            }
            mapped.push_back(p);
        }
    }
    void release() {
        for (void* p : mapped) munmap(p, 0x1000);
        mapped.clear();
    }
    ~fixed_pages() { release(); }
};

uint64_t* table_entries(uint64_t page) { return reinterpret_cast<uint64_t*>(page); }

class KaslrTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_machine_reset();
        fake_machine.running_copy = image_copy;
        std::memset(&block, 0, sizeof block);
        std::memset(avoid_table, 0, sizeof avoid_table);
        std::memset(candidate_table, 0, sizeof candidate_table);
        candidate_count = 0;
        boot_block_ref = &block;
        heap_start_addr = image_heap;
        heap_limit_addr = image_heap + 0x10000;
        screen_rows = screen_columns = 0;  // no text screen: messages go to the serial port only
        serial_base_port = serial_port;
        features_gathered = 0;
        cpu_feature_record = {};
        lsr_reads_empty();
        set_cmdline("quiet");
    }
    void TearDown() override {
        serial_base_port = 0;
        boot_block_ref = nullptr;
    }

    void lsr_reads_empty() {
        fake_machine.port_read_handler = [](uint16_t port) -> uint8_t { return port == serial_port + 5 ? 0x20 : 0; };
    }

    void set_cmdline(const char* text) {
        cmdline = text ? text : "";
        uint64_t address = text ? reinterpret_cast<uint64_t>(cmdline.c_str()) : 0;
        block.header_copy.cmdline_address_low = uint32_t(address);
        block.cmdline_address_high = uint32_t(address >> 32);
    }

    void add_slot(uint64_t base, uint64_t length, uint32_t type = AddressRangeMemory) {
        block.e820_slots[block.e820_slot_count++] = {base, length, type};
    }

    void cpu_has(bool rdrand, bool tsc) {
        fake_machine.cpuid_leaves[0] = {1, 0, 0, 0};
        fake_machine.cpuid_leaves[1] = {0x600, 0, rdrand ? 1u << 30 : 0u, tsc ? 1u << 4 : 0u};
    }

    // What reached the serial port, carriage returns left out.
    std::string serial_text() {
        std::string out;
        for (uint8_t b : fake_port_bytes(serial_port))
            if (b != '\r') out += char(b);
        return out;
    }

    std::vector<uint64_t> candidates() { return {candidate_table, candidate_table + candidate_count}; }

    static std::vector<uint64_t> steps(uint64_t first, uint64_t last) {
        std::vector<uint64_t> v;
        for (uint64_t c = first; c <= last; c += 2 * MiB) v.push_back(c);
        return v;
    }

    uint64_t pick() {
        return pick_output_address(&block, as_input(image_input), image_input_length, image_output, image_extent);
    }

    alignas(16) boot_parameter_block block;
    std::string cmdline;
};

// The image's own sizes with RAM from 1 MiB: everything below 32 MiB touches
// the tail of the compressed data, the heap or the stack; everything from
// there up to the last place ending at or below 1 GiB is a candidate, however
// far the RAM goes on.
TEST_F(KaslrTest, ImageSizesGive489PlacesFrom32MiB) {
    for (uint64_t ram_end : {GiB, 4 * GiB}) {
        SCOPED_TRACE(ram_end);
        SetUp();
        cpu_has(true, true);
        add_slot(MiB, ram_end - MiB);

        uint64_t result = pick();

        EXPECT_EQ(candidates(), steps(0x2000000, 0x3f000000));
        EXPECT_EQ(candidate_count, 489u);
        EXPECT_TRUE(block.header_copy.loader_flags & layout_randomized_flag);
        // The pick is the candidate that the random value names, modulo the count.
        uint64_t r = entropy_value(&block);
        EXPECT_EQ(result, candidate_table[r % candidate_count]);
    }
}

TEST_F(KaslrTest, AvoidRowsCoverInputTailInitrdCmdlineHeapStackAndTheCopy) {
    block.header_copy.initrd_address_low = 0x7f000000;
    block.initrd_address_high = 0x1;
    block.header_copy.initrd_size_low = 0x00400000;
    block.initrd_size_high = 0x2;
    set_cmdline("console=ttyS0 quiet");  // 19 characters

    avoid_table_fill(&block, as_input(image_input), image_input_length, image_extent);

    uint64_t tail = (image_extent >> 12) + 0x8012;
    EXPECT_EQ(tail, 0x8e2du);
    EXPECT_EQ(avoid_table[0].start, image_input + image_input_length - tail);
    EXPECT_EQ(avoid_table[0].size, tail);
    EXPECT_EQ(avoid_table[1].start, 0x17f000000u);
    EXPECT_EQ(avoid_table[1].size, 0x200400000u);
    EXPECT_EQ(avoid_table[2].start, reinterpret_cast<uint64_t>(cmdline.c_str()));
    EXPECT_EQ(avoid_table[2].size, 20u);
    EXPECT_EQ(avoid_table[3].start, image_heap);
    EXPECT_EQ(avoid_table[3].size, 0x10000u);
    EXPECT_EQ(avoid_table[4].start, image_heap + 0x10000);
    EXPECT_EQ(avoid_table[4].size, 0x4000u);
    EXPECT_EQ(avoid_table[5].start, 0x1a3d000u);
    EXPECT_EQ(avoid_table[5].size, 0x3ee000u);
    EXPECT_EQ(avoid_table[6].start, reinterpret_cast<uint64_t>(&block));
    EXPECT_EQ(avoid_table[6].size, 4096u);
    EXPECT_EQ(avoid_table[7].start, 0u);  // no EFI stub filled firmware_info
    EXPECT_EQ(avoid_table[7].size, 0u);
    EXPECT_EQ(avoid_table[8].start, 0u);
    EXPECT_EQ(avoid_table[8].size, 1u);
}

// The block, the firmware memory map it names and the descriptor table in
// force, each placed over the places of one slot. The block and the map are
// read through memory, so the block sits in a page mapped below 1 GiB.
TEST_F(KaslrTest, BlockFirmwareMapAndDescriptorTableRemoveCoveringPlaces) {
    const uint64_t page = 0x20000000;
    void* p = map_page_at(page);
    if (!p) GTEST_SKIP() << "no page at 0x20000000 in this process";
    auto* at_page = static_cast<boot_parameter_block*>(p);
    const std::vector<uint64_t> all = {0x1fe00000, 0x20000000, 0x20200000};
    struct {
        const char* name;
        bool block_in_page;
        uint32_t tag;
        uint64_t map;
        uint32_t map_bytes;
        descriptor_table_register gdt;
        std::vector<uint64_t> expected;
    } cases[] = {
        {"the block", true, 0, 0, 0, {0, 0}, {0x1fe00000, 0x20200000}},
        {"a block elsewhere", false, 0, 0, 0, {0, 0}, all},
        {"the map across a boundary", false, loader_tag_el64, 0x201ff000, 0x1001, {0, 0}, {0x1fe00000}},
        {"the map ending at a boundary", false, loader_tag_el64, 0x201ff000, 0x1000, {0, 0},
         {0x1fe00000, 0x20200000}},
        {"the map high half counts", false, loader_tag_el64, 0x1201ff000, 0x1001, {0, 0}, all},
        {"no EFI tag, no map", false, 0x34364c46, 0x201ff000, 0x1001, {0, 0}, all},
        // The largest size from a low address reaches on, not round.
        {"a map size of 4 GiB - 1", false, loader_tag_el64, 0x20100000, 0xffffffff, {0, 0}, {0x1fe00000}},
        {"a map size past 2^64", false, loader_tag_el64, 0xfffffffffff00000, 0xffffffff, {0, 0}, all},
        {"the table ending at a boundary", false, 0, 0, 0, {0x201ff800, 0x7ff}, {0x1fe00000, 0x20200000}},
        {"the limit is the offset of the last byte", false, 0, 0, 0, {0x201ff800, 0x800}, {0x1fe00000}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        SetUp();
        add_slot(0x1fe00000, 0x600000);
        block.firmware.loader_tag = tc.tag;
        block.firmware.memory_map_low = uint32_t(tc.map);
        block.firmware.memory_map_high = uint32_t(tc.map >> 32);
        block.firmware.memory_map_bytes = tc.map_bytes;
        fake_machine.global_table = tc.gdt;
        heap_start_addr = heap_limit_addr = 0;
        fake_machine.running_copy = {0, 0};
        boot_parameter_block* b = &block;
        if (tc.block_in_page) b = static_cast<boot_parameter_block*>(std::memcpy(at_page, &block, sizeof block));
        avoid_table_fill(b, as_input(0), 0, 0x200000);
        memory_map_candidate_scan(b, image_output, 0x200000);
        EXPECT_EQ(candidates(), tc.expected);
    }
    munmap(p, 0x1000);
}

// A command line without a zero byte: the row ends where the scanners'
// 64 KiB window does (from the address's 16-byte boundary), and nothing past
// the window is read: the page after it is unreadable here.
TEST_F(KaslrTest, CmdlineRowWithoutZeroByteEndsWithTheScannersWindow) {
    const size_t span = 0x12000, guard = 0x11000;
    auto* area = static_cast<uint8_t*>(mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(mprotect(area + guard, span - guard, PROT_NONE), 0);
    std::memset(area, 'x', guard);
    const uint64_t window_start = reinterpret_cast<uint64_t>(area) + guard - 0x10000;
    struct {
        uint64_t offset;       // of the text from the window's start
        int64_t zero_at;       // offset of a zero byte from the text, -1 for none
        uint64_t row_size;
    } cases[] = {
        {0, -1, 0x10000},
        {9, -1, 0x10000 - 9},
        {0xf, -1, 0x10000 - 0xf},
        {9, 0x10000 - 10, 0x10000 - 9},  // the zero is the window's last byte
        {9, 5, 6},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.offset);
        SCOPED_TRACE(tc.zero_at);
        std::memset(area, 'x', guard);
        const uint64_t text = window_start + tc.offset;
        if (tc.zero_at >= 0) reinterpret_cast<uint8_t*>(text)[tc.zero_at] = 0;
        block.header_copy.cmdline_address_low = uint32_t(text);
        block.cmdline_address_high = uint32_t(text >> 32);
        avoid_table_fill(&block, as_input(image_input), image_input_length, image_extent);
        EXPECT_EQ(avoid_table[avoid_row_cmdline].start, text);
        EXPECT_EQ(avoid_table[avoid_row_cmdline].size, tc.row_size);
        EXPECT_EQ(option_flag_scan(text, "nokaslr"), 0);
    }
    munmap(area, span);
}

struct slot_case {
    const char* name;
    std::vector<e820_slot> slots;
    uint64_t output, extent;
    std::vector<uint64_t> expected;
};

// The scan alone, with nothing to avoid.
TEST_F(KaslrTest, ScanOfMemoryMap) {
    const uint64_t ext = image_extent;
    const slot_case cases[] = {
        {"slot at 1 GiB", {{GiB, GiB, 1}}, image_output, ext, {}},
        {"slot above 1 GiB", {{2 * GiB, GiB, 1}}, image_output, ext, {}},
        {"slot across 1 GiB keeps places ending at or below it",
         {{0x30000000, 0x20000000, 1}}, image_output, ext, steps(0x30000000, 0x3f000000)},
        {"only usable RAM counts",
         {{MiB, GiB, 2}, {MiB, GiB, 3}, {MiB, GiB, 4}, {MiB, GiB, 5}, {MiB, GiB, 7}}, image_output, ext, {}},
        {"unaligned slot start rounds up", {{0x2000001, 0x1000000, 1}}, image_output, 0x200000,
         steps(0x2200000, 0x2e00000)},
        {"place ending exactly at slot end", {{0x2000000, 0x400000, 1}}, image_output, 0x400000, {0x2000000}},
        {"slot too small for the extent", {{0x2000000, 0x3fffff, 1}}, image_output, 0x400000, {}},
        {"nothing below the output address", {{MiB, 0x4000000, 1}}, 0x3000000, 0x200000,
         steps(0x3000000, 0x3e00000)},
        {"unaligned output rounds up", {{MiB, 0x5000000, 1}}, 0x3000001, 0x200000, steps(0x3200000, 0x4e00000)},
        {"slot ending below the output address", {{MiB, 0x800000, 1}}, image_output, 0x200000, {}},
        {"a place in two slots is stored twice, slot by slot",
         {{0x4000000, 0x600000, 1}, {0x2000000, 0x2400000, 1}}, image_output, 0x200000,
         {0x4000000, 0x4200000, 0x4400000,
          0x2000000, 0x2200000, 0x2400000, 0x2600000, 0x2800000, 0x2a00000, 0x2c00000, 0x2e00000,
          0x3000000, 0x3200000, 0x3400000, 0x3600000, 0x3800000, 0x3a00000, 0x3c00000, 0x3e00000,
          0x4000000, 0x4200000}},
        // A length that runs past 2^64 still means RAM up to 1 GiB.
        {"slot end beyond 2^64", {{0x3e000000, ~0ull, 1}}, image_output, 0x200000,
         steps(0x3e000000, 0x3fe00000)},
        // c + extent past 2^64 is no fit, not a small end.
        {"extent beyond 2^64", {{MiB, GiB - MiB, 1}}, image_output, ~0ull - 0xfffff, {}},
    };
    for (const slot_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        SetUp();
        std::memset(avoid_table, 0, sizeof avoid_table);
        for (const e820_slot& s : tc.slots) add_slot(s.range_base, s.range_length, s.range_type);
        memory_map_candidate_scan(&block, tc.output, tc.extent);
        EXPECT_EQ(candidates(), tc.expected);
    }
}

// Each row removes exactly the places whose range covers one of its bytes,
// and a row whose end lies past 2^64 removes everything above its start.
TEST_F(KaslrTest, AvoidRowsRemoveOverlappingPlaces) {
    struct row_case {
        avoid_region row;
        std::vector<uint64_t> expected;
    } cases[] = {
        {{0x2400000, 1}, {0x2000000, 0x2600000, 0x2800000, 0x2a00000, 0x2c00000}},
        {{0x23fffff, 1}, steps(0x2400000, 0x2c00000)},
        {{0x2000000 - 1, 1}, steps(0x2000000, 0x2c00000)},
        {{0x2a00000, ~0ull}, {0x2000000, 0x2200000, 0x2400000, 0x2600000}},
    };
    for (unsigned row = 0; row < avoid_row_count; ++row) {
        for (const row_case& tc : cases) {
            SCOPED_TRACE(testing::Message() << "row " << row << " start " << std::hex << tc.row.start);
            SetUp();
            std::memset(avoid_table, 0, sizeof avoid_table);
            avoid_table[row] = tc.row;
            add_slot(0x2000000, 0x1000000);
            memory_map_candidate_scan(&block, image_output, 0x400000);
            EXPECT_EQ(candidates(), tc.expected);
        }
    }
}

// Setup records are walked through memory, so they must sit at addresses
// below 1 GiB in this process too: map a page there.
TEST_F(KaslrTest, SetupRecordsInsideSlotRemoveCoveringPlaces) {
    const uint64_t page = 0x20000000;
    void* p = map_page_at(page);
    if (!p) GTEST_SKIP() << "no page at 0x20000000 in this process";
    // A: 16 bytes of payload at the page start; B (reached only through A)
    // reaches 3 MiB on, past the next 2 MiB boundary.
    auto* a = static_cast<setup_record*>(p);
    auto* b = reinterpret_cast<setup_record*>(page + 0x800);
    a->next_record_address = page + 0x800;
    a->record_type = 1;
    a->record_payload_bytes = 0x10;
    b->next_record_address = 0;
    b->record_type = 3;
    b->record_payload_bytes = 0x300000;
    block.header_copy.setup_record_head = page;
    add_slot(0x1e000000, 0x2800000);
    memory_map_candidate_scan(&block, image_output, 0x200000);
    munmap(p, 0x1000);

    // 0x1fe00000 ends exactly where A begins and stays; 0x20000000 covers A
    // and 0x20200000 the end of B (up to 0x20300810).
    std::vector<uint64_t> expected = steps(0x1e000000, 0x1fe00000);
    expected.push_back(0x20400000);
    expected.push_back(0x20600000);
    EXPECT_EQ(candidates(), expected);
}

// The table tree in force is walked from CR3: a place covering any of its
// pages is refused at every level, while what a leaf maps (a 2 MiB page, a
// 4 KiB page) is memory, not a table, and stays open. An entry past the
// readable limit is not followed (reading it here would fault).
TEST_F(KaslrTest, PageTableTreeInForceRemovesCoveringPlaces) {
    const uint64_t top = 0x20000000, upper = 0x20200000, directory = 0x1fe00000, table = 0x20201000;
    const uint64_t leaf_target = 0x1fc00000;
    fixed_pages pages({top, upper, directory, table, leaf_target});
    if (pages.missing) GTEST_SKIP() << "no page at " << std::hex << pages.missing << " in this process";
    table_entries(top)[0] = upper | 0x3;
    table_entries(upper)[0] = directory | 0x3;
    table_entries(upper)[1] = 0x7f0000000000ull | 0x3;  // present, past the readable limit
    table_entries(directory)[0] = leaf_target | 0x83;   // 2 MiB page
    table_entries(directory)[1] = table | 0x3;
    table_entries(directory)[2] = 0x1e000000;           // not present
    table_entries(table)[0] = leaf_target | 0x3;        // 4 KiB page
    // Pattern in what the leaves map: read as a table it would name pages.
    for (unsigned i = 0; i < 512; ++i) table_entries(leaf_target)[i] = 0x1e000000 | 0x3;
    fake_machine.cr3 = top | 0x18;  // flag bits below the address

    add_slot(0x1e000000, 0x2800000);
    memory_map_candidate_scan(&block, image_output, 0x200000);
    pages.release();

    std::vector<uint64_t> expected = steps(0x1e000000, 0x1fc00000);
    expected.push_back(0x20400000);
    expected.push_back(0x20600000);
    EXPECT_EQ(candidates(), expected);
}

// The tree is walked once and kept as runs of adjacent pages; a tree whose
// pages fall into more runs than that list holds is walked place by place.
// Either way every place covering a table page is refused, whether the runs
// grow upwards, downwards or the page is named twice; the pages that would
// fall past a full list are the ones that decide the last case.
TEST_F(KaslrTest, PageTableTreeOfManyPagesRemovesEveryCoveringPlace) {
    const uint64_t top = 0x21000000, upper = 0x21001000, directory = 0x21002000;
    auto scattered = [](uint64_t base, unsigned count, int64_t stride) {
        std::vector<uint64_t> v;
        for (unsigned i = 0; i < count; ++i) v.push_back(uint64_t(int64_t(base) + stride * int64_t(i)));
        return v;
    };
    struct {
        const char* name;
        std::vector<uint64_t> tables;  // the page tables the directory names, in its order
    } cases[] = {
        // Two pages across a 2 MiB boundary: a run that lost the page it
        // grew by would leave the place on that page open.
        {"runs growing upwards", scattered(0x221ff000, 2, 0x1000)},
        {"runs growing downwards", scattered(0x22a00000, 2, -0x1000)},
        {"a page named twice", {0x22400000, 0x22400000, 0x23000000}},
        {"more runs than the list holds", [&] {
             std::vector<uint64_t> v = scattered(0x22000000, table_page_run_capacity, 0x2000);
             v.push_back(0x22400000);
             v.push_back(0x23a00000);
             return v;
         }()},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        SetUp();
        std::vector<uint64_t> pages = {top, upper, directory};
        for (uint64_t t : tc.tables)
            if (std::find(pages.begin(), pages.end(), t) == pages.end()) pages.push_back(t);
        fixed_pages mapped(pages);
        if (mapped.missing) GTEST_SKIP() << "no page at " << std::hex << mapped.missing << " in this process";
        table_entries(top)[0] = upper | 0x3;
        table_entries(upper)[0] = directory | 0x3;
        for (size_t i = 0; i < tc.tables.size(); ++i) table_entries(directory)[i] = tc.tables[i] | 0x3;
        fake_machine.cr3 = top;

        add_slot(0x20000000, 0x4000000);
        memory_map_candidate_scan(&block, image_output, 0x200000);
        mapped.release();

        std::vector<uint64_t> expected;
        for (uint64_t c : steps(0x20000000, 0x23e00000)) {
            bool covers = false;
            for (uint64_t a : pages) covers = covers || (a >= c && a < c + 0x200000);
            if (!covers) expected.push_back(c);
        }
        EXPECT_EQ(candidates(), expected);
    }
}

// The record list is walked for every place: a list that does not end (a
// record pointing back into it) halts with a message once the walk passes
// its limit, rather than spinning for ever; a list of exactly the limit is
// still walked to its end.
TEST_F(KaslrTest, RecordListThatDoesNotEndHalts) {
    struct {
        const char* name;
        unsigned records;
        unsigned last_points_to;  // index of the record the last one points back to, or records = none
        bool halts;
    } cases[] = {
        {"limit records, ends", setup_record_walk_limit, setup_record_walk_limit, false},
        {"one past the limit", setup_record_walk_limit + 1, setup_record_walk_limit + 1, true},
        {"record points to itself", 1, 0, true},
        {"two records point to each other", 2, 0, true},
        {"loop back into the middle", 10, 4, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        SetUp();
        std::vector<setup_record> records(tc.records);
        for (unsigned i = 0; i < tc.records; ++i)
            records[i] = {i + 1 < tc.records ? reinterpret_cast<uint64_t>(&records[i + 1]) : 0, 1, 0};
        if (tc.last_points_to < tc.records)
            records.back().next_record_address = reinterpret_cast<uint64_t>(&records[tc.last_points_to]);
        block.header_copy.setup_record_head = reinterpret_cast<uint64_t>(records.data());
        add_slot(0x2000000, 0x400000);
        if (tc.halts) {
            EXPECT_THROW(memory_map_candidate_scan(&block, image_output, 0x200000), fake_halt);
            EXPECT_EQ(serial_text(), "\n\nSetup record list does not end\n\n -- System halted");
        } else {
            memory_map_candidate_scan(&block, image_output, 0x200000);
            EXPECT_EQ(candidates(), steps(0x2000000, 0x2200000));
        }
    }
}

// Only the first 512 places found are kept; the scan still runs to the end.
TEST_F(KaslrTest, CandidateTableHoldsFirst512) {
    cpu_has(true, true);
    heap_start_addr = heap_limit_addr = 0;
    fake_machine.running_copy = {0, 0};
    add_slot(0x1000000, GiB - 0x1000000);  // 504 places of 2 MiB
    add_slot(0x1000000, GiB - 0x1000000);  // 504 more, only 8 of them kept

    uint64_t result = pick_output_address(&block, as_input(0), 0, image_output, 0x200000);

    ASSERT_EQ(candidate_count, 512u);
    EXPECT_EQ(candidate_table[503], 0x3fe00000u);
    EXPECT_EQ(candidate_table[504], 0x1000000u);
    EXPECT_EQ(candidate_table[511], 0x1e00000u);
    EXPECT_EQ(result, candidate_table[entropy_value(&block) % 512]);
}

// A count above the block's 128 slots reads those 128 and no bytes past them.
TEST_F(KaslrTest, SlotCountAbove128ReadsOnly128) {
    for (unsigned i = 0; i < 128; ++i) add_slot(i * MiB, MiB, AddressRangeReserved);
    block.e820_slot_count = 200;
    const e820_slot beyond{MiB, GiB - MiB, AddressRangeMemory};
    std::memcpy(block.unused_cd0, &beyond, sizeof beyond);

    memory_map_candidate_scan(&block, image_output, 0x200000);
    EXPECT_EQ(candidate_count, 0u);

    block.e820_slots[127] = beyond;
    memory_map_candidate_scan(&block, image_output, 0x200000);
    EXPECT_EQ(candidate_count, 504u);
}

TEST_F(KaslrTest, DisabledOrNowhereToGoKeepsOutput) {
    struct {
        const char* cmdline;
        bool usable_ram;
        const char* message;
        bool flag;
    } cases[] = {
        {nullptr, true, "KASLR disabled by cmdline...\n", false},
        {"nokaslr", true, "KASLR disabled by cmdline...\n", false},
        {"quiet nokaslr console=ttyS0", true, "KASLR disabled by cmdline...\n", false},
        {"nokaslrx", false, "KASLR could not find suitable E820 region...\n", true},
        {"quiet", false, "KASLR could not find suitable E820 region...\n", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.cmdline ? tc.cmdline : "(no command line)");
        SetUp();
        cpu_has(true, true);
        set_cmdline(tc.cmdline);
        add_slot(GiB, GiB);  // never usable: begins at 1 GiB
        add_slot(MiB, GiB - MiB, tc.usable_ram ? AddressRangeMemory : AddressRangeReserved);

        EXPECT_EQ(pick(), image_output);
        EXPECT_EQ(serial_text(), tc.message);
        EXPECT_EQ(bool(block.header_copy.loader_flags & layout_randomized_flag), tc.flag);
        EXPECT_EQ(fake_machine.rdrand_calls, 0u);
    }
}

TEST_F(KaslrTest, EntropySourcesAndMessages) {
    struct {
        bool rdrand;
        int rdrand_failures;
        bool tsc;
        const char* message;
        unsigned rdrand_calls;
        bool rdrand_mixed;
        bool timer_read;
    } cases[] = {
        {true, 0, true, "KASLR using RDRAND RDTSC...\n", 1, true, false},
        {true, 0, false, "KASLR using RDRAND...\n", 1, true, false},
        {true, 9, true, "KASLR using RDRAND RDTSC...\n", 10, true, false},
        {true, -1, true, "KASLR using RDRAND RDTSC...\n", 10, false, false},
        {true, -1, false, "KASLR using RDRAND i8254...\n", 10, false, true},
        {false, 0, true, "KASLR using RDTSC...\n", 0, false, false},
        {false, 0, false, "KASLR using i8254...\n", 0, false, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.message);
        SCOPED_TRACE(tc.rdrand_failures);
        uint64_t results[2];
        for (int run = 0; run < 2; ++run) {
            SetUp();
            cpu_has(tc.rdrand, tc.tsc);
            fake_machine.rdrand_failures = tc.rdrand_failures;
            fake_machine.rdrand_value = run == 0 ? 0x1111 : 0x2222;
            fake_machine.tsc_value = 0x123456789;
            results[run] = entropy_value(&block);
            EXPECT_EQ(serial_text(), tc.message);
            EXPECT_EQ(fake_machine.rdrand_calls, tc.rdrand_calls);
            EXPECT_EQ(fake_port_bytes(0x43).size(), tc.timer_read ? 1u : 0u);
        }
        // Only a value that RDRAND delivered within its 10 attempts is mixed in.
        EXPECT_EQ(results[0] != results[1], tc.rdrand_mixed);
    }
}

// Words from the whole block feed the value.
TEST_F(KaslrTest, EntropyDependsOnTheBlock) {
    cpu_has(false, true);
    uint64_t base = entropy_value(&block);
    for (size_t offset : {size_t(0), size_t(0x211), size_t(0x2d0), size_t(0xff8)}) {
        SCOPED_TRACE(offset);
        reinterpret_cast<uint8_t*>(&block)[offset] ^= 0x80;
        EXPECT_NE(entropy_value(&block), base);
        reinterpret_cast<uint8_t*>(&block)[offset] ^= 0x80;
    }
    EXPECT_EQ(entropy_value(&block), base);
}

TEST(KaslrEntropy, FoldAddsBothHalvesOfTheProduct) {
    const std::pair<uint64_t, uint64_t> cases[] = {
        {0, 0},
        {1, 0x5d6008cbf3848dd3},
        {2, 0xbac01197e7091ba6},
        // (2^64 - 1) * m = m * 2^64 - m: halves m - 1 and 2^64 - m.
        {~0ull, ~0ull},
        {1ull << 63, (0x5d6008cbf3848dd3ull << 63) + (0x5d6008cbf3848dd3ull >> 1)},
    };
    for (auto [r, folded] : cases) EXPECT_EQ(entropy_fold(r), folded) << std::hex << r;
}

TEST(KaslrEntropy, BannerIsWholeZeroPaddedWords) {
    size_t length = std::strlen(build_banner);
    ASSERT_GT(build_banner_word_count, 0u);
    EXPECT_GT(build_banner_word_count * 8, length);
    EXPECT_LE(build_banner_word_count * 8, length + 8);
    for (size_t i = length; i < build_banner_word_count * 8; ++i) EXPECT_EQ(build_banner[i], 0) << i;
    EXPECT_EQ(std::string(build_banner).rfind("Orvik ", 0), 0u);
}

// The read-back command is repeated while the status reports a null count;
// the count of the last read comes low byte first.
TEST(KaslrEntropy, TimerReadBackRepeatsWhileNullCount) {
    fake_machine_reset();
    std::vector<uint8_t> counter0 = {0x40, 0x11, 0x22, 0x7f, 0x33, 0x44, 0x3f, 0x34, 0x12};
    size_t next = 0;
    fake_machine.port_read_handler = [&](uint16_t port) -> uint8_t {
        EXPECT_EQ(port, 0x40);
        return next < counter0.size() ? counter0[next++] : 0;
    };
    EXPECT_EQ(pit_counter_read(), 0x1234);
    EXPECT_EQ(next, counter0.size());
    EXPECT_EQ(fake_port_bytes(0x43), (std::vector<uint8_t>{0xc2, 0xc2, 0xc2}));
    EXPECT_EQ(fake_machine.port_writes.size(), 3u);
}

// No timer behind the ports (the bus reads 0xff): the read gives up.
TEST(KaslrEntropy, TimerThatNeverSettlesDoesNotStopTheBoot) {
    fake_machine_reset();
    fake_machine.port_values[0x40] = 0xff;
    EXPECT_EQ(pit_counter_read(), 0xffff);
    EXPECT_EQ(fake_port_bytes(0x43).size(), 0xffffu);
}

}  // namespace
