// zlib's memcpy, memset and memcmp (redirected by zlib_freestanding.h).
#include "text.h"
#include "zlib_freestanding.h"

extern "C" void* zlib_copy_forward(void* destination, const void* source, unsigned long n) {
    return copy_forward(destination, source, n);
}

extern "C" void* zlib_fill_bytes(void* destination, int value, unsigned long n) {
    return fill_bytes(destination, value, n);
}

// Unlike bytes_differ this has to order the areas, as memcmp does.
extern "C" int zlib_bytes_compare(const void* a, const void* b, unsigned long n) {
    const unsigned char* x = static_cast<const unsigned char*>(a);
    const unsigned char* y = static_cast<const unsigned char*>(b);
    for (unsigned long i = 0; i < n; ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}
