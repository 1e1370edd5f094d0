#include "text.h"

size_t length_of(const char* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

bool same(const char* a, size_t n, const char* b) {
    return length_of(b) == n && [&] {
        for (size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }();
}

bool parse_number(const char* s, size_t n, uint64_t* out) {
    uint64_t v = 0;
    size_t i = 0;
    bool hex = n > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    if (hex) i = 2;
    if (i == n) return false;
    for (; i < n; ++i) {
        char c = s[i];
        unsigned d;
        if (c >= '0' && c <= '9') d = unsigned(c - '0');
        else if (hex && c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
        else return false;
        v = hex ? (v << 4) | d : v * 10 + d;
    }
    *out = v;
    return true;
}

bool parse_pair(const char* s, size_t n, uint64_t* a, uint64_t* b) {
    size_t comma = 0;
    while (comma < n && s[comma] != ',') ++comma;
    return comma < n && parse_number(s, comma, a) && parse_number(s + comma + 1, n - comma - 1, b);
}
