// The real side of the platform layer in 64-bit mode (the protected-mode part).
#include "platform.h"

#include "../mode_neutral_instructions.inc"

void cpu_halt_forever() {
    // A non-maskable interrupt can still end hlt with interrupts off, so the loop halts again.
    for (;;) asm volatile("cli; hlt");
}

volatile uint8_t* hardware_memory(uint64_t physical_address) {
    // Holds only while the page tables map this physical address to the same virtual one.
    return reinterpret_cast<volatile uint8_t*>(physical_address);
}

uint64_t cpu_read_cr0() {
    uint64_t v;
    asm volatile("mov %%cr0, %0" : "=r"(v));
    return v;
}

uint64_t cpu_read_cr3() {
    uint64_t v;
    asm volatile("mov %%cr3, %0" : "=r"(v));
    return v;
}

void cpu_write_cr0(uint64_t value) { asm volatile("mov %0, %%cr0" : : "r"(value)); }

uint64_t cpu_read_flags() {
    uint64_t v;
    asm volatile("pushfq; popq %0" : "=r"(v));
    return v;
}

void cpu_write_flags(uint64_t value) { asm volatile("pushq %0; popfq" : : "r"(value) : "cc"); }

x87_probe_result cpu_x87_probe() {
    // Without an x87 unit nothing is stored and both words stay 0xffff; "+m" keeps these presets
    // alive. A present unit gives status 0 and control 0x037f.
    x87_probe_result r{0xffff, 0xffff};
    asm volatile("fninit; fnstsw %0; fnstcw %1" : "+m"(r.status_word), "+m"(r.control_word));
    return r;
}

bool cpu_rdrand64(uint64_t* value) {
    bool ok;
    uint64_t v;
    // Carry set means a random value was delivered; on failure *value is still written, so callers
    // must check the result.
    asm volatile("rdrand %0" : "=r"(v), "=@ccc"(ok));
    *value = v;
    return ok;
}

uint64_t cpu_rdtsc() {
    uint32_t lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (uint64_t(hi) << 32) | lo;
}

uint16_t cpu_code_selector() {
    uint16_t selector;
    asm volatile("movw %%cs, %0" : "=r"(selector));
    return selector;
}

void cpu_load_interrupt_table(uint64_t base, uint16_t limit) {
    // Packed puts base at offset 2, where lidt reads it; natural alignment would move it to 8.
    struct [[gnu::packed]] {
        uint16_t limit;
        uint64_t base;
    } pseudo_descriptor{limit, base};
    static_assert(sizeof pseudo_descriptor == 10);
    asm volatile("lidt %0" : : "m"(pseudo_descriptor));
}

descriptor_table_register cpu_read_global_table() {
    struct [[gnu::packed]] {
        uint16_t limit;
        uint64_t base;
    } pseudo_descriptor;
    static_assert(sizeof pseudo_descriptor == 10);
    asm volatile("sgdt %0" : "=m"(pseudo_descriptor));
    // The limit is the table's size in bytes minus one.
    return {pseudo_descriptor.base, pseudo_descriptor.limit};
}
