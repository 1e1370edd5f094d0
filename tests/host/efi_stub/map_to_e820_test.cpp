// The conversion of a firmware memory map into e820 slots: the type table,
// merging of a descriptor into the last slot only, and the overflow record
// beyond 128 slots. No firmware is involved: the map is named by the
// block's firmware_info, as exit_boot leaves it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "map_to_e820.h"
#include "fake_firmware.h"

namespace {

// One descriptor as a test writes it, with the length in 4 KiB pages; slot below counts bytes, so
// 0x10 pages become 0x10000.
struct desc {
    uint32_t type;
    uint64_t start, pages;
};
struct slot {
    uint64_t base, length;
    uint32_t type;
    bool operator==(const slot&) const = default;
};
std::ostream& operator<<(std::ostream& o, const slot& s) {
    // The stream is put back to decimal for the type, as std::hex stays in force until changed.
    return o << "{" << std::hex << s.base << ", " << s.length << ", " << std::dec << s.type << "}";
}

class map_to_e820_test : public ::testing::Test {
protected:
    // A zeroed block means an empty setup record list, which the tests without a loader's list
    // rely on.
    void SetUp() override { std::memset(&block, 0, sizeof block); }

    // The map in the firmware's layout (48-byte stride, filler between
    // descriptors), named by firmware_info.
    void give_map(const std::vector<desc>& descriptors, uint32_t stride = 48) {
        // The filler makes a read at the wrong stride give nonsense values. The extra byte keeps
        // the buffer from being empty and is not counted in memory_map_bytes.
        bytes.assign(descriptors.size() * stride + 1, 0xee);
        for (size_t i = 0; i < descriptors.size(); ++i) {
            EFI_MEMORY_DESCRIPTOR d{};
            d.Type = descriptors[i].type;
            d.PhysicalStart = descriptors[i].start;
            d.NumberOfPages = descriptors[i].pages;
            // Copied bytewise because a stride such as 41 misaligns the descriptors. The limit
            // keeps the 32-byte stride from writing a 40-byte descriptor past the buffer.
            std::memcpy(bytes.data() + i * stride, &d, std::min<size_t>(sizeof d, stride));
        }
        // The address is handed over in two 32-bit halves. It points into the fixture's vector, so
        // it holds until the next give_map.
        const uint64_t at = reinterpret_cast<uintptr_t>(bytes.data());
        block.firmware.memory_map_low = uint32_t(at);
        block.firmware.memory_map_high = uint32_t(at >> 32);
        block.firmware.descriptor_size = stride;
        block.firmware.memory_map_bytes = uint32_t(descriptors.size() * stride);
    }
    // Room for the descriptors beyond the 128th of a map of n, as exit_boot sizes it.
    e820_overflow_room room_for(uint64_t n) {
        // The filler shows whether the record was touched. The room returned points into
        // record_bytes, so a later room_for call replaces it.
        record_bytes.assign(e820_overflow_record_bytes(n), 0xdd);
        return {reinterpret_cast<e820_overflow_record*>(record_bytes.data()), record_bytes.size()};
    }
    std::vector<slot> block_slots() const {
        std::vector<slot> out;
        for (unsigned i = 0; i < block.e820_slot_count; ++i)
            out.push_back({block.e820_slots[i].range_base, block.e820_slots[i].range_length,
                           block.e820_slots[i].range_type});
        return out;
    }
    // n adjacent one-page descriptors of alternating types 7 and 9, which never merge.
    static std::vector<desc> alternating(unsigned n, uint64_t from = 0x100000) {
        std::vector<desc> out;
        // Each page touches the one before, but type 7 becomes range type 1 and type 9 becomes 3,
        // so neighbours always differ. Even indexes are usable memory, odd ones ACPI tables.
        for (unsigned i = 0; i < n; ++i) out.push_back({i % 2 ? 9u : 7u, from + i * 0x1000ull, 1});
        return out;
    }

    boot_parameter_block block;
    std::vector<uint8_t> bytes, record_bytes;
};

TEST_F(map_to_e820_test, EveryUefiTypeHasItsRangeTypeAndTypesAbove14NoSlot) {
    std::vector<desc> map;
    // Starts are 0x100000 apart and ranges 0x2000 long, so neighbours of the same range type, such
    // as UEFI types 1 to 4, do not meet and cannot merge.
    for (uint32_t t = 0; t <= 16; ++t) map.push_back({t, 0x100000ull * (t + 1), 2});
    map.push_back({20, 0x2000000, 2});
    give_map(map);
    ASSERT_TRUE(map_to_e820(&block, {}));
    // Indexed by UEFI type, 0 to 14. The map also has 15, 16 and 20, which must add nothing, hence
    // 15 slots from 18 descriptors.
    const uint32_t want[] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7};
    ASSERT_EQ(block.e820_slot_count, 15);
    for (uint32_t t = 0; t < 15; ++t)
        EXPECT_EQ(block_slots()[t], (slot{0x100000ull * (t + 1), 0x2000, want[t]})) << "UEFI type " << t;
    // This is 32 MiB and not a sum over the map, whose five usable ranges of 8 KiB make 40 KiB.
    EXPECT_EQ(block.above_1m_kib, 0x8000u);
    EXPECT_EQ(block.header_copy.setup_record_head, 0u);
}

