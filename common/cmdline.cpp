// Command-line option scanners: one pass from the first byte, one byte at a
// time, over at most the 64 KiB window that starts at the address's
// 16-byte boundary (what a real-mode segment reaches from there). The bytes
// come from the stage's byte source (stage_services.h), so the setup and the
// protected-mode part share this one source.
#include "cmdline.h"

#include "stage_services.h"

namespace {

// Bytes 0x01-0x20 separate words; 0 ends the text.
bool is_separator(uint8_t c) { return c >= 0x01 && c <= 0x20; }

constexpr uint32_t window_bytes = 0x10000;

uint64_t window_base(uint64_t address) { return address & ~uint64_t(0xF); }

uint32_t first_offset(uint64_t address) { return uint32_t(address & 0xF); }

}  // namespace

uint64_t cmdline_bytes(uint64_t address) {
    if (address == 0) return 0;
    const uint64_t base = window_base(address);
    const uint32_t begin = first_offset(address);
    for (uint32_t at = begin; at < window_bytes; ++at)
        if (stage_cmdline_byte(base, uint16_t(at)) == 0) return at - begin + 1;
    return window_bytes - begin;
}

int32_t option_value_scan(uint64_t address, const char* option, char* buffer, int32_t size) {
    if (address == 0) return -1;
    enum { word_start, compare, skip, copy } state = word_start;
    auto* name = reinterpret_cast<const uint8_t*>(option);
    const uint8_t* name_at = name;
    int32_t length = -1;
    int32_t stored = 0;
    const uint64_t base = window_base(address);
    for (uint32_t at = first_offset(address); at < window_bytes; ++at) {
        uint8_t c = stage_cmdline_byte(base, uint16_t(at));
        if (c == 0) break;
        switch (state) {
            case word_start:
                if (is_separator(c)) break;
                name_at = name;
                state = compare;
                [[fallthrough]];
            case compare:
                if (c == '=' && *name_at == 0) {
                    // A later matching word replaces the value of an earlier one.
                    state = copy;
                    length = 0;
                    stored = 0;
                } else if (is_separator(c)) {
                    state = word_start;
                } else if (*name_at != 0 && c == *name_at) {
                    ++name_at;
                } else {
                    state = skip;
                }
                break;
            case skip:
                if (is_separator(c)) state = word_start;
                break;
            case copy:
                if (is_separator(c)) {
                    state = word_start;
                    break;
                }
                ++length;
                if (stored < size - 1) buffer[stored++] = char(c);
                break;
        }
    }
    if (size > 0) buffer[stored] = 0;
    return length;
}

int32_t option_flag_scan(uint64_t address, const char* option) {
    if (address == 0) return -1;
    enum { word_start, compare, skip } state = word_start;
    auto* name = reinterpret_cast<const uint8_t*>(option);
    const uint8_t* name_at = name;
    const uint64_t base = window_base(address);
    const uint32_t begin = first_offset(address);
    uint32_t word = begin;
    for (uint32_t at = begin; at < window_bytes; ++at) {
        uint8_t c = stage_cmdline_byte(base, uint16_t(at));
        switch (state) {
            case word_start:
                if (c == 0) return 0;
                if (is_separator(c)) break;
                word = at;
                name_at = name;
                state = compare;
                [[fallthrough]];
            case compare:
                if (*name_at == 0) {
                    if (c == 0 || is_separator(c)) return int32_t(word - begin) + 1;
                    state = skip;
                } else if (c == 0) {
                    return 0;
                } else if (is_separator(c)) {
                    state = word_start;
                } else if (c == *name_at) {
                    ++name_at;
                } else {
                    state = skip;
                }
                break;
            case skip:
                if (c == 0) return 0;
                if (is_separator(c)) state = word_start;
                break;
        }
    }
    // Cut off by the end of the window: a flag needs a separator or a zero
    // byte after it inside the window.
    return 0;
}

int32_t boot_option_value(const boot_parameter_block& block, const char* option, char* buffer, int32_t size) {
    return option_value_scan(stage_cmdline_address(block), option, buffer, size);
}

int32_t boot_option_flag(const boot_parameter_block& block, const char* option) {
    return option_flag_scan(stage_cmdline_address(block), option);
}
