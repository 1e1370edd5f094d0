#include "decompressor_fixture.h"

namespace {

constexpr uint64_t L = 0x1000000;  // link address

class elf_place : public decompressor_test {
protected:
    void SetUp() override {
        decompressor_test::SetUp();
        serial_ready();
        own_heap();
    }
    // Places file (copied into an area of area bytes) and returns the area.
    std::vector<uint8_t> place(const std::vector<uint8_t>& file, size_t area = 0) {
        std::vector<uint8_t> a(file);
        a.resize(std::max(area, file.size()), 0xcc);
        elf_segments_place(a.data(), file.size(), a.size());
        return a;
    }
};

TEST_F(elf_place, LoadSegmentsMoveToTheirPlacesOthersAreSkipped) {
    auto file = small_elf(0x4000, {
                                      {1, 0x1000, L, 0x300, 0x300},
                                      {4, 0x3000, L + 0x400, 0x100, 0x100},  // PT_NOTE
                                      {1, 0x2000, L + 0x800, 0x80, 0x400},   // memsz beyond filesz
                                      {1, 0x3800, L + 0xc00, 0, 0x40},       // nothing to copy
                                  });
    auto a = place(file);
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + 0x300, file.begin() + 0x1000));
    EXPECT_TRUE(std::equal(a.begin() + 0x300, a.begin() + 0x800, file.begin() + 0x300)) << "the note stays out";
    EXPECT_TRUE(std::equal(a.begin() + 0x800, a.begin() + 0x880, file.begin() + 0x2000));
    EXPECT_TRUE(std::equal(a.begin() + 0x880, a.end(), file.begin() + 0x880)) << "past filesz nothing is written";
    EXPECT_EQ(serial_text(), "Parsing ELF... ");
    EXPECT_EQ(heap_live_count, 0);
    EXPECT_EQ(heap_next_free, heap_start_addr);
}

TEST_F(elf_place, OverlappingSegmentMovesDownIntact) {
    auto file = small_elf(0x3000, {{1, 0x1000, L + 0x800, 0x1000, 0x1000}});
    auto a = place(file);
    EXPECT_TRUE(std::equal(a.begin() + 0x800, a.begin() + 0x1800, file.begin() + 0x1000));
}

TEST_F(elf_place, NoProgramHeadersPlacesNothing) {
    auto file = small_elf(0x200, {});
    EXPECT_EQ(place(file), file);
    EXPECT_EQ(heap_live_count, 0);
}

TEST_F(elf_place, DestinationMayUseTheRunExtentBeyondTheData) {
    // A segment that ends past the unpacked data but inside the run extent.
    auto file = small_elf(0x2000, {{1, 0x1f00, L + 0x1f00, 0x100, 0x2000}});
    auto a = place(file, 0x4000);
    EXPECT_TRUE(std::equal(a.begin() + 0x1f00, a.begin() + 0x2000, file.begin() + 0x1f00));
}

TEST_F(elf_place, MalformedKernels) {
    auto not_elf = small_elf(0x100, {});
    not_elf[3] = 'G';
    auto phoff_wraps = small_elf(0x100, {{1, 0, L, 0, 0}});
    put64(phoff_wraps, 0x20, 0xfffffffffffffff0ull);
    auto many_headers = small_elf(0x20000, std::vector<test_segment>(1200, {4, 0, L, 0, 0}));

    struct row {
        const char* name;
        std::vector<uint8_t> file;
        bool parsed;  // "Parsing ELF... " came first
        const char* message;
    } rows[] = {
        {"magic", not_elf, false, "Kernel is not a valid ELF file"},
        {"shorter than a header", std::vector<uint8_t>(not_elf.begin(), not_elf.begin() + 40), false,
         "Kernel is not a valid ELF file"},
        {"headers past the data", small_elf(0x100, {{1, 0, L, 0, 0}, {1, 0, L, 0, 0}}, 0x98), true,
         "ELF program headers outside of kernel"},
        {"header offset wraps", phoff_wraps, true, "ELF program headers outside of kernel"},
        {"too many headers for the heap", many_headers, true, "Failed to allocate space for phdrs"},
        {"segment bytes past the data", small_elf(0x1000, {{1, 0x800, L, 0x801, 0x801}}), true,
         "ELF segment outside of kernel"},
        {"segment size wraps", small_elf(0x1000, {{1, 0x800, L, ~0ull - 0x400, 1}}), true,
         "ELF segment outside of kernel"},
        {"below the link address", small_elf(0x1000, {{1, 0x800, L - 0x1000, 0x10, 0x10}}), true,
         "ELF segment destination outside of kernel"},
        {"past the kernel's area", small_elf(0x1000, {{1, 0x800, L + 0xff8000000, 0x10, 0x10}}), true,
         "ELF segment destination outside of kernel"},
        {"moves upwards", small_elf(0x1000, {{1, 0x100, L + 0x200, 0x200, 0x200}}), true,
         "ELF segment placed above its file bytes"},
    };
    for (auto& r : rows) {
        SetUp();
        std::string want = std::string(r.parsed ? "Parsing ELF... " : "") + halted_with(r.message);
        EXPECT_EQ(expect_halt([&] { place(r.file); }), want) << r.name;
    }
}

// Relocation: a table of the three lists read backwards, appended to the
// data; each test builds the words in file order.
class relocation : public decompressor_test {
protected:
    void SetUp() override {
        decompressor_test::SetUp();
        serial_ready();
    }
    // Data of length bytes with the table words at its end.
    static std::vector<uint8_t> with_table(size_t length, const std::vector<uint32_t>& words) {
        std::vector<uint8_t> d(length);
        for (size_t i = 0; i < length; ++i) d[i] = uint8_t(i * 13);
        for (size_t i = 0; i < words.size(); ++i) put32(d, length - 4 * words.size() + 4 * i, words[i]);
        return d;
    }
    static uint32_t entry(uint64_t offset) { return uint32_t(0x81000000 + offset); }
};

