// load_options_to_utf8 over arbitrary load options. Input: a control byte
// (bit 0: no LoadOptions pointer; bit 1: the firmware refuses the pages),
// then the options' bytes, whose count is LoadOptionsSize and which lie in
// a buffer of exactly that size. A model of the conversion, written apart
// from the stub's, gives the text and the byte count reserved; only those
// bytes of the granted pages may be touched.
#include <string>

#include "pe_road.h"
#include "pe_road_fuzz_support.h"

namespace {

struct model_text {
    std::string text;
    uint64_t reserved = 1;  // the NUL
};

// UTF-8 of one code point, its bytes filled from the last.
void append_utf8(std::string& out, uint32_t cp) {
    const unsigned n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    static constexpr uint8_t lead[] = {0, 0x00, 0xc0, 0xe0, 0xf0};
    char bytes[4];
    for (unsigned k = n - 1; k > 0; --k, cp >>= 6) bytes[k] = char(0x80 | (cp & 0x3f));
    bytes[0] = char(lead[n] | cp);
    out.append(bytes, n);
}

model_text model(const uint8_t* options, size_t bytes, bool absent) {
    std::vector<uint32_t> units;
    for (size_t at = 0; !absent && at + 2 <= bytes; at += 2) {
        const uint32_t u = options[at] | uint32_t(options[at + 1]) << 8;
        if (u == 0 || u == '\n') break;
        units.push_back(u);
    }
    model_text m;
    for (uint32_t u : units) m.reserved += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
    for (size_t i = 0; i < units.size(); ++i) {
        const uint32_t u = units[i];
        const bool high = (u & 0xfc00) == 0xd800, surrogate = (u & 0xf800) == 0xd800;
        if (high && i + 1 < units.size() && (units[i + 1] & 0xfc00) == 0xdc00) {
            append_utf8(m.text, 0x10000 + (((u - 0xd800) << 10) | (units[i + 1] - 0xdc00)));
            ++i;
        } else {
            append_utf8(m.text, surrogate ? 0xfffd : u);
        }
    }
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    const bool absent = control & 1;
    const std::vector<uint8_t> options(data + 1, data + size);  // exactly LoadOptionsSize bytes
    const model_text want = model(options.data(), options.size(), absent);

    fuzz::pe_road_memory memory;
    memory.refuse = control & 2;
    memory.usable = [&](uint64_t) { return want.reserved; };
    EFI_LOADED_IMAGE_PROTOCOL& image = fake_volume.loaded_image;
    image.LoadOptions = absent ? 0 : reinterpret_cast<uintptr_t>(options.data());
    image.LoadOptionsSize = uint32_t(options.size());

    int32_t reserved = -7;
    const uint64_t text = load_options_to_utf8(&image, &reserved);
    if (memory.refuse) {
        if (text != 0 || reserved != -7) fuzz::fuzz_failure("refused pages: not 0, or the count written");
        return 0;
    }
    if (text == 0) fuzz::fuzz_failure("no text although pages were granted");
    if (memory.granted.size() != 1 || memory.granted[0].address != text || text % 4096 != 0)
        fuzz::fuzz_failure("the text is not at the start of its own pages");
    if (memory.granted[0].pages != (want.reserved + 4095) / 4096) fuzz::fuzz_failure("pages for the reservation");
    if (uint64_t(reserved) != want.reserved) fuzz::fuzz_failure("byte count reserved");
    const auto* out = reinterpret_cast<const char*>(text);
    if (std::string(out, want.text.size()) != want.text || out[want.text.size()] != 0)
        fuzz::fuzz_failure("the text");
    return 0;
}
