// The gzip member, and the room it needs to be inflated in place.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "kernel_payload.h"

namespace payload {
namespace {

void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// Output bytes produced per inflate call while measuring. The bound taken is
// conservative by up to this many bytes; 1 keeps it exact and still takes
// well under a second for a 14 MB kernel.
constexpr unsigned measure_step = 1;

// Added to the measured distance. Reading ahead (the fast decoder pulls up to
// a few bytes into its bit buffer before it writes) only makes in-place
// inflation safer, since those bytes are safe in the register. The margin
// is for the coarse accounting of partial bytes and for an inflater whose
// copy loops store a little past the current output position.
constexpr uint64_t safety_margin = 64;

}  // namespace

std::vector<uint8_t> gzip_member(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3};
    z_stream s{};
    if (deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    size_t header = out.size();
    out.resize(header + deflateBound(&s, data.size()));
    s.next_in = const_cast<Bytef*>(data.data());
    s.next_out = out.data() + header;
    // deflate counts in uInt: feed large inputs in pieces.
    size_t left_in = data.size(), left_out = out.size() - header;
    int rc;
    do {
        s.avail_in = uInt(std::min<size_t>(left_in, 1u << 30));
        s.avail_out = uInt(std::min<size_t>(left_out, 1u << 30));
        uInt in0 = s.avail_in, out0 = s.avail_out;
        rc = deflate(&s, s.avail_in == left_in ? Z_FINISH : Z_NO_FLUSH);
        left_in -= in0 - s.avail_in;
        left_out -= out0 - s.avail_out;
    } while (rc == Z_OK || rc == Z_BUF_ERROR);
    deflateEnd(&s);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    out.resize(out.size() - left_out);
    uLong crc = crc32_z(0, data.data(), data.size());
    put32(out, uint32_t(crc));
    put32(out, uint32_t(data.size()));
    return out;
}

uint64_t inplace_input_offset(const std::vector<uint8_t>& gzip) {
    if (gzip.size() < 10 || gzip[0] != 0x1f || gzip[1] != 0x8b || gzip[2] != 8) return UINT64_MAX;
    // The image skips a file name, nothing else.
    size_t start = 10;
    if (gzip[3] & 0x08) {
        while (start < gzip.size() && gzip[start] != 0) ++start;
        if (start == gzip.size()) return UINT64_MAX;
        ++start;
    }

    z_stream s{};
    if (inflateInit2(&s, -15) != Z_OK) return UINT64_MAX;
    s.next_in = const_cast<Bytef*>(gzip.data() + start);
    s.avail_in = uInt(gzip.size() - start);
    // zlib keeps its own window, so the output itself can be thrown away.
    uint8_t scratch[measure_step];
    uint64_t written = 0, consumed = 0;
    int64_t worst = 0;  // max of (output written - input consumed before the call)
    int rc;
    do {
        s.next_out = scratch;
        s.avail_out = measure_step;
        uint64_t consumed_before = consumed;
        rc = inflate(&s, Z_NO_FLUSH);
        written += measure_step - s.avail_out;
        // Input is done with once its bits have left the bit buffer: a byte
        // still partly in there counts as unread.
        unsigned held_bits = unsigned(s.data_type) & 63;
        consumed = s.total_in - (held_bits + 7) / 8;
        if (int64_t(written - consumed_before) > worst) worst = int64_t(written - consumed_before);
    } while (rc == Z_OK);
    inflateEnd(&s);
    if (rc != Z_STREAM_END) return UINT64_MAX;

    // Output byte k-1 lands at O + k - 1; the first unread input byte c lies
    // at O + D + start + c. Safe while k <= D + start + c.
    int64_t d = worst - int64_t(start) + int64_t(safety_margin);
    return d < 0 ? 0 : uint64_t(d);
}

}  // namespace payload
