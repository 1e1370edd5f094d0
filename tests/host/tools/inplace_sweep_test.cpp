// The image tool's in-place bound over the test kernels of every size the
// benchmark sweeps: held against the exact figure, found here the slow way
// (one output byte per inflate call), and tried with the image's own
// inflater, which unpacks the member over its own front at that distance.
#include <cstdlib>

#include "decompressor_fixture.h"
#include "elf_file.h"
#include "kernel_payload.h"

namespace {

constexpr size_t header_bytes = 10;  // the tool's members carry no file name

// The largest (output written - input whose bits are all used) over the
// inflation, taken after every single output byte.
int64_t exact_lead(const std::vector<uint8_t>& member) {
    z_stream s{};
    if (inflateInit2(&s, -15) != Z_OK) return -1;
    s.next_in = const_cast<Bytef*>(member.data() + header_bytes);
    s.avail_in = uInt(member.size() - header_bytes);
    uint8_t byte;
    uint64_t written = 0, consumed = 0;
    int64_t worst = 0;
    int rc;
    do {
        s.next_out = &byte;
        s.avail_out = 1;
        uint64_t consumed_before = consumed;
        rc = inflate(&s, Z_NO_FLUSH);
        written += 1 - s.avail_out;
        consumed = s.total_in - ((unsigned(s.data_type) & 63) + 7) / 8;
        worst = std::max(worst, int64_t(written - consumed_before));
    } while (rc == Z_OK);
    inflateEnd(&s);
    return rc == Z_STREAM_END ? worst : -1;
}

class inplace_sweep : public decompressor_test {};

TEST_F(inplace_sweep, BoundIsSafeAndCloseToTheExactOneAtEverySize) {
    const char* kernels[] = {ORVIK_SWEEP_KERNELS};
    for (const char* path : kernels) {
        SCOPED_TRACE(path);
        std::string error;
        auto bytes = elf::read_file(path, error);
        ASSERT_TRUE(bytes) << error;
        auto kernel = elf::parse(std::move(*bytes), error);
        ASSERT_TRUE(kernel) << error;
        payload::kernel_payload p;
        ASSERT_TRUE(payload::make_kernel_payload(*kernel, p, error)) << error;

        // The tool adds a margin of 64 bytes; its measuring step (1 KiB)
        // may add up to that much and the bytes of one symbol.
        int64_t lead = exact_lead(p.gzip);
        ASSERT_GE(lead, 0);
        const int64_t exact = lead - int64_t(header_bytes) + 64;
        EXPECT_GE(int64_t(p.inplace_input_offset), exact);
        EXPECT_LE(int64_t(p.inplace_input_offset), exact + 1024 + 16);

        // In place at that distance, as the image does it: output from the
        // start of the area, the member above it, unpacked upwards.
        std::vector<uint8_t> area(std::max(p.inplace_input_offset + p.gzip.size(), p.unpacked_size));
        std::memcpy(area.data() + p.inplace_input_offset, p.gzip.data(), p.gzip.size());
        SetUp();
        own_heap();
        gzip_member_unpack(area.data() + p.inplace_input_offset, p.gzip.size(), area.data(), p.unpacked_size);
        std::vector<uint8_t> expected(p.unpacked_size);
        z_stream s{};
        inflateInit2(&s, -15);
        s.next_in = p.gzip.data() + header_bytes;
        s.avail_in = uInt(p.gzip.size() - header_bytes);
        s.next_out = expected.data();
        s.avail_out = uInt(expected.size());
        EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
        inflateEnd(&s);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), area.begin()));
    }
}

}  // namespace