struct merge_case {
    const char* what;
    std::vector<desc> map;
    std::vector<slot> slots;
};

void PrintTo(const merge_case& c, std::ostream* o) { *o << c.what; }

// Joins the fixture with the parameter interface, so the cases can use give_map and block_slots.
class merging : public map_to_e820_test, public ::testing::WithParamInterface<merge_case> {};

// A descriptor joins the last slot if its range type is the same and its start is that slot's end.
// Types 3 and 7 both become 1, and 0x100000 + 0x10 pages ends at 0x110000, so the first case gives
// one slot of 0x30 pages.
TEST_P(merging, OnlyTheLastSlotGrowsAndOnlyWhenTypeAndEndMeet) {
    give_map(GetParam().map);
    ASSERT_TRUE(map_to_e820(&block, {}));
    EXPECT_EQ(block_slots(), GetParam().slots);
}

INSTANTIATE_TEST_SUITE_P(
    e820, merging,
    ::testing::Values(
        merge_case{"boot_services_code_then_free_memory_is_one_usable_slot",
                   {{3, 0x100000, 0x10}, {7, 0x110000, 0x20}}, {{0x100000, 0x30000, 1}}},
        merge_case{"free_memory_then_acpi_tables_stay_two",
                   {{7, 0x100000, 0x10}, {9, 0x110000, 0x20}}, {{0x100000, 0x10000, 1}, {0x110000, 0x20000, 3}}},
        merge_case{"a_gap_keeps_two", {{7, 0x100000, 0x10}, {7, 0x111000, 0x10}},
                   {{0x100000, 0x10000, 1}, {0x111000, 0x10000, 1}}},
        merge_case{"a_skipped_type_between_does_not_part_them",
                   {{7, 0x100000, 0x10}, {20, 0x200000, 0x10}, {7, 0x110000, 0x10}}, {{0x100000, 0x20000, 1}}},
        merge_case{"a_range_that_meets_an_earlier_slot_stays_apart",
                   {{7, 0x100000, 0x10}, {9, 0x800000, 0x10}, {7, 0x110000, 0x10}},
                   {{0x100000, 0x10000, 1}, {0x800000, 0x10000, 3}, {0x110000, 0x10000, 1}}},
        merge_case{"ranges_listed_downwards_stay_apart", {{7, 0x110000, 0x10}, {7, 0x100000, 0x10}},
                   {{0x110000, 0x10000, 1}, {0x100000, 0x10000, 1}}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(map_to_e820_test, TheDescriptorSizeIsTheStride) {
    for (uint32_t stride : {64u, 41u, 44u}) {  // fields misaligned at the last two
        SCOPED_TRACE(stride);
        // The ranges are far apart, so three slots come out only if each descriptor is read at its
        // own multiple of the stride.
        give_map({{7, 0x100000, 1}, {9, 0x200000, 1}, {7, 0x300000, 2}}, stride);
        ASSERT_TRUE(map_to_e820(&block, {}));
        EXPECT_EQ(block_slots(), (std::vector<slot>{{0x100000, 0x1000, 1}, {0x200000, 0x1000, 3},
                                                    {0x300000, 0x2000, 1}}));
    }
    // A stride shorter than a descriptor would read past the map's end.
    give_map({{7, 0x100000, 1}}, 32);
    EXPECT_FALSE(map_to_e820(&block, {}));
}

TEST_F(map_to_e820_test, AHundredDescriptorsNeedNoRecord) {
    give_map(alternating(100));
    ASSERT_TRUE(map_to_e820(&block, {}));
    EXPECT_EQ(block.e820_slot_count, 100);
    // Index 99 is odd, so this is a type 9 descriptor with range type 3.
    EXPECT_EQ(block_slots()[99], (slot{0x100000 + 99 * 0x1000, 0x1000, 3}));
    EXPECT_EQ(block.header_copy.setup_record_head, 0u);
}

// Two of the loader's records; the overflow record goes after them.
TEST_F(map_to_e820_test, TwoHundredDescriptorsFillTheBlockAndARecordOf72AtTheListsEnd) {
    setup_record loader_records[2] = {};
    block.header_copy.setup_record_head = reinterpret_cast<uintptr_t>(&loader_records[0]);
    loader_records[0].next_record_address = reinterpret_cast<uintptr_t>(&loader_records[1]);
    const std::vector<desc> map = alternating(200);
    give_map(map);
    const e820_overflow_room room = room_for(200);
    // Beyond the block's 128 slots, 200 descriptors leave 72 of 20 bytes each, behind a 16-byte
    // record header: 1456 bytes.
    ASSERT_EQ(room.bytes, 72u * 20 + 16);
    ASSERT_TRUE(map_to_e820(&block, room));

    EXPECT_EQ(block.e820_slot_count, 128);
    EXPECT_EQ(block_slots()[127], (slot{0x100000 + 127 * 0x1000, 0x1000, 3}));
    // The loader's own link must stay; the new record is hung on the second record, whose link was
    // 0.
    EXPECT_EQ(loader_records[0].next_record_address, reinterpret_cast<uintptr_t>(&loader_records[1]));
    EXPECT_EQ(loader_records[1].next_record_address, reinterpret_cast<uintptr_t>(room.record));
    EXPECT_EQ(room.record->next_record_address, 0u);
    EXPECT_EQ(room.record->record_type, 1u);
    EXPECT_EQ(room.record->record_payload_bytes, 72u * 20);
    for (unsigned k = 0; k < 72; ++k) {
        // Copied out because 20-byte slots behind a 16-byte header are not all aligned for 64-bit
        // fields: the second starts at offset 36.
        e820_slot s;
        std::memcpy(&s, &room.record->overflow_slots[k], sizeof s);
        // Nothing merged, so overflow slot k comes from descriptor 128 + k.
        const desc& d = map[128 + k];
        ASSERT_EQ((slot{s.range_base, s.range_length, s.range_type}), (slot{d.start, 0x1000, d.type == 7 ? 1u : 3u}))
            << "overflow slot " << k;
    }
}

TEST_F(map_to_e820_test, AnEmptyListGetsTheRecordAsItsHead) {
    // One descriptor more than the block holds, the smallest map that needs the record: one slot,
    // 20 bytes of payload.
    give_map(alternating(129));
    const e820_overflow_room room = room_for(129);
    ASSERT_TRUE(map_to_e820(&block, room));
    EXPECT_EQ(block.header_copy.setup_record_head, reinterpret_cast<uintptr_t>(room.record));
    EXPECT_EQ(room.record->record_payload_bytes, 20u);
}

// 110 slots of their own, then 20 descriptors that merge pairwise into 10.
TEST_F(map_to_e820_test, ADescriptorCountAbove128ThatMergesBelowItLinksNoRecord) {
    std::vector<desc> map = alternating(110);
    // k / 2 % 2 gives types in pairs: 7, 7, 9, 9 and so on. The first pair is type 7 and follows
    // descriptor 109 of type 9, so it does not merge backwards, and the total is 110 + 10 = 120.
    for (unsigned k = 0; k < 20; ++k) map.push_back({k / 2 % 2 ? 9u : 7u, 0x100000 + (110 + k) * 0x1000ull, 1});
    ASSERT_EQ(map.size(), 130u);
    give_map(map);
    // Room is sized by the descriptor count, before it is known how many of them merge.
    const e820_overflow_room room = room_for(130);
    ASSERT_TRUE(map_to_e820(&block, room));
    EXPECT_EQ(block.e820_slot_count, 120);
    // The last pair is k = 18 and 19, of type 9, starting at page 110 + 18 = 128 of the map.
    EXPECT_EQ(block_slots()[119], (slot{0x100000 + 128 * 0x1000, 0x2000, 3}));
    EXPECT_EQ(block.header_copy.setup_record_head, 0u);
    EXPECT_EQ(record_bytes[0], 0xdd) << "the unused record is left as it is";
}

TEST_F(map_to_e820_test, MoreSlotsThanTheRecordHoldsFailTheConversion) {
    give_map(alternating(200));
    EXPECT_FALSE(map_to_e820(&block, {})) << "no record";
    // Sized for 199 descriptors it holds 71 slots, one short of the 72 needed.
    e820_overflow_room small = room_for(199);
    EXPECT_FALSE(map_to_e820(&block, small)) << "a record sized for a smaller map";
}

// A loader's list that loops: the walk to its end gives up at the limit, so
// the conversion fails instead of spinning, and the list is left as it was.
TEST_F(map_to_e820_test, ALoaderListThatDoesNotEndFailsTheConversion) {
    setup_record loader_records[2] = {};
    loader_records[0].next_record_address = reinterpret_cast<uintptr_t>(&loader_records[1]);
    loader_records[1].next_record_address = reinterpret_cast<uintptr_t>(&loader_records[0]);
    block.header_copy.setup_record_head = reinterpret_cast<uintptr_t>(&loader_records[0]);
    give_map(alternating(200));
    // The room is large enough here, so the failure comes from the looping list and not from the
    // record's size.
    EXPECT_FALSE(map_to_e820(&block, room_for(200)));
    // The second record still points back to the first, so the overflow record was not linked in.
    EXPECT_EQ(loader_records[1].next_record_address, reinterpret_cast<uintptr_t>(&loader_records[0]));
}

}  // namespace
