// copy_forward in 64-bit mode: the processor's string move in 8-byte units.
// The host tests run this very body (the host is x86-64 too).
#include "text.h"

void* copy_forward(void* destination, const void* source, size_t n) {
    // Ascending eight-byte units, then the 0-7 bytes left, also ascending:
    // a copy to a lower, overlapping address reads each byte before it is
    // overwritten. The direction flag is clear on every road into the image.
    void* d = destination;
    const void* s = source;
    size_t units = n / 8;
    size_t rest = n % 8;
    asm volatile("rep movsq" : "+D"(d), "+S"(s), "+c"(units) : : "memory");
    asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(rest) : : "memory");
    return destination;
}
