// The gzip member, and the room it needs to be inflated in place.
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kernel_payload.h"

namespace payload {
namespace {

void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// Output bytes asked of each inflate call while measuring. Within a call the
// output grows by at most this much and the input read never shrinks, so
// (output after the call) - (input consumed before it) is at least the
// worst (output - input) at any moment of the call: the bound taken is never
// below the exact one, and above it by at most the step and the bytes of one
// symbol (which the inflater may take before it writes). 1 KiB keeps the
// cost at about one plain inflation of the member.
constexpr unsigned measure_step = 1024;

// Added to the measured distance. Reading ahead (the fast decoder pulls up to
// a few bytes into its bit buffer before it writes) only makes in-place
// inflation safer, since those bytes are safe in the register. The margin
// is for the coarse accounting of partial bytes and for an inflater whose
// copy loops store a little past the current output position.
constexpr uint64_t safety_margin = 64;

// The largest (output written - input consumed) while a raw deflate stream
// inflates, measured between calls of measure_step output bytes; -1 if it
// does not inflate. available(n) is the number of stream bytes there are, once
// there are more than n or no more will come (the stream may still be growing).
int64_t worst_output_lead(const uint8_t* stream, const std::function<size_t(size_t)>& available) {
    z_stream s{};
    if (inflateInit2(&s, -15) != Z_OK) return -1;
    s.next_in = const_cast<Bytef*>(stream);
    // zlib keeps its own window, so the output itself can be thrown away.
    uint8_t scratch[measure_step];
    uint64_t written = 0, consumed = 0;
    int64_t worst = 0;
    int rc = Z_OK;
    while (rc == Z_OK) {
        if (s.avail_in == 0) {
            size_t handed = size_t(s.next_in - stream), known = available(handed);
            if (known == handed) break;  // the stream ends before the deflate data does
            s.avail_in = uInt(std::min<size_t>(known - handed, 1u << 30));
        }
        s.next_out = scratch;
        s.avail_out = measure_step;
        uint64_t consumed_before = consumed;
        rc = inflate(&s, Z_NO_FLUSH);
        if (rc == Z_BUF_ERROR && s.avail_in == 0) rc = Z_OK;  // out of input for now
        written += measure_step - s.avail_out;
        // Input is done with once its bits have left the bit buffer: a byte
        // still partly in there counts as unread.
        unsigned held_bits = unsigned(s.data_type) & 63;
        consumed = s.total_in - (held_bits + 7) / 8;
        worst = std::max(worst, int64_t(written - consumed_before));
    }
    inflateEnd(&s);
    return rc == Z_STREAM_END ? worst : -1;
}

// Output byte k-1 lands at O + k - 1; the first unread input byte c lies at
// O + D + start + c (start: the deflate data's offset in the member). Safe
// while k <= D + start + c.
uint64_t offset_for_lead(int64_t worst, size_t start) {
    if (worst < 0) return UINT64_MAX;
    int64_t d = worst - int64_t(start) + int64_t(safety_margin);
    return d < 0 ? 0 : uint64_t(d);
}

constexpr size_t member_header_bytes = 10;

// How much of the deflate data is out so far, for the measurement that runs
// beside deflate.
struct published_stream {
    std::mutex lock;
    std::condition_variable grown;
    size_t bytes = 0;
    bool complete = false;

