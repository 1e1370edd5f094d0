// copy_forward in 16-bit real mode with 32-bit operands: 4-byte string moves,
// then the 0-3 bytes left, both ascending, from DS:source to ES:destination
// (the setup keeps DS and ES on its own segment). A copy to a lower,
// overlapping address reads each byte before it is overwritten.
#include "text.h"

void* copy_forward(void* destination, const void* source, size_t n) {
    void* d = destination;
    const void* s = source;
    size_t units = n / 4;
    size_t rest = n % 4;
    asm volatile("rep movsl" : "+D"(d), "+S"(s), "+c"(units) : : "memory");
    asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(rest) : : "memory");
    return destination;
}
