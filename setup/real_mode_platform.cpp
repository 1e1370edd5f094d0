// The real side of real_mode.h: 16-bit real mode with 32-bit operands.
// Offsets fit 16 bits; the 32-bit registers that address them carry zero
// upper halves.
#include "real_mode.h"

#include "setup_layout.h"

extern "C" uint8_t setup_bss_end[];

early_code uint32_t setup_bss_end_offset() { return reinterpret_cast<uint32_t>(setup_bss_end); }

uint16_t current_ds() {
    uint16_t v;
    asm volatile("movw %%ds, %0" : "=rm"(v));
    return v;
}

uint16_t current_fs() {
    uint16_t v;
    asm volatile("movw %%fs, %0" : "=rm"(v));
    return v;
}

uint16_t current_gs() {
    uint16_t v;
    asm volatile("movw %%gs, %0" : "=rm"(v));
    return v;
}

uint32_t current_stack_pointer() {
    uint32_t v;
    asm volatile("movl %%esp, %0" : "=rm"(v));
    return v;
}

void fs_load(uint16_t segment) { asm volatile("movw %0, %%fs" : : "rm"(segment) : "memory"); }

uint8_t fs_read8(uint16_t offset) {
    uint8_t v;
    asm volatile("movb %%fs:(%1), %0" : "=q"(v) : "r"(uint32_t(offset)) : "memory");
    return v;
}

void fs_copy_in(void* destination, uint16_t source_offset, uint16_t count) {
    uint32_t d = reinterpret_cast<uint32_t>(destination);
    uint32_t s = source_offset;
    uint32_t units = count / 4u, rest = count % 4u;
    asm volatile(
        "pushw %%ds\n\t"
        "pushw %%fs\n\t"
        "popw %%ds\n\t"       // source segment: FS
        "rep movsl\n\t"       // the 4-byte units
        "movl %[rest], %%ecx\n\t"
        "rep movsb\n\t"       // then the 0-3 bytes left
        "popw %%ds"
        : "+D"(d), "+S"(s), "+c"(units)
        : [rest] "rm"(rest)
        : "memory");
}

void fs_copy_out(uint16_t destination_offset, const void* source, uint16_t count) {
    uint32_t d = destination_offset;
    uint32_t s = reinterpret_cast<uint32_t>(source);
    uint32_t units = count / 4u, rest = count % 4u;
    asm volatile(
        "pushw %%es\n\t"
        "pushw %%fs\n\t"
        "popw %%es\n\t"       // destination segment: FS
        "rep movsl\n\t"       // the 4-byte units
        "movl %[rest], %%ecx\n\t"
        "rep movsb\n\t"       // then the 0-3 bytes left
        "popw %%es"
        : "+D"(d), "+S"(s), "+c"(units)
        : [rest] "rm"(rest)
        : "memory");
}

void fs_fill16(uint16_t destination_offset, uint16_t value, uint16_t count) {
    uint32_t d = destination_offset, n = count;
    asm volatile(
        "pushw %%es\n\t"
        "pushw %%fs\n\t"
        "popw %%es\n\t"       // destination segment: FS
        "rep stosw\n\t"
        "popw %%es"
        : "+D"(d), "+c"(n)
        : "a"(value)
        : "memory");
}

void* setup_segment_pointer(uint32_t offset) { return reinterpret_cast<void*>(offset); }

uint32_t far_read32(uint16_t segment, uint16_t offset) {
    uint32_t v;
    asm volatile("movw %1, %%fs\n\tmovl %%fs:(%2), %0" : "=r"(v) : "rm"(segment), "r"(uint32_t(offset)) : "memory");
    return v;
}

void far_write32(uint16_t segment, uint16_t offset, uint32_t value) {
    asm volatile("movw %0, %%fs\n\tmovl %2, %%fs:(%1)" : : "rm"(segment), "r"(uint32_t(offset)), "r"(value) : "memory");
}

void interrupts_off() { asm volatile("cli" : : : "memory"); }

namespace {
// The far pointer sits at a fixed address: the call below must find it
// while pushes move the stack pointer.
uint32_t hook_pointer;
}  // namespace

void loader_hook_call(uint32_t far_pointer) {
    hook_pointer = far_pointer;
    asm volatile(
        "pushal\n\t"
        "pushw %%ds\n\t"
        "pushw %%es\n\t"
        "pushw %%fs\n\t"
        "pushw %%gs\n\t"
        "lcallw *%0\n\t"      // the hook returns with a 16-bit far return
        "popw %%gs\n\t"
        "popw %%fs\n\t"
        "popw %%es\n\t"
        "popw %%ds\n\t"
        "popal"
        :
        : "m"(hook_pointer)
        : "memory", "cc");
}

void idt_load(const descriptor_table_pointer& pointer) { asm volatile("lidtl %0" : : "m"(pointer)); }

void gdt_load(const descriptor_table_pointer& pointer) { asm volatile("lgdtl %0" : : "m"(pointer)); }
