// The boot build's inflater (zlib around our inner loop) against the bytes
// that went into the system's deflate: data shaped to hit each way a match
// is copied, inflated in one piece and in small pieces (so that matches
// reach back into zlib's sliding window and input runs short mid-symbol),
// and hand-made blocks with codes that must be refused.
#include <random>

#include "decompressor_fixture.h"

// The boot build of zlib, under its Z_PREFIX names.
extern "C" int z_inflateInit2_(z_streamp strm, int window_bits, const char* version, int stream_size);
extern "C" int z_inflate(z_streamp strm, int flush);
extern "C" int z_inflateEnd(z_streamp strm);

namespace {

voidpf test_alloc(voidpf, uInt items, uInt size) { return calloc(items, size); }
void test_free(voidpf, voidpf p) { free(p); }

struct inflated {
    int rc;
    std::string message;
    std::vector<uint8_t> bytes;
};

// Raw inflate by the boot build, handing over at most in_step input and
// out_step output bytes per call.
inflated boot_inflate(const std::vector<uint8_t>& stream, size_t expected, size_t in_step, size_t out_step) {
    z_stream s{};
    s.zalloc = test_alloc;
    s.zfree = test_free;
    EXPECT_EQ(z_inflateInit2_(&s, -15, ZLIB_VERSION, int(sizeof s)), Z_OK);
    inflated r{Z_OK, "", std::vector<uint8_t>(expected + 300, 0)};
    size_t in_pos = 0, out_pos = 0;
    while (r.rc == Z_OK) {
        s.next_in = const_cast<Bytef*>(stream.data() + in_pos);
        s.avail_in = uInt(std::min(in_step, stream.size() - in_pos));
        s.next_out = r.bytes.data() + out_pos;
        s.avail_out = uInt(std::min(out_step, r.bytes.size() - out_pos));
        uInt in_before = s.avail_in, out_before = s.avail_out;
        r.rc = z_inflate(&s, Z_NO_FLUSH);
        size_t took = in_before - s.avail_in, gave = out_before - s.avail_out;
        in_pos += took;
        out_pos += gave;
        if (r.rc == Z_BUF_ERROR && (took || gave)) r.rc = Z_OK;  // this piece is used up: next one
    }
    if (s.msg) r.message = s.msg;
    r.bytes.resize(out_pos);
    z_inflateEnd(&s);
    return r;
}

// Random bytes, and repeats of a short random piece at a given period:
// deflate codes a period below the match length as a match of that
// distance overlapping itself.
std::vector<uint8_t> shaped(std::mt19937& rng, std::initializer_list<unsigned> periods, size_t repeat_bytes,
                            size_t random_bytes) {
    std::vector<uint8_t> v;
    for (int round = 0; round < 3; ++round) {
        for (unsigned period : periods) {
            for (size_t i = 0; i < random_bytes; ++i) v.push_back(uint8_t(rng()));
            size_t from = v.size() - period;
            for (size_t i = 0; i < repeat_bytes + round * 7; ++i) v.push_back(v[from + i]);
        }
    }
    return v;
}

TEST(boot_inflater, GivesBackWhatWentIn) {
    std::mt19937 rng(7);
    struct row {
        const char* name;
        std::vector<uint8_t> data;
    } rows[] = {
        {"random bytes only", shaped(rng, {1}, 0, 70000)},
        {"periods 1 to 9", shaped(rng, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 300, 40)},
        {"periods around 8 and 16, short", shaped(rng, {7, 8, 9, 15, 16, 17}, 11, 30)},
        {"far repeats", shaped(rng, {300, 4000, 20000, 32768}, 2000, 33000)},
        // Fed in pieces, zlib's window holds output position p at index
        // p % 32768. Repeats whose source crosses 65536 come from the
        // window's end, then its start; the one at 65700 (where a call
        // begins with 300-byte pieces) goes on into the call's own output.
        {"source across the window's wrap", [&] {
             std::vector<uint8_t> v;
             for (int i = 0; i < 65536 + 10000 - 1000; ++i) v.push_back(uint8_t(rng()));
             for (int i = 0; i < 2000; ++i) v.push_back(v[v.size() - 10000]);
             v.resize(65700);
             for (int i = 0; i < 600; ++i) v.push_back(v[v.size() - 200]);
             return v;
         }()},
        {"repeats of every length", [&] {
             std::vector<uint8_t> v;
             for (unsigned len = 3; len <= 300; ++len) {
                 for (int i = 0; i < 24; ++i) v.push_back(uint8_t(rng()));
                 size_t from = v.size() - 24;
                 for (unsigned i = 0; i < len; ++i) v.push_back(v[from + i % 24]);
             }
             return v;
         }()},
    };
    struct feed {
        size_t in_step, out_step;
    } feeds[] = {{SIZE_MAX, SIZE_MAX}, {7, 300}, {SIZE_MAX, 300}, {64, 4096}};
    for (auto& r : rows) {
        auto stream = raw_deflate(r.data);
        for (auto f : feeds) {
            auto got = boot_inflate(stream, r.data.size(), f.in_step, f.out_step);
            EXPECT_EQ(got.rc, Z_STREAM_END) << r.name << ", pieces " << f.in_step << "/" << f.out_step;
            EXPECT_TRUE(got.bytes == r.data) << r.name << ", pieces " << f.in_step << "/" << f.out_step;
        }
    }
}

// Bits of a deflate stream, least significant first; Huffman codes go in
// from their most significant bit.
struct bit_writer {
    std::vector<uint8_t> bytes;
    unsigned used = 0;
    void bits(uint32_t value, unsigned count) {
        for (unsigned i = 0; i < count; ++i) put((value >> i) & 1);
    }
    void code(uint32_t value, unsigned count) {
        for (unsigned i = count; i-- > 0;) put((value >> i) & 1);
    }
    void put(unsigned bit) {
        if (used % 8 == 0) bytes.push_back(0);
        bytes.back() |= uint8_t(bit << (used % 8));
        ++used;
    }
};

// A final block with the fixed codes: literal 'a', then a length of 3 whose
// distance code is the one given, then plenty of zero bytes so that the
// inner loop, not zlib's careful path, meets it.
std::vector<uint8_t> fixed_block(uint32_t length_code_bits, unsigned length_code_count, uint32_t distance_code) {
    bit_writer w;
    w.bits(1, 1);                  // last block
    w.bits(1, 2);                  // fixed codes
    w.code(0x30 + 'a', 8);         // literal 'a'
    w.code(length_code_bits, length_code_count);
    w.code(distance_code, 5);
    w.bytes.resize(w.bytes.size() + 64, 0);
    return w.bytes;
}

TEST(boot_inflater, RefusesWhatIsNotDeflate) {
    std::vector<uint8_t> dictionary(1000, 'd'), text(5000, 'd');
    struct row {
        const char* name;
        std::vector<uint8_t> stream;
        const char* message;
    } rows[] = {
        {"length code 286", fixed_block(0xc6, 8, 0), "invalid literal/length code"},
        {"distance code 30", fixed_block(0x01, 7, 30), "invalid distance code"},
        {"distance before the first byte", fixed_block(0x01, 7, 1), "invalid distance too far back"},
        {"stream made with a dictionary", raw_deflate(text, dictionary), "invalid distance too far back"},
    };
    for (auto& r : rows) {
        auto got = boot_inflate(r.stream, 8000, SIZE_MAX, SIZE_MAX);
        EXPECT_EQ(got.rc, Z_DATA_ERROR) << r.name;
        EXPECT_EQ(got.message, r.message) << r.name;
    }
}

}  // namespace
