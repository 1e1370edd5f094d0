// Host half of the benchmark: for each kernel ELF, the payload the image
// would carry, then the median time of
//   path   the decompressor's own steps (inflate, ELF placement, relocation)
//   unpack the decompressor's inflate step alone
//   bootz  raw inflate by the boot build of zlib (symbols z_*)
//   sysz   raw inflate by the system's zlib
//   copy   one memcpy of the unpacked size, the floor
// Prints one "host ..." line of key=value fields per kernel; bench.py makes
// the table.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "decompressor.h"
#include "elf_relocate.h"
#include "fake_platform.h"
#include "kernel_payload.h"

// The boot build of zlib, under its Z_PREFIX names. Same version as the
// system's, so the stream record is the same.
extern "C" int z_inflateInit2_(z_streamp strm, int window_bits, const char* version, int stream_size);
extern "C" int z_inflate(z_streamp strm, int flush);
extern "C" int z_inflateEnd(z_streamp strm);

namespace {

constexpr uint64_t two_mib = 0x200000;
constexpr uint64_t gzip_header_bytes = 10;

struct area {
    uint8_t* bytes = nullptr;
    uint64_t size = 0;
};

area make_area(uint64_t size) {
    uint64_t rounded = (size + two_mib - 1) & ~(two_mib - 1);
    auto* p = static_cast<uint8_t*>(std::aligned_alloc(two_mib, rounded));
    if (!p) {
        std::fprintf(stderr, "out of memory for %llu bytes\n", (unsigned long long)rounded);
        std::exit(2);
    }
    std::memset(p, 0, rounded);  // fault every page in before timing
    return {p, rounded};
}

double median(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t.size() % 2 ? t[t.size() / 2] : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2;
}

// Milliseconds of each body in each round; the bodies take turns within a
// round, so that a change in the machine's load hits them alike.
std::vector<std::vector<double>> time_interleaved(unsigned runs, const std::vector<std::function<void()>>& bodies) {
    for (const auto& body : bodies) body();  // warm-up
    std::vector<std::vector<double>> t(bodies.size());
    for (unsigned i = 0; i < runs; ++i) {
        for (size_t k = 0; k < bodies.size(); ++k) {
            auto a = std::chrono::steady_clock::now();
            bodies[k]();
            auto b = std::chrono::steady_clock::now();
            t[k].push_back(std::chrono::duration<double, std::milli>(b - a).count());
        }
    }
    return t;
}

voidpf host_alloc(voidpf, uInt items, uInt size) { return std::calloc(items, size); }
void host_free(voidpf, voidpf p) { std::free(p); }

using init_fn = int (*)(z_streamp, int, const char*, int);
using inflate_fn = int (*)(z_streamp, int);
using end_fn = int (*)(z_streamp);

void raw_inflate(init_fn init, inflate_fn step, end_fn end, const std::vector<uint8_t>& gz, uint8_t* out,
                 uint64_t out_bytes) {
    z_stream s{};
    s.zalloc = host_alloc;
    s.zfree = host_free;
    s.next_in = const_cast<Bytef*>(gz.data() + gzip_header_bytes);
    s.avail_in = uInt(gz.size() - gzip_header_bytes);
    s.next_out = out;
    s.avail_out = uInt(out_bytes);
    if (init(&s, -15, ZLIB_VERSION, int(sizeof s)) != Z_OK) std::abort();
    int rc;
    while ((rc = step(&s, Z_NO_FLUSH)) == Z_OK) {
    }
    if (rc != Z_STREAM_END || s.total_out != out_bytes) {
        std::fprintf(stderr, "inflate failed: rc %d, %lu bytes\n", rc, s.total_out);
        std::exit(1);
    }
    end(&s);
}

// The decompressor's state as decompress_kernel leaves it before step 12:
// an empty 64 KiB heap, no screen, no serial port.
alignas(4096) uint8_t heap_bytes[0x10000];
boot_parameter_block quiet_block;

void boot_state_reset() {
    std::memset(heap_bytes, 0, sizeof heap_bytes);
    std::memset(&quiet_block, 0, sizeof quiet_block);
    boot_block_ref = &quiet_block;
    heap_start_addr = reinterpret_cast<uint64_t>(heap_bytes);
    heap_limit_addr = heap_start_addr + sizeof heap_bytes;
    heap_next_free = 0;
    heap_live_count = 0;
    screen_rows = screen_columns = 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: orvik-bench-host [--runs N] KERNEL.elf[@INPUT_OFFSET] ...\n"
                 "  INPUT_OFFSET: where the image puts the payload above its output address\n"
                 "  (copy distance + payload offset); in-place inflation is checked there.\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned runs = 11;
    std::vector<std::string> kernels;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) runs = unsigned(std::strtoul(argv[++i], nullptr, 0));
        else if (a.rfind("--", 0) == 0) return usage();
        else kernels.push_back(a);
    }
    if (kernels.empty() || runs == 0) return usage();
    if (std::strcmp(zlibVersion(), ZLIB_VERSION) != 0)
        std::fprintf(stderr, "warning: system zlib %s, header %s\n", zlibVersion(), ZLIB_VERSION);

    fake_machine_reset();
    for (const std::string& kernel_arg : kernels) {
        std::string path = kernel_arg;
        uint64_t inplace_at = 0;
        if (auto at = kernel_arg.rfind('@'); at != std::string::npos) {
            path = kernel_arg.substr(0, at);
            inplace_at = std::strtoull(kernel_arg.c_str() + at + 1, nullptr, 0);
        }
        std::string error;
        auto bytes = elf::read_file(path, error);
        std::optional<elf::file> kernel;
        if (bytes) kernel = elf::parse(std::move(*bytes), error);
        payload::kernel_payload p;
        if (!kernel || !payload::make_kernel_payload(*kernel, p, error)) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
            return 1;
        }
        const std::vector<uint8_t>& gz = p.gzip;
        uint64_t unpacked = p.unpacked_size;
        uint64_t out_area = std::max(unpacked, p.run_extent);

        area reference = make_area(unpacked);
        area out = make_area(out_area);
        area src = make_area(unpacked);
        raw_inflate(inflateInit2_, inflate, inflateEnd, gz, reference.bytes, unpacked);

        // The decompressor's unpacking gives the same bytes as the system's zlib.
        boot_state_reset();
        gzip_member_unpack(gz.data(), gz.size(), out.bytes, unpacked);
        bool same = std::memcmp(out.bytes, reference.bytes, unpacked) == 0;

        // A received address 2 MiB off the final one: the table is applied.
        uint64_t received = reinterpret_cast<uint64_t>(out.bytes) + two_mib;
        std::memcpy(src.bytes, reference.bytes, unpacked);
        std::vector<std::function<void()>> bodies = {
            [&] {  // path
                boot_state_reset();
                gzip_member_unpack(gz.data(), gz.size(), out.bytes, unpacked);
                elf_segments_place(out.bytes, unpacked, out_area);
                relocation_table_apply(out.bytes, received, unpacked);
            },
            [&] {  // unpack
                boot_state_reset();
                gzip_member_unpack(gz.data(), gz.size(), out.bytes, unpacked);
            },
            [&] {  // placement and relocation, on a fresh copy of the unpacked data
                std::memcpy(out.bytes, src.bytes, unpacked);
                boot_state_reset();
                elf_segments_place(out.bytes, unpacked, out_area);
                relocation_table_apply(out.bytes, received, unpacked);
            },
            [&] { raw_inflate(z_inflateInit2_, z_inflate, z_inflateEnd, gz, out.bytes, unpacked); },
            [&] { raw_inflate(inflateInit2_, inflate, inflateEnd, gz, out.bytes, unpacked); },
            [&] { std::memcpy(out.bytes, src.bytes, unpacked); },
        };
        enum { t_path, t_unpack, t_place, t_bootz, t_sysz, t_copy };
        std::vector<std::vector<double>> t = time_interleaved(runs, bodies);
        // The ratio run by run: the rounds share the machine's load.
        std::vector<double> ratio;
        for (unsigned i = 0; i < runs; ++i) ratio.push_back(t[t_path][i] / t[t_sysz][i]);
        double path_ms = median(t[t_path]), unpack_ms = median(t[t_unpack]), bootz_ms = median(t[t_bootz]);
        double sysz_ms = median(t[t_sysz]), copy_ms = median(t[t_copy]);
        double place_ms = std::max(0.0, median(t[t_place]) - copy_ms);  // less the fresh copy

        // In place, as the image does it: the member at inplace_at above the
        // output, unpacked upwards over its consumed front.
        const char* inplace = "-";
        if (inplace_at) {
            area whole = make_area(inplace_at + gz.size());
            std::memcpy(whole.bytes + inplace_at, gz.data(), gz.size());
            boot_state_reset();
            gzip_member_unpack(whole.bytes + inplace_at, gz.size(), whole.bytes, unpacked);
            inplace = std::memcmp(whole.bytes, reference.bytes, unpacked) == 0 ? "ok" : "CORRUPT";
            std::free(whole.bytes);
        }

        std::printf(
            "host zlib=%s kernel=%s gzip=%zu unpacked=%llu run_extent=%llu inplace_min=%llu same=%s inplace=%s runs=%u "
            "path_ms=%.3f unpack_ms=%.3f place_reloc_ms=%.3f bootz_ms=%.3f sysz_ms=%.3f copy_ms=%.3f ratio=%.3f "
            "ratio_min=%.3f ratio_max=%.3f\n",
            zlibVersion(), path.c_str(), gz.size(), (unsigned long long)unpacked, (unsigned long long)p.run_extent,
            (unsigned long long)payload::inplace_input_offset(gz), same ? "yes" : "NO", inplace, runs, path_ms,
            unpack_ms, place_ms, bootz_ms, sysz_ms, copy_ms, median(ratio), *std::min_element(ratio.begin(), ratio.end()),
            *std::max_element(ratio.begin(), ratio.end()));
        std::fflush(stdout);
        std::free(reference.bytes);
        std::free(out.bytes);
        std::free(src.bytes);
        if (!same || std::strcmp(inplace, "CORRUPT") == 0) return 1;
    }
    return 0;
}
