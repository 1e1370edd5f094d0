// The stub's memory services against the fake firmware: the map reader's
// retries, the two page allocators' placement and refusal rules, page
// release and the image move.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fake_firmware.h"
#include "fw_memory.h"

namespace {

using pages_list = std::vector<std::pair<uint64_t, uint64_t>>;

// The fake is reset before a test, and afterwards no pool buffer may still be held. A test that
// receives a map buffer must therefore take it out of live_pools and free it before it ends.
class efi_memory_test : public ::testing::Test {
protected:
    void SetUp() override { fake_firmware_reset(); }
    void TearDown() override { EXPECT_TRUE(fake_firmware.live_pools.empty()) << "a map buffer was not released"; }

    // The addresses AllocatePages was asked for, in order.
    static std::vector<uint64_t> asked() {
        std::vector<uint64_t> out;
        for (auto& [address, pages] : fake_firmware.page_requests) out.push_back(address);
        return out;
    }
    static void refuse(std::vector<uint64_t> addresses) {
        // The list is captured by copy because the hook runs after this call has returned. A
        // request matches when its start equals a listed address, whatever its page count. A
        // second call replaces the first list.
        fake_firmware.pages_refuse = [addresses](uint64_t a, uint64_t) {
            for (uint64_t r : addresses)
                if (r == a) return true;
            return false;
        };
    }
};

// --- fw_memory_map ---------------------------------------------------------

TEST_F(efi_memory_test, MapReaderRetriesWithTheReportedSizePlus40UntilTheMapFits) {
    fake_firmware.map.assign(60, {EfiConventionalMemory, 0x100000, 1});  // 60 * 48 = 0xb40 bytes > 0x528
    // Three "too small" answers in a row, each reporting the whole map's size.
    fake_firmware.get_map_answers = {EFI_BUFFER_TOO_SMALL, EFI_BUFFER_TOO_SMALL, EFI_BUFFER_TOO_SMALL};
    uint64_t map = 0, size = 0, dsize = 0, key = 0;
    uint32_t version = 0;
    ASSERT_EQ(fw_memory_map(&map, &size, &dsize, &version, &key), EFI_SUCCESS);
    const uint64_t whole = 60 * 48;
    // The first try offers 0x528 = 1320 bytes, room for 27 descriptors of 48. The refusal reports
    // 2880, so the next size is 2920. Later refusals report 2880 again and the size stays 2920:
    // the 40 is added to the reported size and does not pile up.
    EXPECT_EQ(fake_firmware.pool_sizes, (std::vector<uint64_t>{0x528, whole + 40, whole + 40, whole + 40}));
    EXPECT_EQ(fake_firmware.get_map_sizes, (std::vector<uint64_t>{0x528, whole + 40, whole + 40, whole + 40}));
    EXPECT_EQ(fake_firmware.freed_pools.size(), 3u);  // every refused buffer
    EXPECT_EQ(size, whole) << "the size the firmware wrote, not the buffer's";
    EXPECT_EQ(dsize, 48u);
    EXPECT_EQ(version, 1u);
    EXPECT_EQ(key, fake_firmware.map_key);
    ASSERT_EQ(fake_firmware.live_pools.count(map), 1u) << "the buffer is the caller's";
    // The success status made this test the owner. Left in live_pools, the buffer would fail the
    // check in TearDown.
    fake_firmware.live_pools.erase(map);
    std::free(reinterpret_cast<void*>(map));
}

TEST_F(efi_memory_test, MapReaderHandsBackOtherFailuresAfterReleasingItsBuffer) {
    // A status other than "too small" ends the loop: one freed buffer means there was no second
    // try.
    fake_firmware.get_map_answers = {EFI_INVALID_PARAMETER};
    uint64_t map = 0, size = 0, dsize = 0;
    EXPECT_EQ(fw_memory_map(&map, &size, &dsize, nullptr, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fake_firmware.freed_pools.size(), 1u);

    // Clears the records of the first half, so that the empty get_map_sizes below speaks for this
    // call alone. Without a pool buffer the reader must stop before it asks for the map.
    fake_firmware_reset();
    fake_firmware.pool_refuses = [](uint64_t) { return true; };
    EXPECT_EQ(fw_memory_map(&map, &size, &dsize, nullptr, nullptr), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(fake_firmware.get_map_sizes.empty());
}

// --- fw_alloc_high and fw_alloc_low: placement -------------------------------

struct placement_case {
    // Also turned into the test's name, so it must stay distinct from the other rows even after
    // punctuation and spaces have become underscores.
    const char* what;
    bool high;
    std::vector<fake_descriptor> map;
    uint64_t size, alignment, limit;
    std::vector<uint64_t> refused;
    EFI_STATUS status;
    std::vector<uint64_t> asked;  // AllocatePages requests, in order; the last one is the result on success
};

// GoogleTest finds this by argument-dependent lookup; without it a failing row would be shown as a
// dump of the struct's bytes.
void PrintTo(const placement_case& c, std::ostream* o) { *o << c.what; }

class placement : public efi_memory_test, public ::testing::WithParamInterface<placement_case> {};

TEST_P(placement, PlacesOrRefusesAsTheMapAllows) {
    const placement_case& c = GetParam();
    fake_firmware.map = c.map;
    refuse(c.refused);
    uint64_t address = 0xdead;
    EFI_STATUS s = c.high ? fw_alloc_high(c.size, c.alignment, &address, c.limit)
                          : fw_alloc_low_below(c.size, c.alignment, &address, c.limit);
    EXPECT_EQ(s, c.status);
    EXPECT_EQ(asked(), c.asked);
    if (c.status == EFI_SUCCESS) {
        // The search stops at the first request that is granted, so the last address asked for is
        // the one handed out.
        EXPECT_EQ(address, c.asked.back());
        EXPECT_EQ(fake_firmware.page_requests.back().second, fw_page_count(c.size));
    } else {
        EXPECT_EQ(address, 0xdeadu) << "no address on failure";
    }
    EXPECT_EQ(fake_firmware.get_map_sizes.size(), 1u) << "the map is read once, whatever the refusals";
}

constexpr uint64_t no_limit = ~0ull;
const fake_descriptor low_free{EfiConventionalMemory, 0x0, 0x100};          // 0 - 1 MiB
const fake_descriptor mid_free{EfiConventionalMemory, 0x1000000, 0x1000};   // 16 - 32 MiB
const fake_descriptor wide_free{EfiConventionalMemory, 0x40000000, 0x80000};  // 1 - 3 GiB
// Big enough for the requests made against it, so when it is passed over the reason is its type.
const fake_descriptor busy{EfiBootServicesData, 0x2000000, 0x10000};         // 32 - 288 MiB

// High rows subtract the size from the range's end or the limit, whichever is lower, and round
// down: 0x7fffffff - 0x800 = 0x7ffff7ff gives 0x7ffff000. With alignment 1 the result still falls
// on a page: 0x1800123 - 0x10 = 0x1800113 gives 0x1800000. Low rows round the range's start up:
// 0x1234000 at 2 MiB gives 0x1400000. In the last row 0x40000000 + 0x2000 ends above 0x40001000,
// so the search goes on to the 16 MiB range.
INSTANTIATE_TEST_SUITE_P(
    efi_alloc, placement,
    ::testing::Values(
        placement_case{"high: the limit cuts a range", true, {wide_free}, 0x800, 0x1000, 0x7fffffff, {},
                       EFI_SUCCESS, {0x7ffff000}},
        placement_case{"high: the highest fit over the whole map", true, {wide_free, mid_free, low_free}, 0x3000,
                       0x1000, no_limit, {}, EFI_SUCCESS, {0xbfffd000}},
        placement_case{"high: alignment 1 places on a page", true, {mid_free}, 0x10, 1, 0x1800123, {},
                       EFI_SUCCESS, {0x1800000}},
        placement_case{"high: only conventional memory with enough pages", true,
                       {busy, {EfiConventionalMemory, 0x3000000, 1}, mid_free}, 0x2000, 0x1000, no_limit, {},
                       EFI_SUCCESS, {0x1ffe000}},
        placement_case{"high: a place at 0 is no place", true, {{EfiConventionalMemory, 0, 1}}, 0x1000, 0x1000,
                       no_limit, {}, EFI_NOT_FOUND, {}},
        placement_case{"high: after a refusal the next try ends at or below it", true, {wide_free, mid_free},
                       0x2000, 0x1000, 0x80000000, {0x7fffe000, 0x7fffc000}, EFI_SUCCESS,
                       {0x7fffe000, 0x7fffc000, 0x7fffa000}},
        placement_case{"high: every place refused", true, {{EfiConventionalMemory, 0x100000, 4}}, 0x2000, 0x1000,
                       no_limit, {0x102000, 0x100000}, EFI_NOT_FOUND, {0x102000, 0x100000}},
        placement_case{"high: no conventional memory", true, {busy}, 0x1000, 0x1000, no_limit, {}, EFI_NOT_FOUND,
                       {}},
        placement_case{"low: a range at 0 gives the alignment", false, {low_free}, 0x800, 8, no_limit, {},
                       EFI_SUCCESS, {0x1000}},
        placement_case{"low: a range at 0 with 2 MiB alignment does not fit", false, {low_free, mid_free},
                       0x1000, 0x200000, no_limit, {}, EFI_SUCCESS, {0x1000000}},
        placement_case{"low: raised to the alignment", false, {{EfiConventionalMemory, 0x1234000, 0x800}},
                       0x1000, 0x200000, no_limit, {}, EFI_SUCCESS, {0x1400000}},
        placement_case{"low: first fit in map order, not the lowest", false, {wide_free, busy, mid_free}, 0x1000,
                       0x1000, no_limit, {}, EFI_SUCCESS, {0x40000000}},
        placement_case{"low: a refusal moves on to the next range", false, {mid_free, wide_free}, 0x1000, 0x1000,
                       no_limit, {0x1000000}, EFI_SUCCESS, {0x1000000, 0x40000000}},
        placement_case{"low: every fit refused", false, {mid_free, wide_free}, 0x1000, 0x1000, no_limit,
                       {0x1000000, 0x40000000}, EFI_NOT_FOUND, {0x1000000, 0x40000000}},
        placement_case{"low: an empty map", false, {}, 0x1000, 0x1000, no_limit, {}, EFI_NOT_FOUND, {}},
        placement_case{"low below a limit skips what would end above it", false, {wide_free, mid_free}, 0x2000,
                       0x1000, 0x40001000, {}, EFI_SUCCESS, {0x1000000}}),
    [](const auto& info) {
        // GoogleTest wants letters, digits and underscores here: "low: an empty map" becomes
        // "low__an_empty_map". The cast to uint8_t keeps the argument of isalnum from being
        // negative, which would be undefined.
        std::string name = info.param.what;
        for (char& ch : name)
            if (!isalnum(uint8_t(ch))) ch = '_';
        return name;
    });

TEST_F(efi_memory_test, LowAllocatorHasNoUpperBound) {
    // The range starts exactly at 4 GiB, so a 32-bit limit in this entry point would leave nothing
    // to find.
    fake_firmware.map = {{EfiConventionalMemory, 0x100000000ull, 0x100}};
    uint64_t address = 0;
    EXPECT_EQ(fw_alloc_low(0x1000, 0x1000, &address), EFI_SUCCESS);
    EXPECT_EQ(address, 0x100000000ull);
}

TEST_F(efi_memory_test, FreePagesRoundsUpAndIgnoresZero) {
    // The byte size comes first, then the address. 0x1001 bytes are one byte over a page, hence 2
    // pages below.
    fw_free_pages(0, 0x1000000);
    EXPECT_TRUE(fake_firmware.freed_pages.empty());
    fw_free_pages(0x1001, 0x1000000);
    EXPECT_EQ(fake_firmware.freed_pages, (pages_list{{0x1000000, 2}}));
}

TEST_F(efi_memory_test, LowestWriteBackBaseOverTheWholeMap) {
    // The lowest start among the descriptors with EFI_MEMORY_WB wins, whatever their type or
    // position. 0x1000 is lower but lacks that attribute, so the reserved range at 0x2000 beats
    // 0x5000.
    fake_firmware.map = {{EfiConventionalMemory, 0x5000, 1, EFI_MEMORY_WB},
                         {EfiReservedMemoryType, 0x2000, 1, EFI_MEMORY_WB | 1},
                         {EfiConventionalMemory, 0x1000, 1, 1}};
    EXPECT_EQ(fw_lowest_wb_base(), 0x2000u);
    fake_firmware.map = {{EfiConventionalMemory, 0x1000, 1, 1}};
    EXPECT_EQ(fw_lowest_wb_base(), ~0ull);
    // A failed map read gives the same value as a map without write-back memory, so a caller
    // cannot tell the two apart.
    fake_firmware.get_map_answers = {EFI_INVALID_PARAMETER};
    EXPECT_EQ(fw_lowest_wb_base(), ~0ull);
}

// --- efi_relocate_kernel -----------------------------------------------------

class image_move : public efi_memory_test {
protected:
    void SetUp() override {
        efi_memory_test::SetUp();
        // A skip leaves arena null and TearDown still runs, which is why it tests the pointer
        // before it unmaps.
        if (!fake_arena_map()) GTEST_SKIP() << "no host memory at " << std::hex << fake_arena_base;
        arena = reinterpret_cast<uint8_t*>(fake_arena_base);
        for (uint64_t i = 0; i < 0x4000; ++i) arena[i] = uint8_t(i * 7 + 3);  // the running image
        std::memset(arena + 0x4000, 0xcc, fake_arena_bytes - 0x4000);
    }
    void TearDown() override {
        if (arena) fake_arena_unmap();
        efi_memory_test::TearDown();
    }
    bool copied_to(uint64_t address, uint64_t bytes) {
        // Checks the content and the end of the copy. At offset 0x3000 the source holds 0x03, the
        // low byte of 0x3000 * 7 + 3, so a copy of 0x3000 bytes that ran on would overwrite the
        // expected 0xcc.
        return std::memcmp(reinterpret_cast<void*>(address), arena, bytes) == 0 &&
               reinterpret_cast<uint8_t*>(address)[bytes] == 0xcc;
    }
    uint8_t* arena = nullptr;
};

TEST_F(image_move, InvalidArgumentsTouchNothing) {
    // In order: no image, no allocation, an image larger than its allocation, a null address
    // pointer.
    struct {
        uint64_t image_size, allocation_size;
        bool address_given;
    } cases[] = {{0, 0x4000, true}, {0x3000, 0, true}, {0x5000, 0x4000, true}, {0x3000, 0x4000, false}};
    for (auto& c : cases) {
        uint64_t address = fake_arena_base;
        EXPECT_EQ(efi_relocate_kernel(c.address_given ? &address : nullptr, c.image_size, c.allocation_size,
                                      fake_arena_base + 0x100000, 0x200000),
                  EFI_INVALID_PARAMETER);
        EXPECT_EQ(address, fake_arena_base);
    }
    EXPECT_TRUE(fake_firmware.page_requests.empty());
    EXPECT_TRUE(fake_firmware.get_map_sizes.empty());
    EXPECT_EQ(fake_firmware.output_calls, 0u);
}

TEST_F(image_move, PreferredPlaceTakenExactlyEvenWhenUnaligned) {
    // On a page but not on the 2 MiB alignment passed below, which binds the fallback search and
    // not the preferred address. The 0x5001 bytes of allocation round up to 6 pages.
    const uint64_t preferred = fake_arena_base + 0x101000;
    uint64_t address = fake_arena_base;
    ASSERT_EQ(efi_relocate_kernel(&address, 0x3000, 0x5001, preferred, 0x200000), EFI_SUCCESS);
    EXPECT_EQ(address, preferred);
    EXPECT_EQ(fake_firmware.page_requests, (pages_list{{preferred, 6}}));
    EXPECT_TRUE(copied_to(preferred, 0x3000)) << "image-size bytes, not the allocation";
}

TEST_F(image_move, RefusedPreferredPlaceFallsBackToTheFirstAlignedFit) {
    // 0x7ff pages from base + 0x1000 end at base + 0x800000, and the first 2 MiB boundary inside
    // is base + 0x200000.
    fake_firmware.map = {{EfiConventionalMemory, fake_arena_base + 0x1000, 0x7ff}};
    const uint64_t preferred = 0x1000000;
    refuse({preferred});
    uint64_t address = fake_arena_base;
    ASSERT_EQ(efi_relocate_kernel(&address, 0x4000, 0x10000, preferred, 0x200000), EFI_SUCCESS);
    EXPECT_EQ(address, fake_arena_base + 0x200000);
    EXPECT_EQ(asked(), (std::vector<uint64_t>{preferred, fake_arena_base + 0x200000}));
    EXPECT_TRUE(copied_to(address, 0x4000));
    EXPECT_EQ(fake_firmware.output_calls, 0u);
}

// The new place must end below 4 GiB: entry32_address holds 32 bits.
TEST_F(image_move, NeitherPreferredNorFallbackPlaceAbove4GiB) {
    // The first range starts at 4 GiB. The second starts below, but 0xffff0000 + 0x20000 =
    // 0x100010000 ends above. The third is the first where the allocation fits, so it is the
    // single request.
    fake_firmware.map = {{EfiConventionalMemory, 0x100000000ull, 0x100000},
                         {EfiConventionalMemory, 0xffff0000, 0x100},
                         {EfiConventionalMemory, fake_arena_base + 0x100000, 0x100}};
    uint64_t address = fake_arena_base;
    ASSERT_EQ(efi_relocate_kernel(&address, 0x4000, 0x20000, 0x100000000ull, 0x1000), EFI_SUCCESS);
    EXPECT_EQ(address, fake_arena_base + 0x100000);
    EXPECT_EQ(asked(), (std::vector<uint64_t>{fake_arena_base + 0x100000}))
        << "a preferred place above 4 GiB is not tried, nor one that would end above it";
}

TEST_F(image_move, NoPlaceAtAllPrintsAndReturnsTheAllocatorsStatus) {
    // Four free pages are 0x4000 bytes, enough for the image but not for the 0x10000 to be
    // allocated, so the fallback finds nothing either.
    fake_firmware.map = {{EfiConventionalMemory, 0x100000, 4}};
    refuse({0x1000000});
    uint64_t address = fake_arena_base;
    EXPECT_EQ(efi_relocate_kernel(&address, 0x4000, 0x10000, 0x1000000, 0x1000), EFI_NOT_FOUND);
    EXPECT_EQ(address, fake_arena_base);
    EXPECT_EQ(fake_firmware.console_text, "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n");
    EXPECT_EQ(reinterpret_cast<uint8_t*>(0x30004000)[0], 0xcc) << "nothing copied";
}

}  // namespace
