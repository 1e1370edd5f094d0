// The benchmark's in-guest reference: the boot build of zlib, inflating the
// image's payload the way the image does (raw deflate, window bits -15,
// Z_NO_FLUSH until the end of the stream), called by the test loader in long
// mode. Entry at offset 0 of the flat module: bench_module_entry(record).
#include "bench_call.h"
#include "zlib.h"

namespace {

uint64_t heap_next, heap_end;

voidpf heap_alloc(voidpf, uInt items, uInt size) {
    uint64_t bytes = (uint64_t(items) * size + 15) & ~uint64_t(15);
    if (heap_end - heap_next < bytes) return Z_NULL;
    void* p = reinterpret_cast<void*>(heap_next);
    heap_next += bytes;
    return p;
}
void heap_free(voidpf, voidpf) {}

}  // namespace

extern "C" [[gnu::section(".text.entry")]] void bench_module_entry(bench_call_record* r) {
    heap_next = r->heap;
    heap_end = r->heap + r->heap_bytes;
    z_stream s;
    uint8_t* b = reinterpret_cast<uint8_t*>(&s);
    for (size_t i = 0; i < sizeof s; ++i) b[i] = 0;
    s.zalloc = heap_alloc;
    s.zfree = heap_free;
    s.next_in = reinterpret_cast<Bytef*>(r->input);
    s.avail_in = uInt(r->input_bytes);
    s.next_out = reinterpret_cast<Bytef*>(r->output);
    s.avail_out = uInt(r->output_bytes);
    int rc = inflateInit2(&s, -15);
    if (rc == Z_OK) {
        do rc = inflate(&s, Z_NO_FLUSH);
        while (rc == Z_OK);
        inflateEnd(&s);
    }
    r->produced = s.total_out;
    r->status = rc == Z_STREAM_END ? (s.total_out == r->output_bytes ? 0 : -100) : rc;
}
