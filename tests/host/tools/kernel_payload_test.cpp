// The kernel payload builder, on small ELF files made here byte by byte.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <set>

#include "elf_file.h"
#include "kernel_payload.h"

namespace {

enum : uint32_t {
    r_64 = 1, r_pc32 = 2, r_got32 = 3, r_plt32 = 4, r_relative = 8, r_gotpcrel = 9, r_32 = 10, r_32s = 11,
    r_16 = 12, r_pc16 = 13, r_8 = 14, r_tpoff32 = 23, r_pc64 = 24, r_size64 = 33, r_rex_gotpcrelx = 42,
    r_unknown = 200,
};

// Symbols of the test kernel: 1 = .text section symbol, 2 = .data section
// symbol, 3 = absolute, 4 = undefined weak, 5 = defined in a non-allocated section.
enum : uint32_t { sym_text = 1, sym_data = 2, sym_abs = 3, sym_undef = 4, sym_note = 5 };

struct reloc {
    bool in_text;  // else .data
    uint64_t at;   // offset in the section
    uint32_t type, sym;
};

// A test kernel's recipe, which write_kernel turns into an ELF file linked
// the usual way (virtual 0xffffffff81000000 is physical 0x1000000): .text at
// file 0x1000, .data at 0x2000, .bss after .data, with these relocations.
struct test_kernel_recipe {
    uint64_t text_va = 0xffffffff81000000, data_va = 0xffffffff81001000;
    uint64_t data_memsz = 0x4000;
    std::vector<reloc> relocs;
    bool with_rela = true;
};

void put(std::vector<uint8_t>& b, uint64_t at, uint64_t v, int n) {
    if (b.size() < at + n) b.resize(at + n);
    for (int i = 0; i < n; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

std::vector<uint8_t> write_kernel(const test_kernel_recipe& k) {
    std::vector<uint8_t> b(0x3000, 0xcc);
    std::memcpy(b.data(), "\x7f" "ELF\x02\x01\x01", 7);
    std::fill(b.begin() + 7, b.begin() + 64, 0);
    put(b, 0x10, 2, 2);           // ET_EXEC
    put(b, 0x12, 62, 2);          // x86-64
    put(b, 0x14, 1, 4);
    put(b, 0x18, k.text_va, 8);   // e_entry
    put(b, 0x20, 64, 8);          // e_phoff
    put(b, 0x34, 64, 2);
    put(b, 0x36, 56, 2);
    put(b, 0x38, 3, 2);
    put(b, 0x3a, 64, 2);
    struct ph { uint32_t type; uint64_t off, va, pa, filesz, memsz; };
    ph phs[3] = {{1, 0x1000, k.text_va, 0x1000000, 0x100, 0x100},
                 {4, 0x1000, k.text_va, 0x1000000, 0x10, 0x10},  // a note between the loads
                 {1, 0x2000, k.data_va, 0x1001000, 0x100, k.data_memsz}};
    for (int i = 0; i < 3; ++i) {
        uint64_t o = 64 + 56 * i;
        put(b, o, phs[i].type, 4);
        put(b, o + 4, 7, 4);
        put(b, o + 8, phs[i].off, 8);
        put(b, o + 16, phs[i].va, 8);
        put(b, o + 24, phs[i].pa, 8);
        put(b, o + 32, phs[i].filesz, 8);
        put(b, o + 40, phs[i].memsz, 8);
        put(b, o + 48, 0x1000, 8);
    }

    struct sec { std::string name; uint32_t type; uint64_t flags, addr, off, size; uint32_t link, info; };
    std::vector<sec> secs = {{"", 0, 0, 0, 0, 0, 0, 0},
                             {".text", 1, 6, k.text_va, 0x1000, 0x100, 0, 0},
                             {".data", 1, 3, k.data_va, 0x2000, 0x100, 0, 0},
                             {".bss", 8, 3, k.data_va + 0x100, 0x2100, k.data_memsz - 0x100, 0, 0},
                             {".note", 1, 0, 0, 0x2100, 0x10, 0, 0}};
    auto append = [&](const std::vector<uint8_t>& bytes) {
        uint64_t o = (b.size() + 7) & ~7ull;
        b.resize(o);
        b.insert(b.end(), bytes.begin(), bytes.end());
        return o;
    };
    std::vector<uint8_t> sym(24 * 6, 0);
    put(sym, 24 * 1 + 4, 3, 1), put(sym, 24 * 1 + 6, 1, 2), put(sym, 24 * 1 + 8, k.text_va, 8);
    put(sym, 24 * 2 + 4, 3, 1), put(sym, 24 * 2 + 6, 2, 2), put(sym, 24 * 2 + 8, k.data_va, 8);
    put(sym, 24 * 3 + 0, 1, 4), put(sym, 24 * 3 + 6, 0xfff1, 2), put(sym, 24 * 3 + 8, 0x1234, 8);
    put(sym, 24 * 4 + 0, 9, 4), put(sym, 24 * 4 + 4, 0x20, 1);
    put(sym, 24 * 5 + 0, 14, 4), put(sym, 24 * 5 + 6, 4, 2);
    const char strtab[] = "\0abs_sym\0weak\0note_sym";
    secs.push_back({".symtab", 2, 0, 0, append(sym), sym.size(), 6, 3});
    secs.push_back({".strtab", 3, 0, 0, append({strtab, strtab + sizeof strtab}), sizeof strtab, 0, 0});
    if (k.with_rela) {
        for (int target : {1, 2}) {
            std::vector<uint8_t> r;
            for (auto& x : k.relocs) {
                if (x.in_text != (target == 1)) continue;
                uint64_t o = r.size();
                put(r, o, (target == 1 ? k.text_va : k.data_va) + x.at, 8);
                put(r, o + 8, (uint64_t(x.sym) << 32) | x.type, 8);
                put(r, o + 16, 0, 8);
            }
            secs.push_back({target == 1 ? ".rela.text" : ".rela.data", 4, 0x40, 0, append(r), r.size(), 5,
                            uint32_t(target)});
        }
        // Relocations of a non-allocated section are not the kernel's concern.
        std::vector<uint8_t> r(24, 0);
        put(r, 8, (uint64_t(sym_text) << 32) | r_gotpcrel, 8);
        secs.push_back({".rela.note", 4, 0x40, 0, append(r), 24, 5, 4});
    }
    secs.push_back({".shstrtab", 3, 0, 0, 0, 0, 0, 0});
    std::string shstr;
    std::vector<uint32_t> name_at;
    for (auto& s : secs) name_at.push_back(uint32_t(shstr.size())), shstr += s.name, shstr += '\0';
    secs.back().off = append({shstr.begin(), shstr.end()}), secs.back().size = shstr.size();

    uint64_t shoff = append({});
    put(b, 0x28, shoff, 8);
    put(b, 0x3c, secs.size(), 2);
    put(b, 0x3e, secs.size() - 1, 2);
    for (size_t i = 0; i < secs.size(); ++i) {
        uint64_t o = shoff + 64 * i;
        put(b, o, name_at[i], 4);
        put(b, o + 4, secs[i].type, 4);
        put(b, o + 8, secs[i].flags, 8);
        put(b, o + 16, secs[i].addr, 8);
        put(b, o + 24, secs[i].off, 8);
        put(b, o + 32, secs[i].size, 8);
        put(b, o + 40, secs[i].link, 4);
        put(b, o + 44, secs[i].info, 4);
        put(b, o + 56, secs[i].type == 2 ? 24 : secs[i].type == 4 ? 24 : 0, 8);
    }
    return b;
}

elf::file parse_kernel(const test_kernel_recipe& k) {
    std::string error;
    auto f = elf::parse(write_kernel(k), error);
    EXPECT_TRUE(f) << error;
    return f ? *f : elf::file{};
}

std::vector<uint8_t> inflate_raw(const uint8_t* in, size_t n, size_t out_size, int window_bits = -15) {
    std::vector<uint8_t> out(out_size + 1);
    z_stream s{};
    EXPECT_EQ(inflateInit2(&s, window_bits), Z_OK);
    s.next_in = const_cast<Bytef*>(in);
    s.avail_in = uInt(n);
    s.next_out = out.data();
    s.avail_out = uInt(out.size());
    int rc = inflate(&s, Z_FINISH);
    out.resize(s.total_out);
    inflateEnd(&s);
    if (rc != Z_STREAM_END) out.clear();
    return out;
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Reads the table the way the image does, backwards from the last word:
// 32-bit, inverse 32-bit, then 64-bit entries.
std::vector<std::vector<uint32_t>> read_table_backwards(const std::vector<uint8_t>& unpacked, uint64_t elf_bytes) {
    std::vector<std::vector<uint32_t>> lists(3);
    uint64_t at = unpacked.size();
    for (auto& l : lists) {
        for (;;) {
            EXPECT_GE(at, elf_bytes + 4) << "table runs into the ELF file";
            if (at < elf_bytes + 4) return lists;
            at -= 4;
            uint32_t w = le32(&unpacked[at]);
            if (!w) break;
            l.insert(l.begin(), w);
        }
    }
    EXPECT_EQ(at, elf_bytes) << "words left between the ELF file and the table";
    return lists;
}

constexpr uint32_t data_field = 0x81001010;

TEST(RelocationTable, ClassifiesEachKind) {
    enum expect { none, l32, inv, l64, refuse };
    struct row { uint32_t type, sym; expect e; };
    const row rows[] = {
        {r_64, sym_data, l64},       {r_64, sym_abs, none},       {r_64, sym_undef, none},
        {r_32, sym_text, l32},       {r_32s, sym_data, l32},      {r_32s, sym_abs, none},
        {r_32, sym_note, none},      {r_pc32, sym_data, none},    {r_plt32, sym_text, none},
        {r_pc32, sym_abs, inv},      {r_plt32, sym_undef, inv},   {r_size64, sym_data, none},
        {r_16, sym_data, refuse},    {r_16, sym_abs, none},       {r_8, sym_text, refuse},
        {r_pc16, sym_abs, refuse},   {r_pc16, sym_data, none},    {r_pc64, sym_abs, refuse},
        {r_pc64, sym_text, none},    {r_gotpcrel, sym_data, refuse}, {r_rex_gotpcrelx, sym_abs, refuse},
        {r_got32, sym_text, refuse}, {r_tpoff32, sym_abs, refuse}, {r_relative, sym_data, refuse},
        {r_unknown, sym_data, refuse},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE("type " + std::to_string(r.type) + " sym " + std::to_string(r.sym));
        test_kernel_recipe k;
        k.relocs = {{false, 0x10, r.type, r.sym}};
        std::vector<uint32_t> words;
        uint32_t counts[3] = {9, 9, 9};
        std::string error;
        bool ok = payload::build_relocation_table(parse_kernel(k), words, counts, error);
        if (r.e == refuse) {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find("0xffffffff81001010"), std::string::npos) << error;
            EXPECT_NE(error.find(r.type == r_unknown ? "type 200" : "R_X86_64_"), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(ok) << error;
        std::vector<uint32_t> expected = {0, 0, 0};
        if (r.e == l64) expected = {0, data_field, 0, 0};
        if (r.e == inv) expected = {0, 0, data_field, 0};
        if (r.e == l32) expected = {0, 0, 0, data_field};
        EXPECT_EQ(words, expected);
        EXPECT_EQ(counts[0] + counts[1] + counts[2], r.e == none ? 0u : 1u);
    }
}

TEST(RelocationTable, RefusesEntriesTheImageCannotUse) {
    struct row { const char* what; std::function<void(test_kernel_recipe&)> change; const char* message; };
    const row rows[] = {
        {"no relocation sections", [](test_kernel_recipe& k) { k.with_rela = false; }, "--emit-relocs"},
        {"field above 4 GiB",
         [](test_kernel_recipe& k) { k.data_va = 0x100001000; k.relocs = {{false, 0x10, r_64, sym_text}}; },
         "sign-extended 32-bit"},
        {"entry 0", [](test_kernel_recipe& k) { k.data_va = 0; k.relocs = {{false, 0, r_64, sym_text}}; },
         "would be 0"},
        {"identity-linked data",
         [](test_kernel_recipe& k) { k.data_va = 0x1001000; k.relocs = {{false, 0x10, r_64, sym_text}}; },
         "not linked with virtual 0xffffffff81000000"},
        {"field past its section", [](test_kernel_recipe& k) { k.relocs = {{false, 0xfc, r_64, sym_text}}; },
         "outside its section"},
        {"same field twice",
         [](test_kernel_recipe& k) { k.relocs = {{false, 8, r_64, sym_text}, {false, 8, r_32, sym_text}}; },
         "two relocations"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        test_kernel_recipe k;
        r.change(k);
        std::vector<uint32_t> words;
        uint32_t counts[3];
        std::string error;
        EXPECT_FALSE(payload::build_relocation_table(parse_kernel(k), words, counts, error));
        EXPECT_NE(error.find(r.message), std::string::npos) << error;
    }
}

TEST(KernelPayload, RefusesKernelsTheImageCannotPlace) {
    struct row { const char* what; std::function<void(elf::file&)> change; const char* message; };
    const row rows[] = {
        {"32-bit class", [](elf::file& f) { f.elf_class = 1; }, "ELF64 little-endian x86-64"},
        {"other machine", [](elf::file& f) { f.machine = 3; }, "ELF64 little-endian x86-64"},
        {"no loadable segment", [](elf::file& f) { for (auto& s : f.segments) s.type = elf::pt_note; }, "no loadable"},
        {"linked elsewhere", [](elf::file& f) { f.segments[0].paddr = 0x2000000; f.segments[2].paddr = 0x2001000; },
         "not linked for physical 0x1000000"},
        {"entry not the first byte", [](elf::file& f) { f.entry += 0x10; }, "entry"},
        {"segment below 16 MiB", [](elf::file& f) { f.segments[2].paddr = 0xfff000; }, "below physical"},
        {"segment moving upwards", [](elf::file& f) { f.segments[2].paddr = 0x1003000; }, "upwards"},
        {"bytes past the file", [](elf::file& f) { f.segments[2].filesz = f.bytes.size(); }, "outside the file"},
        {"size overflowing", [](elf::file& f) { f.segments[2].memsz = ~0ull - 0x100; }, "outside the run extent"},
        {"copy over a later segment", [](elf::file& f) {
             // The note becomes a segment whose copy to 0x2000 lands on .data's
             // bytes at 0x2000 before .data is moved down to 0x1000.
             f.segments[1] = {elf::pt_load, 6, 0x2800, 0xffffffff81002000, 0x1002000, 0x100, 0x100, 0x1000};
             f.segments[2].memsz = 0x100;
         }, "before they are placed"},
        {"overlapping destinations", [](elf::file& f) { f.segments[2].paddr = 0x1000080; },
         "overlapping destinations"},
        {"destination inside another's uninitialised part", [](elf::file& f) {
             f.segments[0].memsz = 0x1100;  // .text's memory reaches .data's destination
         }, "overlapping destinations"},
        // 1,171 headers: 65,576 bytes, more than the 64 KiB heap can hand out.
        {"program-header table beyond the heap", [](elf::file& f) { f.phnum = 1171; },
         "at most 65535 bytes"},
        {"no relocation sections", [](elf::file& f) { for (auto& s : f.sections) if (s.type == elf::sht_rela) s.type = 1; },
         "--emit-relocs"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        elf::file f = parse_kernel({});
        r.change(f);
        payload::kernel_payload p;
        std::string error;
        EXPECT_FALSE(payload::make_kernel_payload(f, p, error));
        EXPECT_NE(error.find(r.message), std::string::npos) << error;
    }
}

// The largest table the heap holds: 1,170 headers of 56 bytes.
TEST(KernelPayload, AcceptsProgramHeaderTableThatFitsTheHeap) {
    elf::file f = parse_kernel({});
    f.phnum = 1170;
    payload::kernel_payload p;
    std::string error;
    EXPECT_TRUE(payload::make_kernel_payload(f, p, error)) << error;
}

TEST(KernelPayload, UnpacksToTheKernelAndItsTableReadBackwards) {
    test_kernel_recipe k;
    k.data_memsz = 0x3801;  // run extent rounds up to the page
    k.relocs = {
        {false, 0x30, r_64, sym_text}, {true, 0x40, r_32s, sym_data}, {false, 0x10, r_64, sym_data},
        {true, 0x08, r_pc32, sym_abs}, {true, 0x10, r_32, sym_text},  {true, 0x18, r_pc32, sym_data},
        {true, 0x04, r_plt32, sym_undef}, {false, 0x20, r_64, sym_abs},
    };
    elf::file f = parse_kernel(k);
    payload::kernel_payload p;
    std::string error;
    ASSERT_TRUE(payload::make_kernel_payload(f, p, error)) << error;
    EXPECT_EQ(p.elf_bytes, f.bytes.size());
    EXPECT_EQ(p.run_extent, 0x5000u);  // .data's destination 0x1000 + 0x3801
    EXPECT_EQ(p.list32_count, 2u);
    EXPECT_EQ(p.inverse32_count, 2u);
    EXPECT_EQ(p.list64_count, 2u);
    EXPECT_EQ(p.unpacked_size, p.elf_bytes + 4 * (6 + 3));

    auto unpacked = inflate_raw(p.gzip.data() + 10, p.gzip.size() - 10, p.unpacked_size);
    ASSERT_EQ(unpacked.size(), p.unpacked_size);
    EXPECT_TRUE(std::equal(f.bytes.begin(), f.bytes.end(), unpacked.begin()));
    auto lists = read_table_backwards(unpacked, p.elf_bytes);
    EXPECT_EQ(lists[0], (std::vector<uint32_t>{0x81000010, 0x81000040}));  // 32-bit
    EXPECT_EQ(lists[1], (std::vector<uint32_t>{0x81000004, 0x81000008}));  // inverse 32-bit
    EXPECT_EQ(lists[2], (std::vector<uint32_t>{0x81001010, 0x81001030}));  // 64-bit
    EXPECT_EQ(le32(&unpacked[unpacked.size() - 4]), 0x81000040u);
}

TEST(KernelPayload, EmptyListsLeaveTheirEndMarks) {
    test_kernel_recipe k;
    k.relocs = {{false, 0x18, r_64, sym_data}};
    payload::kernel_payload p;
    std::string error;
    ASSERT_TRUE(payload::make_kernel_payload(parse_kernel(k), p, error)) << error;
    auto unpacked = inflate_raw(p.gzip.data() + 10, p.gzip.size() - 10, p.unpacked_size);
    ASSERT_EQ(unpacked.size(), p.elf_bytes + 16);
    const uint8_t* t = &unpacked[p.elf_bytes];
    EXPECT_EQ((std::vector<uint32_t>{le32(t), le32(t + 4), le32(t + 8), le32(t + 12)}),
              (std::vector<uint32_t>{0, 0x81001018, 0, 0}));
}

TEST(GzipMember, FramesOneMember) {
    std::mt19937 rng(7);
    std::vector<uint8_t> noise(70000);
    for (auto& b : noise) b = uint8_t(rng());
    for (const auto& data : {std::vector<uint8_t>{}, std::vector<uint8_t>(100000, 'k'), noise}) {
        SCOPED_TRACE(data.size());
        auto g = payload::gzip_member(data);
        ASSERT_GE(g.size(), 18u);
        EXPECT_EQ(std::vector<uint8_t>(g.begin(), g.begin() + 10),
                  (std::vector<uint8_t>{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3}));
        EXPECT_EQ(le32(&g[g.size() - 8]), uint32_t(crc32(0, data.data(), uInt(data.size()))));
        EXPECT_EQ(le32(&g[g.size() - 4]), uint32_t(data.size()));
        // zlib's own gzip reader checks header, CRC and length, and that the
        // deflate stream ends where the trailer begins.
        EXPECT_EQ(inflate_raw(g.data(), g.size(), data.size(), 16 + 15), data);
        EXPECT_EQ(inflate_raw(g.data() + 10, g.size() - 18, data.size()), data);
    }
}

// Inflates the member inside one buffer: output from base, member at base + d.
bool inflates_in_place(const std::vector<uint8_t>& g, const std::vector<uint8_t>& data, int64_t d) {
    const int64_t base = 8192;
    std::vector<uint8_t> buf(base + std::max<int64_t>(d + g.size(), data.size()) + 64, 0);
    std::memcpy(buf.data() + base + d, g.data(), g.size());
    z_stream s{};
    inflateInit2(&s, -15);
    s.next_in = buf.data() + base + d + 10;
    s.avail_in = uInt(g.size() - 10);
    s.next_out = buf.data() + base;
    s.avail_out = uInt(data.size());
    int rc = inflate(&s, Z_NO_FLUSH);
    inflateEnd(&s);
    return rc == Z_STREAM_END && std::memcmp(buf.data() + base, data.data(), data.size()) == 0;
}

TEST(InplaceInputOffset, InflatingInPlaceAtTheOffsetIsSafe) {
    std::mt19937 rng(11);
    std::vector<uint8_t> noise(300000), text, mixed;
    for (auto& b : noise) b = uint8_t(rng());
    const char* words[] = {"kernel ", "page ", "table ", "\n", "entry ", "0x1000000 "};
    while (text.size() < 400000) {
        const char* w = words[rng() % 6];
        text.insert(text.end(), w, w + std::strlen(w));
    }
    // Compressible data first and noise after: the output runs far ahead of
    // the input and then the input must keep pace.
    mixed = text;
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    std::vector<uint8_t> zeros(1 << 20, 0);
    for (const auto* data : {&noise, &text, &mixed, &zeros}) {
        SCOPED_TRACE(data->size());
        auto g = payload::gzip_member(*data);
        uint64_t d = payload::inplace_input_offset(g);
        ASSERT_NE(d, UINT64_MAX);
        EXPECT_TRUE(inflates_in_place(g, *data, int64_t(d)));
        // The measurement itself is tight enough for this inflater: the
        // margin is not what keeps it safe.
        EXPECT_TRUE(inflates_in_place(g, *data, int64_t(d) - 64));
    }
    auto g = payload::gzip_member(noise);
    uint64_t d = payload::inplace_input_offset(g);
    // Stored blocks: the output only gains their few header bytes, and the
    // measurement's step of 1 KiB at most.
    EXPECT_LT(d, 2048u);
    EXPECT_FALSE(inflates_in_place(g, noise, int64_t(d) - 4096));
    g = payload::gzip_member(mixed);
    EXPECT_FALSE(inflates_in_place(g, mixed, int64_t(payload::inplace_input_offset(g)) - 4096));
}

TEST(InplaceInputOffset, RejectsWhatDoesNotInflate) {
    auto g = payload::gzip_member(std::vector<uint8_t>(5000, 'x'));
    auto truncated = std::vector<uint8_t>(g.begin(), g.begin() + 20);
    auto bad_magic = g;
    bad_magic[1] = 0x8c;
    auto unterminated_name = std::vector<uint8_t>{0x1f, 0x8b, 8, 8, 0, 0, 0, 0, 2, 3, 'a', 'b'};
    for (const auto& m : {truncated, bad_magic, unterminated_name, std::vector<uint8_t>(9, 0)})
        EXPECT_EQ(payload::inplace_input_offset(m), UINT64_MAX);
    // A file name moves the deflate data up and the offset down by as much.
    auto named = std::vector<uint8_t>{0x1f, 0x8b, 8, 8, 0, 0, 0, 0, 2, 3, 'k', 'e', 'r', 'n', 0};
    named.insert(named.end(), g.begin() + 10, g.end());
    EXPECT_EQ(payload::inplace_input_offset(named) + 5, payload::inplace_input_offset(g));
}

}  // namespace
