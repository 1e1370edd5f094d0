// The thin layer between the boot code and the machine: port I/O, the few
// processor instructions the C++ code needs, the fixed hardware memory it
// writes to, and halting. The real side is per processor mode:
// arch/x86_64/platform.cpp for the protected-mode part, arch/x86_16/platform.cpp for
// the setup (only what common/ uses there). The host tests link a fake with
// the same declarations (tests/host/fakes).
#pragma once

#include <stdint.h>

uint8_t port_in8(uint16_t port);
void port_out8(uint16_t port, uint8_t value);
// One 16-bit output: the low byte to port, the high byte to port + 1.
void port_out16(uint16_t port, uint16_t value);

// Spin-wait hint inside polling loops.
void cpu_pause();

// Stops the processor for good: interrupts off, halt in an endless loop.
[[noreturn]] void cpu_halt_forever();

// Fixed physical memory of PC hardware (VGA text memory) as a pointer the
// code may write through. Everything else the boot code touches arrives as
// an address in the boot parameter block and is used as it stands.
volatile uint8_t* hardware_memory(uint64_t physical_address);

// Processor identification and state.
struct cpuid_result {
    uint32_t eax, ebx, ecx, edx;
};
cpuid_result cpu_cpuid(uint32_t leaf);
uint64_t cpu_read_msr(uint32_t msr);
void cpu_write_msr(uint32_t msr, uint64_t value);
uint64_t cpu_read_cr0();
void cpu_write_cr0(uint64_t value);
uint64_t cpu_read_flags();
void cpu_write_flags(uint64_t value);

// x87 presence probe: FNINIT, then FNSTSW and FNSTCW into places preset
// to 0xFFFF (left as they are when no unit answers).
struct x87_probe_result {
    uint16_t status_word, control_word;
};
x87_probe_result cpu_x87_probe();

// RDRAND (64-bit): true and the value when the carry flag came up.
bool cpu_rdrand64(uint64_t* value);
uint64_t cpu_rdtsc();

// Where the copy of the protected-mode part that is running now lies: from its first
// byte to the end of the load footprint, zero area and page tables included
// (from the link layout; arch/x86_64/running_copy.cpp).
struct memory_span {
    uint64_t start;  // first byte
    uint64_t end;    // first byte past it
};
memory_span running_copy_extent();

// The code segment selector in use, and loading the interrupt table
// register (64-bit mode: base and limit).
uint16_t cpu_code_selector();
void cpu_load_interrupt_table(uint64_t base, uint16_t limit);

// The global descriptor table register as it stands (SGDT): the table's
// base and its limit, the offset of its last byte.
struct descriptor_table_register {
    uint64_t base;
    uint16_t limit;
};
descriptor_table_register cpu_read_global_table();

// CR3 as it stands: the physical address of the top-level page table in
// force, with the processor's flag bits below it (64-bit mode only).
uint64_t cpu_read_cr3();
