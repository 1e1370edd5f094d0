// Command-line option scanners: one pass from the first byte, one byte at a
// time, over at most the 64 KiB window that starts at the address's
// 16-byte boundary (what a real-mode segment reaches from there).
#include "cmdline.h"

namespace {

// Bytes 0x01-0x20 separate words; 0 ends the text.
bool is_separator(uint8_t c) { return c >= 0x01 && c <= 0x20; }

const uint8_t* scan_begin(uint64_t address) { return reinterpret_cast<const uint8_t*>(address); }

const uint8_t* scan_end(uint64_t address) { return reinterpret_cast<const uint8_t*>((address & ~uint64_t(0xF)) + 0x10000); }

}  // namespace

int32_t option_value_scan(uint64_t address, const char* option, char* buffer, int32_t size) {
    if (address == 0) return -1;
    enum { word_start, compare, skip, copy } state = word_start;
    auto* name = reinterpret_cast<const uint8_t*>(option);
    const uint8_t* name_at = name;
    int32_t length = -1;
    int32_t stored = 0;
    for (const uint8_t *p = scan_begin(address), *end = scan_end(address); p < end; ++p) {
        uint8_t c = *p;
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
    const uint8_t* begin = scan_begin(address);
    const uint8_t* word = begin;
    for (const uint8_t *p = begin, *end = scan_end(address); p < end; ++p) {
        uint8_t c = *p;
        switch (state) {
            case word_start:
                if (c == 0) return 0;
                if (is_separator(c)) break;
                word = p;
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
