// Byte and text routines, one source for the setup, the protected-mode part and the
// host tests. No state; every routine works on its arguments alone. The
// copy routine moves units of its processor mode: its bodies live in
// arch/<mode>/copy_forward.cpp.
#include "no_libcall_loops.h"
#include "text.h"

namespace {

int digit_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Answers only 0 or 1, so the result gives no order; n = 0 counts as equal.
no_libcall_loops int bytes_differ(const void* a, const void* b, size_t n) {
    auto* pa = static_cast<const unsigned char*>(a);
    auto* pb = static_cast<const unsigned char*>(b);
    for (size_t i = 0; i < n; ++i)
        if (pa[i] != pb[i]) return 1;
    return 0;
}

no_libcall_loops int text_compare(const char* a, const char* b) {
    auto* pa = reinterpret_cast<const unsigned char*>(a);
    auto* pb = reinterpret_cast<const unsigned char*>(b);
    for (;; ++pa, ++pb) {
        // Unsigned bytes decide the sign: 0x80 against 'a' gives 128 - 97 = 31, not a negative
        // number.
        if (*pa != *pb) return int(*pa) - int(*pb);
        if (*pa == 0) return 0;
    }
}

no_libcall_loops int text_compare_n(const char* a, const char* b, size_t n) {
    auto* pa = reinterpret_cast<const unsigned char*>(a);
    auto* pb = reinterpret_cast<const unsigned char*>(b);
    for (size_t i = 0; i < n; ++i) {
        if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
        // Both texts end here, so nothing past their zero bytes is read even when n is larger.
        if (pa[i] == 0) return 0;
    }
    return 0;
}

// The limit is tested before the byte, so s[limit] is never read and an unterminated text yields
// limit.
no_libcall_loops size_t text_length_n(const char* s, size_t limit) {
    size_t n = 0;
    while (n < limit && s[n] != 0) ++n;
    return n;
}

no_libcall_loops uint32_t parse_decimal(const char* s) {
    uint32_t value = 0;
    // Stops at the first non-digit, giving 0 if there is none before it; larger numbers wrap
    // modulo 2^32.
    for (; *s >= '0' && *s <= '9'; ++s) value = value * 10 + uint32_t(*s - '0');
    return value;
}

// Base 0 picks the base from the prefix: "31" is decimal, "0x1f" hexadecimal and "010" octal 8. No
// sign or leading space is skipped.
no_libcall_loops uint64_t parse_unsigned_number(const char* s, const char** end, uint32_t base) {
    bool x_follows = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    if (base == 0) {
        if (s[0] != '0') {
            base = 10;
        } else if (x_follows && digit_value(static_cast<unsigned char>(s[2])) >= 0) {
            base = 16;
            s += 2;
        } else {
            // "0x" without a hexadecimal digit after it: only the 0 is taken.
            base = 8;
        }
    } else if (base == 16 && x_follows) {
        // Unlike base 0, the prefix is skipped without checking for a digit, so "0x" gives 0 with
        // end after the x.
        s += 2;
    }
    uint64_t value = 0;
    for (;; ++s) {
        int d = digit_value(static_cast<unsigned char>(*s));
        // A digit too large for the base also ends the number: "08" in base 8 gives 0 and leaves
        // end at the 8.
        if (d < 0 || uint32_t(d) >= base) break;
        value = value * base + uint64_t(d);
    }
    // Without any digit or skipped prefix, end equals the s passed in, which is how baud_at
    // recognises a missing speed.
    if (end) *end = s;
    return value;
}

no_libcall_loops size_t text_length(const char* s) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

const char* text_find(const char* haystack, const char* needle) {
    size_t needle_length = text_length(needle);
    if (needle_length == 0) return haystack;
    size_t haystack_length = text_length(haystack);
    // Keeps the unsigned subtraction in the loop bound from wrapping.
    if (needle_length > haystack_length) return nullptr;
    // The bound is inclusive: 5 bytes searched for 2 tries offsets 0 to 3.
    for (size_t at = 0; at <= haystack_length - needle_length; ++at)
        if (!bytes_differ(haystack + at, needle, needle_length)) return haystack + at;
    return nullptr;
}

no_libcall_loops void* fill_bytes(void* destination, int value, size_t n) {
    auto* d = static_cast<unsigned char*>(destination);
    // Only the low byte of value is stored.
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(value);
    return destination;
}
