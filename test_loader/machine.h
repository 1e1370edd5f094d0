// The processor and physical memory as the loader touches them.
#pragma once

#include <stdint.h>

inline uint64_t read_msr(uint32_t msr) {
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (uint64_t(hi) << 32) | lo;
}
inline void write_msr(uint32_t msr, uint64_t v) {
    asm volatile("wrmsr" ::"c"(msr), "a"(uint32_t(v)), "d"(uint32_t(v >> 32)));
}
inline uint64_t read_tsc() {
    uint32_t lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (uint64_t(hi) << 32) | lo;
}
// A physical address as a pointer; the asm hides the constant from the
// compiler, which would otherwise judge fixed addresses out of bounds.
inline uint8_t* phys(uint64_t a) {
    uintptr_t p = uintptr_t(a);
    asm("" : "+r"(p));
    return reinterpret_cast<uint8_t*>(p);
}
