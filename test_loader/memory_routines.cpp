#include "memory_routines.h"

#include <stdint.h>

void* memmove(void* d, const void* s, size_t n) {
    auto* dst = static_cast<volatile uint8_t*>(d);
    auto* src = static_cast<const volatile uint8_t*>(s);
    if (dst < src) {
        for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    } else {
        for (size_t i = n; i > 0; --i) dst[i - 1] = src[i - 1];
    }
    return d;
}
void* memcpy(void* d, const void* s, size_t n) { return memmove(d, s, n); }
void* memset(void* d, int c, size_t n) {
    auto* dst = static_cast<volatile uint8_t*>(d);
    for (size_t i = 0; i < n; ++i) dst[i] = uint8_t(c);
    return d;
}
