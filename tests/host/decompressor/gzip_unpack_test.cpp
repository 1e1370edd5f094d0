#include "decompressor_fixture.h"

namespace {

class gzip_unpack : public decompressor_test {
protected:
    void SetUp() override {
        decompressor_test::SetUp();
        serial_ready();
        own_heap();
        data.resize(50000);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t((i * i) >> 7);  // compresses, with back-references
        out.assign(data.size(), 0);
    }
    void unpack(const std::vector<uint8_t>& member, size_t length) {
        gzip_member_unpack(member.data(), length, out.data(), out.size());
    }
    void unpack(const std::vector<uint8_t>& member) { unpack(member, member.size()); }

    std::vector<uint8_t> data, out;
};

TEST_F(gzip_unpack, UnpacksAndLeavesTheHeapEmpty) {
    unpack(gzip_member(data));
    EXPECT_EQ(out, data);
    EXPECT_EQ(heap_live_count, 0);
    EXPECT_EQ(heap_next_free, heap_start_addr);
    EXPECT_EQ(serial_text(), "");
}

TEST_F(gzip_unpack, TrailerAndBytesAfterTheStreamAreNotRead) {
    auto member = gzip_member(data);
    for (size_t i = member.size() - 8; i < member.size(); ++i) member[i] ^= 0x5a;
    member.insert(member.end(), {1, 2, 3});
    unpack(member);
    EXPECT_EQ(out, data);
}

TEST_F(gzip_unpack, FileNameIsSkipped) {
    unpack(gzip_member(data, 0x08, {'v', 'm', 'o', 'r', 'v', 'i', 'k', 0}));
    EXPECT_EQ(out, data);
}

TEST_F(gzip_unpack, FramingAndStreamFaults) {
    auto good = gzip_member(data);
    auto header = [](uint8_t flags) { return std::vector<uint8_t>{0x1f, 0x8b, 0x08, flags, 0, 0, 0, 0, 0, 3}; };
    auto with = [](std::vector<uint8_t> v, size_t at, uint8_t value) {
        v[at] = value;
        return v;
    };
    auto name_without_end = header(0x08);
    name_without_end.insert(name_without_end.end(), {'a', 'b', 'c'});
    auto name_ending_last = header(0x08);
    name_ending_last.insert(name_ending_last.end(), {'a', 0});
    // FEXTRA is not skipped: its length byte 0x07 reads as a final block of
    // the reserved type.
    auto extra = gzip_member(data, 0x04, {0x07, 0x00, 'x', 'y', 'z', 'z', 'y', 'x', 'w'});
    auto garbage = header(0);
    garbage.insert(garbage.end(), 64, 0xff);

    struct row {
        const char* name;
        std::vector<uint8_t> member;
        size_t length;
        const char* message;
    } rows[] = {
        {"empty", good, 0, "Not a gzip file"},
        {"nine bytes", good, 9, "Not a gzip file"},
        {"ID1", with(good, 0, 0x1e), good.size(), "Not a gzip file"},
        {"ID2", with(good, 1, 0x8a), good.size(), "Not a gzip file"},
        {"method", with(good, 2, 0x07), good.size(), "Not a gzip file"},
        {"ten bytes", header(0), 10, "read error"},
        {"name without end", name_without_end, name_without_end.size(), "header error"},
        {"name ends at the last byte", name_ending_last, name_ending_last.size(), "read error"},
        {"truncated stream", good, good.size() / 2, "read error"},
        {"extra field", extra, extra.size(), "uncompression error"},
        {"not deflate", garbage, garbage.size(), "uncompression error"},
    };
    for (auto& r : rows) {
        SetUp();
        EXPECT_EQ(expect_halt([&] { unpack(r.member, r.length); }), halted_with(r.message)) << r.name;
    }
}

TEST_F(gzip_unpack, MoreDataThanTheOutputAreaFillsItAndFails) {
    out.assign(data.size() - 1, 0);
    EXPECT_EQ(expect_halt([&] { unpack(gzip_member(data)); }), halted_with("uncompression error"));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
}

// The stream record, zlib's state and its 32 KiB history all come from the
// 64 KiB heap; each shortage is reported.
TEST_F(gzip_unpack, HeapShortages) {
    struct row {
        uint64_t heap_bytes;
        const char* message;
    } rows[] = {
        {64, "Out of memory while allocating z_stream"},
        {sizeof(z_stream) + 256, "Out of memory while allocating workspace"},
        {0x4000, "uncompression error"},  // the state fits, the history does not
    };
    for (auto& r : rows) {
        SetUp();
        heap_limit_addr = heap_start_addr + r.heap_bytes;
        EXPECT_EQ(expect_halt([&] { unpack(gzip_member(data)); }), halted_with(r.message)) << r.heap_bytes;
    }
}

}  // namespace
