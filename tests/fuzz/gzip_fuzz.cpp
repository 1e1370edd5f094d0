// The kernel's gzip member through decompress_kernel, randomisation off,
// messages on COM1.
//
// Input: bytes 0-1 give the unpacked length in 16-byte units (at most
// 1 MiB); the rest is the member. The code gets a 2 MiB-aligned output area
// of exactly that length and its 64 KiB heap. The system's zlib, fed the
// member by the framing rules (magic and method, FNAME skipped, raw deflate
// from there, trailer not read), says whether the deflate stream ends
// within the input and the output length; the code must agree, and when it
// unpacked, its bytes must be zlib's.
#include <zlib.h>

#include <vector>

#include "fuzz_support.h"

namespace {

enum class outcome { not_gzip, header_error, incomplete, unpacked };

struct verdict {
    outcome how;
    std::vector<uint8_t> bytes;  // unpacked, when how == unpacked
};

verdict model(const uint8_t* member, size_t length, size_t output_length) {
    if (length <= 9 || member[0] != 0x1f || member[1] != 0x8b || member[2] != 8) return {outcome::not_gzip, {}};
    size_t at = 10;
    if (member[3] & 0x08) {
        while (at < length && member[at] != 0) ++at;
        if (at == length) return {outcome::header_error, {}};
        ++at;
    }
    verdict v{outcome::incomplete, std::vector<uint8_t>(output_length)};
    z_stream s{};
    if (inflateInit2(&s, -15) != Z_OK) fuzz::fuzz_failure("system zlib would not start");
    s.next_in = const_cast<Bytef*>(member + at);
    s.avail_in = uInt(length - at);
    s.next_out = v.bytes.data();
    s.avail_out = uInt(output_length);
    if (inflate(&s, Z_FINISH) == Z_STREAM_END) {
        v.how = outcome::unpacked;
        v.bytes.resize(s.total_out);
    }
    inflateEnd(&s);
    return v;
}

bool one_of(const std::string& m, std::initializer_list<const char*> messages) {
    for (const char* x : messages)
        if (m == x) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 2) return 0;
    const uint64_t output_length = (uint64_t(input[0]) | uint64_t(input[1]) << 8) * 16;
    const uint8_t* member = input + 2;
    const size_t length = size - 2;
    if (output_length == 0) return 0;  // the image always unpacks something
    const verdict want = model(member, length, output_length);

    fuzz::fresh_decompressor();
    alignas(16) boot_parameter_block block{};
    static const char cmdline[] = "nokaslr earlyprintk=serial,ttyS0,115200";
    const uint64_t cmdline_at = reinterpret_cast<uint64_t>(cmdline);
    block.header_copy.cmdline_address_low = uint32_t(cmdline_at);
    block.cmdline_address_high = uint32_t(cmdline_at >> 32);
    std::vector<uint8_t> heap(0x10000);
    std::vector<uint8_t> copy(member, member + length);  // exactly the member, for AddressSanitizer
    fuzz::fixed_area& memory = fuzz::fixed_area::get();
    uint8_t* output = memory.give(0, output_length);
    std::memset(output, 0, output_length);  // no bytes of an earlier run
    const uint64_t out = reinterpret_cast<uint64_t>(output);

    uint64_t result = 0;
    bool halted = fuzz::halts([&] {
        result = decompress_kernel(&block, heap.data(), copy.data(), length, out, output_length, output_length);
    });
    const std::string message = fuzz::halt_message();
    if (halted && message.empty()) fuzz::fuzz_failure("halted without a message");

    switch (want.how) {
    case outcome::not_gzip:
        if (message != "Not a gzip file") fuzz::fuzz_failure("not a gzip member, yet: " + message);
        break;
    case outcome::header_error:
        if (message != "header error") fuzz::fuzz_failure("name without its end, yet: " + message);
        break;
    case outcome::incomplete:
        if (!one_of(message, {"read error", "uncompression error"}))
            fuzz::fuzz_failure("the stream does not end within input and output, yet: " +
                               (halted ? message : std::string("the boot went on")));
        break;
    case outcome::unpacked:
        if (one_of(message, {"read error", "uncompression error", "Not a gzip file", "header error"}))
            fuzz::fuzz_failure("zlib unpacks the member, the code says: " + message);
        // Only a halt at the ELF check leaves the unpacked bytes as they came.
        if (message == "Kernel is not a valid ELF file" &&
            std::memcmp(output, want.bytes.data(), want.bytes.size()) != 0)
            fuzz::fuzz_failure("unpacked bytes differ from zlib's");
        if (!halted && result != out) fuzz::fuzz_failure("returned another address than it was given");
        break;
    }
    memory.take_back(output, output_length);
    return 0;
}
