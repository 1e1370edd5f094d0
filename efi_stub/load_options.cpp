// load_options_to_utf8: the image's UTF-16 load options as the UTF-8 command
// line. Only the first line is taken; unpaired surrogates become U+FFFD.
#include "fw_memory.h"
#include "pe_road.h"

namespace {

constexpr char16_t line_feed = 0x000a;

bool high_surrogate(char16_t u) { return u >= 0xd800 && u <= 0xdbff; }
bool low_surrogate(char16_t u) { return u >= 0xdc00 && u <= 0xdfff; }
bool any_surrogate(char16_t u) { return u >= 0xd800 && u <= 0xdfff; }

uint8_t* put_utf8(uint8_t* out, uint32_t c) {
    if (c < 0x80) {
        *out++ = uint8_t(c);
    } else if (c < 0x800) {
        *out++ = uint8_t(0xc0 | (c >> 6));
        *out++ = uint8_t(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        *out++ = uint8_t(0xe0 | (c >> 12));
        *out++ = uint8_t(0x80 | ((c >> 6) & 0x3f));
        *out++ = uint8_t(0x80 | (c & 0x3f));
    } else {
        *out++ = uint8_t(0xf0 | (c >> 18));
        *out++ = uint8_t(0x80 | ((c >> 12) & 0x3f));
        *out++ = uint8_t(0x80 | ((c >> 6) & 0x3f));
        *out++ = uint8_t(0x80 | (c & 0x3f));
    }
    return out;
}

}  // namespace

uint64_t load_options_to_utf8(const EFI_LOADED_IMAGE_PROTOCOL* image, int32_t* reserved) {
    const auto* units = reinterpret_cast<const char16_t*>(image->LoadOptions);
    const uint32_t available = units ? image->LoadOptionsSize / 2 : 0;
    uint32_t count = 0;
    while (count < available && units[count] != 0 && units[count] != line_feed) ++count;

    // A surrogate reserves 3 bytes: a pair reserves 6 and uses 4.
    // Counted in 64 bits: the reservation is what the conversion may write.
    uint64_t size = 1;
    for (uint32_t i = 0; i < count; ++i) size += units[i] < 0x80 ? 1 : units[i] < 0x800 ? 2 : 3;

    // The entry code and the file loader reach the text by a 32-bit address.
    uint64_t text = 0;
    if (fw_alloc_low_below(size, 0, &text, four_gib) != EFI_SUCCESS) return 0;

    auto* out = reinterpret_cast<uint8_t*>(text);
    for (uint32_t i = 0; i < count; ++i) {
        const char16_t u = units[i];
        if (high_surrogate(u) && i + 1 < count && low_surrogate(units[i + 1])) {
            out = put_utf8(out, 0x10000 + ((uint32_t(u & 0x3ff) << 10) | (units[i + 1] & 0x3ff)));
            ++i;
        } else {
            out = put_utf8(out, any_surrogate(u) ? 0xfffd : u);
        }
    }
    *out = 0;
    *reserved = int32_t(size);
    return text;
}
