// Unpacks the kernel's gzip member into the output area with zlib. Only the
// magic, the method and the FNAME flag of the member are looked at; the
// trailer is not read.
#include "decompressor.h"
#include "text.h"
#include "zlib.h"

namespace {

constexpr uint8_t gzip_flag_name = 0x08;
constexpr uint64_t gzip_header_bytes = 10;
constexpr uint64_t refill_request_bytes = 0x4000;

voidpf heap_zalloc(voidpf, uInt items, uInt size) {
    uint64_t bytes = uint64_t(items) * size;
    if (bytes > 0x7fffffff) return Z_NULL;
    return bump_alloc(int32_t(bytes));
}

void heap_zfree(voidpf, voidpf address) { bump_release(address); }

// zlib counts in 32 bits: hand over at most that much at a time.
uInt next_piece(uint64_t* remaining) {
    uint64_t piece = *remaining < 0xffffffffu ? *remaining : 0xffffffffu;
    *remaining -= piece;
    return uInt(piece);
}

}  // namespace

void gzip_member_unpack(const uint8_t* input, uint64_t input_length, uint8_t* output, uint64_t output_length) {
    z_stream* stream = static_cast<z_stream*>(bump_alloc(int32_t(sizeof(z_stream))));
    if (!stream) fatal_halt("Out of memory while allocating z_stream");
    fill_bytes(stream, 0, sizeof(z_stream));

    int64_t length = int64_t(input_length);
    if (length == 0) length = input_refill_none(nullptr, 0);
    if (length <= 9) fatal_halt("Not a gzip file");
    if (input[0] != 0x1f || input[1] != 0x8b || input[2] != 0x08) fatal_halt("Not a gzip file");

    const uint8_t* next_in = input + gzip_header_bytes;
    uint64_t in_left = uint64_t(length) - gzip_header_bytes;
    if (input[3] & gzip_flag_name) {
        bool ended = false;
        while (in_left != 0 && !ended) {
            ended = *next_in == 0;
            ++next_in;
            --in_left;
        }
        if (!ended) fatal_halt("header error");
    }

    stream->zalloc = heap_zalloc;
    stream->zfree = heap_zfree;
    stream->next_in = const_cast<Bytef*>(next_in);
    stream->avail_in = next_piece(&in_left);
    uint64_t out_left = output_length;
    stream->next_out = output;
    stream->avail_out = next_piece(&out_left);

    // Raw deflate: no framing inside zlib. Its state and 32 KiB history come
    // from the heap through the callbacks.
    if (inflateInit2(stream, -15) != Z_OK) fatal_halt("Out of memory while allocating workspace");

    for (;;) {
        if (stream->avail_in == 0) stream->avail_in = next_piece(&in_left);
        if (stream->avail_in == 0 && input_refill_none(nullptr, refill_request_bytes) < 0) fatal_halt("read error");
        if (stream->avail_out == 0) stream->avail_out = next_piece(&out_left);
        int rc = inflate(stream, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK) fatal_halt("uncompression error");
    }

    inflateEnd(stream);
    bump_release(stream);
}
