#include "decompressor_fixture.h"

namespace {

class bump_heap : public decompressor_test {
protected:
    void SetUp() override {
        decompressor_test::SetUp();
        own_heap();
    }
    uint8_t* at(uint64_t offset) { return heap.data() + offset; }
};

TEST_F(bump_heap, AllocationsFollowEachOtherAlignedToFour) {
    EXPECT_EQ(bump_alloc(3), at(0));
    EXPECT_EQ(bump_alloc(0), at(4));
    EXPECT_EQ(bump_alloc(5), at(4));
    EXPECT_EQ(bump_alloc(1), at(12));
    EXPECT_EQ(heap_live_count, 4);
}

TEST_F(bump_heap, TheLastByteIsNeverHandedOut) {
    struct row {
        int32_t first, second;
        bool second_fits;
    } rows[] = {
        {0xffff, 0, false},  // the next start rounds up to the limit itself
        {0x10000 - 8, 4, true},
        {0x10000 - 8, 8, false},  // ends exactly at the limit
        {0x10000 - 8, 9, false},
    };
    for (auto& r : rows) {
        SetUp();
        EXPECT_NE(bump_alloc(r.first), nullptr) << r.first;
        void* second = bump_alloc(r.second);
        EXPECT_EQ(second != nullptr, r.second_fits) << r.first << " then " << r.second;
        EXPECT_EQ(heap_live_count, r.second_fits ? 2 : 1);
    }
    SetUp();
    EXPECT_EQ(bump_alloc(0x10000), nullptr);
    EXPECT_EQ(heap_live_count, 0);
}

TEST_F(bump_heap, NegativeSizeChangesNothing) {
    bump_alloc(10);
    uint64_t next = heap_next_free;
    EXPECT_EQ(bump_alloc(-1), nullptr);
    EXPECT_EQ(bump_alloc(INT32_MIN), nullptr);
    EXPECT_EQ(heap_next_free, next);
    EXPECT_EQ(heap_live_count, 1);
}

TEST_F(bump_heap, FailedAllocationKeepsThePointerAdvancedUntilTheHeapIsReset) {
    void* a = bump_alloc(100);
    EXPECT_EQ(bump_alloc(0x10000), nullptr);
    EXPECT_EQ(bump_alloc(4), nullptr) << "the bump pointer stays past the limit";
    bump_release(a);
    EXPECT_EQ(heap_live_count, 0);
    EXPECT_EQ(bump_alloc(4), at(0));
}

TEST_F(bump_heap, OnlyTheLastReleaseResetsTheHeap) {
    void* a = bump_alloc(96);
    void* b = bump_alloc(200);
    bump_release(b);
    EXPECT_EQ(bump_alloc(8), at(96 + 200)) << "one release frees nothing";
    bump_release(a);
    bump_release(nullptr);
    EXPECT_EQ(heap_live_count, 0);
    EXPECT_EQ(bump_alloc(8), at(0));
}

TEST_F(bump_heap, NoLimitMeansNoFailure) {
    heap_limit_addr = 0;
    EXPECT_EQ(bump_alloc(0x20000), at(0));
}

TEST(input_refill, ThereIsNeverMoreInput) {
    uint8_t buffer[16];
    EXPECT_EQ(input_refill_none(buffer, sizeof buffer), -1);
    EXPECT_EQ(input_refill_none(nullptr, 0), -1);
}

}  // namespace
