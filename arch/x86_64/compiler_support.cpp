// The four memory routines that the compiler may call on its own in
// freestanding code (structure copies, zero-initialised locals), built on
// the image's byte routines.
#include "no_libcall_loops.h"
#include "text.h"

extern "C" {

void* memcpy(void* destination, const void* source, size_t n) { return copy_forward(destination, source, n); }

void* memset(void* destination, int value, size_t n) { return fill_bytes(destination, value, n); }

// A move to a higher, overlapping address has to run from the top down;
// everything else is a forward copy.
no_libcall_loops void* memmove(void* destination, const void* source, size_t n) {
    auto* d = static_cast<unsigned char*>(destination);
    auto* s = static_cast<const unsigned char*>(source);
    if (d <= s || d >= s + n) return copy_forward(destination, source, n);
    while (n > 0) {
        --n;
        d[n] = s[n];
    }
    return destination;
}

no_libcall_loops int memcmp(const void* a, const void* b, size_t n) {
    auto* pa = static_cast<const unsigned char*>(a);
    auto* pb = static_cast<const unsigned char*>(b);
    for (size_t i = 0; i < n; ++i)
        if (pa[i] != pb[i]) return int(pa[i]) - int(pb[i]);
    return 0;
}
}
