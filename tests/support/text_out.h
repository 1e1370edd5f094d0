// Text output of the test kernel and the test loaders: the including file
// declares put_char (its line ending over serial_port.h) before including this.
#pragma once

#include <stdint.h>

inline void put(const char* s) {
    while (*s) put_char(*s++);
}

inline void put_hex(uint64_t v) {
    put("0x");
    int shift = 60;
    while (shift > 0 && ((v >> shift) & 0xf) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) put_char("0123456789abcdef"[(v >> shift) & 0xf]);
}

// " name=0x..." of a report line.
inline void put_field(const char* name, uint64_t v) {
    put(" ");
    put(name);
    put("=");
    put_hex(v);
}

// Unsigned decimal. The loader passes 32-bit values: 64-bit division would
// need a helper routine its 32-bit freestanding build does not have.
template <typename T>
inline void put_dec(T v) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) put_char(digits[--n]);
}