    void publish(size_t now, bool last) {
        {
            std::lock_guard<std::mutex> g(lock);
            bytes = now;
            complete = last;
        }
        grown.notify_one();
    }
    // Once more than n bytes are out, or no more will come: how many are.
    size_t wait_beyond(size_t n) {
        std::unique_lock<std::mutex> g(lock);
        grown.wait(g, [&] { return bytes > n || complete; });
        return bytes;
    }
};

// In: the pieces one after the other, in uInt-sized parts (deflate's
// output does not depend on how its input is split). Out: through a small
// buffer, appended to the member and published. Gives deflate's last result
// (Z_STREAM_END once the stream is whole).
int deflate_pieces(z_stream& s, std::initializer_list<byte_span> pieces, size_t total, std::vector<uint8_t>& out,
                   published_stream& stream) {
    uint8_t buffer[1 << 16];
    auto take_output = [&](int result) {
        size_t n = sizeof buffer - s.avail_out;
        if (out.size() + n + 8 > out.capacity()) return Z_STREAM_ERROR;  // past deflate's own bound
        out.insert(out.end(), buffer, buffer + n);
        stream.publish(out.size() - member_header_bytes, false);
        return result;
    };
    size_t left_total = total;
    int rc = Z_OK;
    for (const byte_span& p : pieces) {
        s.next_in = const_cast<Bytef*>(p.data);
        size_t left_in = p.size;
        do {
            s.avail_in = uInt(std::min<size_t>(left_in, 1u << 30));
            s.next_out = buffer;
            s.avail_out = sizeof buffer;
            uInt in0 = s.avail_in;
            rc = deflate(&s, s.avail_in == left_total ? Z_FINISH : Z_NO_FLUSH);
            if (rc == Z_BUF_ERROR) rc = Z_OK;  // an empty piece: nothing to do yet
            left_in -= in0 - s.avail_in;
            left_total -= in0 - s.avail_in;
            rc = take_output(rc);
        } while (left_in != 0 && rc == Z_OK);
    }
    while (rc == Z_OK) {  // what is still held back after the last input
        s.next_out = buffer;
        s.avail_out = sizeof buffer;
        rc = take_output(deflate(&s, Z_FINISH));
    }
    return rc;
}

}  // namespace

std::vector<uint8_t> gzip_member(const std::vector<uint8_t>& data, uint64_t* inplace_offset) {
    return gzip_member_of({{data.data(), data.size()}}, inplace_offset);
}

std::vector<uint8_t> gzip_member_of(std::initializer_list<byte_span> pieces, uint64_t* inplace_offset) {
    size_t total = 0;
    for (const byte_span& p : pieces) total += p.size;
    std::vector<uint8_t> out = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3};
    z_stream s{};
    if (deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // Room for the worst case and the trailer up front: the measurement reads
    // the member while it grows, so it must never move. Reserved, not filled:
    // only the pages written are ever touched.
    out.reserve(member_header_bytes + deflateBound(&s, total) + 8);
    auto crc = std::async(std::launch::async, [&] {
        uLong c = crc32_z(0, Z_NULL, 0);
        for (const byte_span& p : pieces) c = crc32_z(c, p.data, p.size);
        return c;
    });

    // The measurement runs beside deflate, on the bytes published so far.
    published_stream stream;
    int64_t lead = -1;
    std::thread meter;
    if (inplace_offset) {
        const uint8_t* deflate_data = out.data() + member_header_bytes;
        meter = std::thread([&, deflate_data] {
            lead = worst_output_lead(deflate_data, [&](size_t n) { return stream.wait_beyond(n); });
        });
    }
    const int rc = deflate_pieces(s, pieces, total, out, stream);
    deflateEnd(&s);
    stream.publish(out.size() - member_header_bytes, true);
    if (meter.joinable()) meter.join();
    uLong check = crc.get();
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    if (inplace_offset) *inplace_offset = offset_for_lead(lead, member_header_bytes);
    put32(out, uint32_t(check));
    put32(out, uint32_t(total));
    return out;
}

uint64_t inplace_input_offset(const std::vector<uint8_t>& gzip) {
    if (gzip.size() < member_header_bytes || gzip[0] != 0x1f || gzip[1] != 0x8b || gzip[2] != 8) return UINT64_MAX;
    // The image skips a file name, nothing else.
    size_t start = member_header_bytes;
    if (gzip[3] & 0x08) {
        while (start < gzip.size() && gzip[start] != 0) ++start;
        if (start == gzip.size()) return UINT64_MAX;
        ++start;
    }
    size_t stream_bytes = gzip.size() - start;
    return offset_for_lead(worst_output_lead(gzip.data() + start, [&](size_t) { return stream_bytes; }), start);
}

}  // namespace payload
