// The real side of the platform layer in 16-bit real mode with 32-bit
// operands (the setup): what the shared code in common/ and the setup use.
// Flags and control registers are 32 bits wide here; the layer's 64-bit
// values carry them zero-extended.
#include "platform.h"

#include "../mode_neutral_instructions.inc"

uint64_t cpu_read_cr0() {
    uint32_t v;
    asm volatile("movl %%cr0, %0" : "=r"(v));
    return v;
}

void cpu_write_cr0(uint64_t value) { asm volatile("movl %0, %%cr0" : : "r"(uint32_t(value))); }

uint64_t cpu_read_flags() {
    uint32_t v;
    asm volatile("pushfl; popl %0" : "=r"(v));
    return v;
}

void cpu_write_flags(uint64_t value) { asm volatile("pushl %0; popfl" : : "r"(uint32_t(value)) : "cc"); }

x87_probe_result cpu_x87_probe() {
    x87_probe_result r{0xffff, 0xffff};
    asm volatile("fninit; fnstsw %0; fnstcw %1" : "+m"(r.status_word), "+m"(r.control_word));
    return r;
}
