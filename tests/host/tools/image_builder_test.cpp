// The image assembler: on a synthetic protected-mode part, and on the real
// part of this build linked around generated payloads.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "boot_parameter_block.h"
#include "elf_file.h"
#include "image_builder.h"
#include "kernel_payload.h"

namespace {

uint64_t get(const std::vector<uint8_t>& b, size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t(b.at(at + i)) << (8 * i);
    return v;
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(at + i) = uint8_t(v >> (8 * i));
}

uint32_t whole_crc(const std::vector<uint8_t>& b) { return uint32_t(crc32(0, b.data(), uInt(b.size()))); }

// A setup as its link leaves it: 31 sectors, the version text at 0x3320,
// the heap's end at 0x5120, the signature as its last word at 0x3df8.
constexpr size_t fixture_version_text = 0x3320;

std::vector<uint8_t> setup_fixture() {
    std::vector<uint8_t> s(0x3dfc, 0);
    s[0x07] = 0xf4;
    s[0x268] = 0xf4;
    s[0x1f1] = 31;
    s[0x20e] = 0x20, s[0x20f] = 0x31;  // version_text_offset 0x3120
    s[0x224] = 0x20, s[0x225] = 0x51;  // heap_end_offset 0x5120
    const char text[] = "Orvik host test";
    std::memcpy(s.data() + fixture_version_text, text, sizeof text);
    put32(s, s.size() - 4, image::setup_tail_signature);
    return s;
}

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

struct synthetic {
    std::vector<uint8_t> gzip;
    uint64_t unpacked_size;
    image::pm_part pm;
};

// A part shaped like the linked one: heads, payload at 0x3b4, some code
// after it, zero area and page tables beyond the contents.
synthetic synthetic_part() {
    synthetic s;
    const auto data = random_bytes(3000, 7);
    s.gzip = payload::gzip_member(data);
    s.unpacked_size = data.size();
    auto& pm = s.pm;
    pm.entry64 = 0x200, pm.pe_entry = 0x210, pm.self_copy = 0x2a0, pm.handover_entry = 0x390;
    pm.payload_offset = 0x3b4;
    pm.payload_end = 0x3b4 + s.gzip.size();
    pm.bytes = random_bytes(pm.payload_end + 0x123, 9);
    std::copy(s.gzip.begin(), s.gzip.end(), pm.bytes.begin() + 0x3b4);
    pm.zero_area_start = (pm.bytes.size() + 4 + 63) / 64 * 64;
    pm.zero_area_end = pm.zero_area_start + 0x14008;
    pm.stack_top = pm.zero_area_start + 0x14000;
    pm.pm_memory_extent = (pm.zero_area_end + 4095) / 4096 * 4096 + 6 * 4096;
    pm.handoff_tables = pm.stack_top;
    return s;
}

std::vector<uint8_t> assemble(const synthetic& s, uint64_t copy_distance) {
    std::vector<uint8_t> out;
    std::string error;
    const image::image_facts facts = {s.unpacked_size, 0x3000, copy_distance};
    EXPECT_TRUE(image::assemble_image(setup_fixture(), s.pm, facts, out, error)) << error;
    return out;
}

TEST(ImageAssembly, HeaderValues) {
    const auto s = synthetic_part();
    const uint64_t distance = 0x8000;
    const auto img = assemble(s, distance);
    ASSERT_FALSE(img.empty());
    const uint64_t pm_bytes = img.size() - 0x4000;
    const uint64_t footprint = distance + s.pm.pm_memory_extent;
    struct field {
        size_t at;
        int width;
        uint64_t want;
    } fields[] = {
        {0x00, 2, 0x5a4d},          {0x3c, 4, 0x82},          {0x82, 4, 0x4550},   {0x86, 2, 0x8664},
        {0x88, 2, 4},               {0x92, 4, 1},             {0x96, 2, 0xa0},     {0x98, 2, 0x0206},
        {0x9a, 2, 0x20b},           {0x9c, 2, 0x1402},        {0x9e, 4, 0x3e00 + pm_bytes},
        {0xa6, 4, footprint - img.size()},                    {0xaa, 4, 0x4210},   {0xae, 4, 0x200},
        {0xba, 4, 0x200000},        {0xbe, 4, 0x20},          {0xd2, 4, footprint}, {0xd6, 4, 0x200},
        {0xde, 2, 10},              {0x106, 4, 6},            {0x10a, 8, 0},       {0x132, 8, 0},
        // section rows: VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData, Characteristics
        {0x13a, 8, 0x70757465732e}, {0x142, 4, 0x3de0},       {0x146, 4, 0x200},   {0x15e, 4, 0x60500020},
        {0x162, 8, 0x636f6c65722e}, {0x16e, 4, 0x3fe0},       {0x186, 4, 0x42100040},
        {0x18a, 8, 0x747865742e},   {0x192, 4, pm_bytes},     {0x196, 4, 0x4000},  {0x19a, 4, pm_bytes},
        {0x19e, 4, 0x4000},         {0x1b2, 8, 0x7373622e},   {0x1ba, 4, footprint - img.size()},
        {0x1be, 4, img.size()},     {0x1c2, 8, 0},            {0x1d6, 4, 0xc8000080},
        {0x1ef, 2, 0xffff},
        // loader header
        {0x1f1, 1, 31},             {0x1f2, 2, 1},            {0x1f4, 4, pm_bytes / 16}, {0x1fa, 2, 0xffff},
        {0x1fe, 2, 0xaa55},         {0x200, 2, 0x66eb},       {0x202, 4, 0x53726448}, {0x206, 2, 0x020d},
        {0x208, 4, 0},              {0x20c, 2, 0x1000},       {0x20e, 2, 0x3120},  {0x210, 1, 0},
        {0x211, 1, 0x01},           {0x212, 2, 0x8000},       {0x214, 4, 0x100000}, {0x224, 2, 0x5120},
        {0x228, 4, 0},              {0x22c, 4, 0x7fffffff},   {0x230, 4, 0x200000}, {0x234, 1, 1},
        {0x235, 1, 0x15},           {0x236, 2, 0x000b},       {0x238, 4, 0x7ff},   {0x248, 4, 0x3b4},
        {0x24c, 4, s.gzip.size()},  {0x250, 8, 0},            {0x258, 8, 0x1000000}, {0x260, 4, footprint},
        {0x264, 4, 0x190},
        // dummy base-relocation block
        {0x3fe0, 4, 0x3fea},        {0x3fe4, 4, 10},          {0x3fe8, 8, 0},
    };
    for (const auto& f : fields) EXPECT_EQ(get(img, f.at, f.width), f.want) << "at " << std::hex << f.at;
    // The setup's own bytes survive around the headers.
    EXPECT_EQ(img[0x07], 0xf4);
    EXPECT_EQ(img[0x268], 0xf4);
    EXPECT_EQ(get(img, 0x3df8, 4), 0x5A5AAA55u);
}

TEST(ImageAssembly, LayoutRelations) {
    const auto s = synthetic_part();
    const auto img = assemble(s, 0x8000);
    ASSERT_FALSE(img.empty());
    EXPECT_EQ((img[0x1f1] + 1) * 512 + get(img, 0x1f4, 4) * 16, img.size());
    EXPECT_EQ(img.size() % 16, 0u);
    // The part's bytes sit at 0x4000 unchanged, the payload at payload_start.
    EXPECT_TRUE(std::equal(s.pm.bytes.begin(), s.pm.bytes.end(), img.begin() + 0x4000));
    const size_t payload = 0x4000 + get(img, 0x248, 4);
    EXPECT_EQ(img[payload], 0x1f);
    EXPECT_EQ(img[payload + 1], 0x8b);
    EXPECT_EQ(img[payload + 2], 8);
    EXPECT_EQ(get(img, payload + get(img, 0x24c, 4) - 4, 4), s.unpacked_size);
    // .bss ends at SizeOfImage; the handover entry is where the header says.
    EXPECT_EQ(get(img, 0x1be, 4) + get(img, 0x1ba, 4), get(img, 0xd2, 4));
    EXPECT_EQ(get(img, 0x264, 4) + 0x200, s.pm.handover_entry);
}

TEST(ImageAssembly, ChecksumMakesWholeFileCrcAllOnesAndCatchesAnyChange) {
    const auto img = assemble(synthetic_part(), 0x8000);
    ASSERT_FALSE(img.empty());
    EXPECT_EQ(whole_crc(img), 0xFFFFFFFFu);
    EXPECT_EQ(get(img, img.size() - 4, 4), image::crc32_register(img.data(), img.size() - 4));
    for (size_t at : {size_t(0), size_t(0x1f1), size_t(0x4000 + 0x3b4), img.size() - 5, img.size() - 1}) {
        auto changed = img;
        changed[at] ^= 0x01;
        EXPECT_NE(whole_crc(changed), 0xFFFFFFFFu) << "byte " << at;
    }
}

TEST(ImageAssembly, RefusesBrokenInputs) {
    struct breakage {
        const char* name;
        void (*apply)(std::vector<uint8_t>& setup, image::pm_part& pm, uint64_t& distance);
    } cases[] = {
        {"setup too long", [](auto& s, auto&, auto&) { s.resize(0x3fe1); }},
        {"setup code in the PE header", [](auto& s, auto&, auto&) { s[0x100] = 1; }},
        {"setup code in the loader header", [](auto& s, auto&, auto&) { s[0x230] = 1; }},
        {"no setup signature", [](auto& s, auto&, auto&) { s[0x3df8] = 0; }},
        {"signature not the setup's last word", [](auto& s, auto&, auto&) { s.resize(s.size() + 4); }},
        {"setup longer than its sector count", [](auto& s, auto&, auto&) { s[0x1f1] = 30; }},
        {"no setup sectors", [](auto& s, auto&, auto&) { s[0x1f1] = 0; }},
        {"no version text", [](auto& s, auto&, auto&) { s[fixture_version_text] = 0; }},
        {"unterminated version text",
         [](auto& s, auto&, auto&) { std::fill_n(s.begin() + fixture_version_text, 90, 'x'); }},
        {"version text beyond the setup", [](auto& s, auto&, auto&) { s[0x20f] = 0x3d; }},
        {"heap end inside the setup", [](auto& s, auto&, auto&) { s[0x225] = 0x3d; }},
        {"payload moved", [](auto&, auto& pm, auto&) { pm.payload_offset += 4; }},
        {"PE entry moved", [](auto&, auto& pm, auto&) { pm.pe_entry = 0x220; }},
        {"contents reach the zero area", [](auto&, auto& pm, auto&) { pm.zero_area_start = pm.bytes.size(); }},
        {"distance not a page multiple", [](auto&, auto&, auto& d) { d += 8; }},
        {"distance within the copied range", [](auto&, auto& pm, auto& d) { d = pm.zero_area_start & ~4095ull; }},
    };
    for (const auto& c : cases) {
        auto s = synthetic_part();
        auto setup = setup_fixture();
        uint64_t distance = 0x8000;
        c.apply(setup, s.pm, distance);
        std::vector<uint8_t> out;
        std::string error;
        EXPECT_FALSE(image::assemble_image(setup, s.pm, {s.unpacked_size, 0x3000, distance}, out, error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

TEST(CopyDistance, LeastPageMultipleMeetingEveryCondition) {
    // tables: the part's offset from which on it holds what the kernel is
    // entered with (descriptor table, page tables).
    struct row {
        const char* binding;
        uint64_t copied, payload_bytes, unpacked, inplace, run_extent, tables, want;
    } rows[] = {
        {"exceeds copied length", 0x3000, 0x2000, 0x1000, 0, 0, 0x1a000, 0x4000},
        {"copied length exactly a page multiple", 0x4000, 0x2000, 0x1000, 0, 0, 0x1a000, 0x5000},
        {"compressed end above unpacked end", 0x3000, 0x2000, 0x9000, 0, 0, 0x1a000, 0x7000},
        {"in-place input offset", 0x3000, 0x2000, 0x1000, 0xa3b4, 0, 0x1a000, 0xa000},
        {"entry tables above the run extent", 0x3000, 0x2000, 0x1000, 0, 0x40000, 0x1a000, 0x26000},
        {"entry tables above an unaligned run extent", 0x3000, 0x2000, 0x1000, 0, 0x40000, 0x1a001, 0x26000},
        // A full-sized kernel, its run extent binding: the stack top at
        // 0x3e68c0 and the page tables at 0x3e8000 land at 0xe1b8c0 and
        // 0xe1d000, above the run extent (one page less puts the page tables
        // at 0xe1c000 but the stack top 0x740 inside it).
        {"large kernel", 0x3d28c0, 0x3c8b00, 0xdf4340, 0, 0xe1b000, 0x3e68c0, 0xa35000},
    };
    for (const auto& r : rows) {
        const uint64_t d = image::least_copy_distance(r.copied, 0x3b4, r.payload_bytes, r.unpacked, r.inplace,
                                                      r.run_extent, r.tables);
        EXPECT_EQ(d, r.want) << r.binding;
        EXPECT_EQ(d % 4096, 0u) << r.binding;
        EXPECT_GT(d, r.copied) << r.binding;
        EXPECT_GT(d + 0x3b4 + r.payload_bytes, r.unpacked) << r.binding;
        EXPECT_GE(d + 0x3b4, r.inplace) << r.binding;
        EXPECT_GE(d + r.tables, r.run_extent) << r.binding;
    }
}

// The real protected-mode part of this build, linked around a payload.
class RealPart : public ::testing::Test {
protected:
    void SetUp() override {
        parts = image::default_parts_dir();
        if (!std::filesystem::exists(parts + "/pm_parts.o") || !std::filesystem::exists(parts + "/setup.bin"))
            GTEST_SKIP() << "no linked parts in " << parts;
    }
    std::string parts;
};

TEST_F(RealPart, ImageAroundIncompressiblePayload) {
    const auto data = random_bytes(300000, 3);  // incompressible: the member outgrows its data
    payload::kernel_payload p;
    p.gzip = payload::gzip_member(data);
    p.unpacked_size = data.size();
    p.run_extent = 0x400000;  // much uninitialised data: the run extent binds the distance
    p.inplace_input_offset = payload::inplace_input_offset(p.gzip);
    const auto temps = std::filesystem::temp_directory_path() / ("orvik-image-test-" + std::to_string(getpid()));
    image::build_options options{parts, "ld", temps.string()};
    std::vector<uint8_t> img;
    image::build_report r;
    std::string error;
    ASSERT_TRUE(image::build_image_from_payload(p, options, img, r, error)) << error;

    auto pm_bytes = elf::read_file((temps / "pm.elf").string(), error);
    ASSERT_TRUE(pm_bytes) << error;
    auto pm = elf::parse(std::move(*pm_bytes), error);
    ASSERT_TRUE(pm) << error;
    std::filesystem::remove_all(temps);
    auto sym = [&](const char* name) {
        const elf::symbol* s = pm->find_symbol(name);
        EXPECT_TRUE(s) << name;
        return s ? s->value : ~0ull;
    };

    EXPECT_EQ(whole_crc(img), 0xFFFFFFFFu);
    EXPECT_EQ(img.size(), r.file_size);
    EXPECT_EQ(get(img, 0x260, 4), r.load_footprint);
    EXPECT_EQ(get(img, 0xd2, 4), r.load_footprint);
    EXPECT_EQ(r.load_footprint, r.copy_distance + sym("pm_memory_extent"));
    EXPECT_EQ(sym("image_copy_distance"), r.copy_distance);
    EXPECT_EQ(r.copy_distance % 4096, 0u);
    EXPECT_GT(r.copy_distance, sym("zero_area_start"));
    EXPECT_GE(r.copy_distance + 0x3b4, p.inplace_input_offset);
    // What the kernel is entered with lies at or above its run extent: the
    // 32-bit road's descriptor table and the page tables, past the mark.
    EXPECT_GE(r.copy_distance + sym("handoff_tables_start"), p.run_extent);
    EXPECT_GE(sym("entry_gdt"), sym("handoff_tables_start"));
    EXPECT_GE(sym("identity_page_tables"), sym("handoff_tables_start"));
    const uint64_t less = r.copy_distance - 4096;  // one page less breaks a condition
    EXPECT_TRUE(less <= sym("zero_area_start") || less + 0x3b4 + p.gzip.size() <= p.unpacked_size ||
                less + 0x3b4 < p.inplace_input_offset || less + sym("handoff_tables_start") < p.run_extent);
    EXPECT_EQ(r.margin, r.copy_distance + 0x3b4 + p.gzip.size() - p.unpacked_size);

    // The file ends before the zero area; heap and stack lie in it; the
    // page tables follow it on a page boundary.
    EXPECT_LE(img.size() - 0x4000, sym("zero_area_start"));
    EXPECT_EQ(sym("decompressor_heap"), sym("zero_area_start"));
    EXPECT_EQ(sym("decompressor_stack_top"), sym("decompressor_heap") + 0x10000 + 0x4000);
    EXPECT_EQ(sym("decompressor_stack_top") % 16, 0u);
    EXPECT_EQ(sym("zero_area_end") % 8, 0u);
    EXPECT_LE(sym("decompressor_stack_top"), sym("zero_area_end"));
    EXPECT_EQ(sym("identity_page_tables"), (sym("zero_area_end") + 4095) / 4096 * 4096);
    EXPECT_EQ(sym("pm_memory_extent"), sym("identity_page_tables") + 6 * 4096);
    EXPECT_EQ(sym("after_copy_continue"), pm->find_section(".text")->addr);

    // The 64-bit entry is one near jump to the self-copy; the payload-
    // dependent words hold the link's values.
    EXPECT_EQ(img[0x4200], 0xe9);
    EXPECT_EQ(0x205 + int32_t(get(img, 0x4201, 4)), 0x2a0);
    EXPECT_EQ(get(img, 0x4000 + sym("image_payload_bytes_value"), 8), p.gzip.size());
    EXPECT_EQ(get(img, 0x4000 + sym("image_unpacked_size_value"), 8), p.unpacked_size);
    EXPECT_EQ(get(img, 0x4000 + sym("image_run_extent_value"), 8), p.run_extent);
    EXPECT_EQ(get(img, 0x4000 + sym("image_copy_distance_value"), 8), r.copy_distance);
    EXPECT_TRUE(std::equal(p.gzip.begin(), p.gzip.end(), img.begin() + 0x43b4));

    // Nothing of a dynamic link is left.
    for (const char* name : {".dynamic", ".interp", ".dynsym", ".rela.dyn", ".got"}) {
        const elf::section* s = pm->find_section(name);
        EXPECT_TRUE(!s || s->size == 0) << name;
    }
}

TEST_F(RealPart, RefusesPayloadThatDoesNotInflate) {
    payload::kernel_payload p;
    p.gzip = payload::gzip_member(random_bytes(1000, 1));
    p.gzip[10] = 0x07;  // reserved block type
    p.unpacked_size = 1000;
    p.inplace_input_offset = payload::inplace_input_offset(p.gzip);
    std::vector<uint8_t> img;
    image::build_report r;
    std::string error;
    EXPECT_FALSE(image::build_image_from_payload(p, {parts, "ld", ""}, img, r, error));
    EXPECT_NE(error.find("inflate"), std::string::npos) << error;
}

}  // namespace