TEST_F(relocation, SameAddressChangesNothingAndSaysNothing) {
    auto d = with_table(0x100, {0, entry(0x10), 0, entry(0x20), 0, entry(0x30)});
    auto before = d;
    relocation_table_apply(d.data(), reinterpret_cast<uint64_t>(d.data()), d.size());
    EXPECT_EQ(d, before);
    EXPECT_EQ(serial_text(), "");
}

TEST_F(relocation, KernelMovedTo0x3000000) {
    fixed_mapping m(0x3000000, 0x1000);
    if (!m.base) GTEST_SKIP() << "0x3000000 is taken on this host";
    auto d = with_table(0x1000, {0, entry(0x10), 0, entry(0x20), 0, entry(0x30)});
    put64(d, 0x10, 0xffffffff81000123ull);
    put32(d, 0x20, 0x5000000);
    put32(d, 0x30, 0x81000040);
    std::memcpy(m.base, d.data(), d.size());
    relocation_table_apply(m.base, L, d.size());
    EXPECT_EQ(get64(m.base + 0x10), 0xffffffff83000123ull);
    EXPECT_EQ(get32(m.base + 0x20), 0x3000000u);
    EXPECT_EQ(get32(m.base + 0x30), 0x83000040u);
    EXPECT_EQ(serial_text(), "Performing relocations... ");
}

TEST_F(relocation, ThreeListsAndEmptyLists) {
    std::vector<uint8_t> d;
    auto apply = [&](std::vector<uint32_t> words) {
        d = with_table(0x200, words);
        put64(d, 0x00, 0x1111111111111111ull);  // exactly at the output address
        put32(d, 0x40, 0x22222222);
        put32(d, 0x44, 0x33333333);
        relocation_table_apply(d.data(), 0, d.size());
    };
    // Any output address works: the host's own buffer stands for a moved kernel.
    struct row {
        std::vector<uint32_t> words;
        uint64_t want0;
        uint32_t want40, want44;
    };
    auto check = [&](const row& r, int line) {
        apply(r.words);
        uint64_t dl = reinterpret_cast<uint64_t>(d.data()) - L;
        uint64_t w0 = r.want0 == 1 ? 0x1111111111111111ull + dl : 0x1111111111111111ull;
        uint32_t w40 = r.want40 == 1 ? 0x22222222u + uint32_t(dl) : r.want40 == 2 ? 0x22222222u - uint32_t(dl) : 0x22222222u;
        uint32_t w44 = r.want44 == 1 ? 0x33333333u + uint32_t(dl) : r.want44 == 2 ? 0x33333333u - uint32_t(dl) : 0x33333333u;
        EXPECT_EQ(get64(d.data()), w0) << line;
        EXPECT_EQ(get32(d.data() + 0x40), w40) << line;
        EXPECT_EQ(get32(d.data() + 0x44), w44) << line;
    };
    // want: 0 unchanged, 1 increased by delta, 2 decreased by delta
    check({{0, entry(0), 0, entry(0x44), 0, entry(0x40)}, 1, 1, 2}, __LINE__);
    check({{0, 0, 0, entry(0x40)}, 0, 1, 0}, __LINE__);                   // only the 32-bit list
    check({{0, entry(0), 0, 0}, 1, 0, 0}, __LINE__);                      // only the 64-bit list
    check({{0, 0, entry(0x40), 0}, 0, 2, 0}, __LINE__);                   // only the inverse list
    check({{0, 0, 0}, 0, 0, 0}, __LINE__);                                 // all three empty
}

TEST_F(relocation, FieldsOutsideTheDataAreRefused) {
    const size_t n = 0x100;
    struct row {
        std::vector<uint32_t> words;
        const char* message;
    } rows[] = {
        {{0, 0, 0, entry(n - 3)}, "32-bit relocation outside of kernel!\n"},
        {{0, 0, entry(n - 3), 0}, "inverse 32-bit relocation outside of kernel!\n"},
        {{0, entry(n - 7), 0, 0}, "64-bit relocation outside of kernel!\n"},
        {{0, 0, 0, entry(0) - 1}, "32-bit relocation outside of kernel!\n"},  // just below the output
        {{0, 0, 0, 0x7fffffff}, "32-bit relocation outside of kernel!\n"},
    };
    for (auto& r : rows) {
        SetUp();
        auto d = with_table(n, r.words);
        EXPECT_EQ(expect_halt([&] { relocation_table_apply(d.data(), 0, d.size()); }),
                  "Performing relocations... " + halted_with(r.message));
    }
    // Lists that never end: the walk stops at the output address.
    {
        SetUp();
        auto d = with_table(12, {entry(8), entry(8), entry(8)});
        EXPECT_EQ(expect_halt([&] { relocation_table_apply(d.data(), 0, d.size()); }),
                  "Performing relocations... " + halted_with("Relocation table outside of kernel"));
    }
    // The last field that fits is accepted.
    for (auto words : {std::vector<uint32_t>{0, 0, 0, entry(n - 4)}, std::vector<uint32_t>{0, entry(n - 8), 0, 0}}) {
        SetUp();
        auto d = with_table(n, words);
        EXPECT_NO_THROW(relocation_table_apply(d.data(), 0, d.size()));
    }
}

}  // namespace
