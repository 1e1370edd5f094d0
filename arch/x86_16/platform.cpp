// The real side of the platform layer in 16-bit real mode with 32-bit
// operands (the setup): what the shared code in common/ and the setup use.
// Flags and control registers are 32 bits wide here; the layer's 64-bit
// values carry them zero-extended.
#include "platform.h"

uint8_t port_in8(uint16_t port) {
    uint8_t value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

void port_out8(uint16_t port, uint8_t value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

void cpu_pause() { asm volatile("pause"); }

cpuid_result cpu_cpuid(uint32_t leaf) {
    cpuid_result r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(0));
    return r;
}

uint64_t cpu_read_msr(uint32_t msr) {
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (uint64_t(hi) << 32) | lo;
}

void cpu_write_msr(uint32_t msr, uint64_t value) {
    asm volatile("wrmsr" : : "c"(msr), "a"(uint32_t(value)), "d"(uint32_t(value >> 32)));
}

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
