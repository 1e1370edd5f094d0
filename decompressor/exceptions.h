// The decompressor's own interrupt table: from the first C++ code to the
// jump into the kernel proper, any processor exception prints one line
// (vector, error code, RIP) and halts for good, instead of resetting the
// machine through a triple fault; a non-maskable interrupt is returned from.
// The kernel proper loads its own table.
#pragma once

#include <stddef.h>
#include <stdint.h>

// One 64-bit interrupt gate.
struct [[gnu::packed]] interrupt_gate {
    uint16_t offset_low;    // handler bits 0-15
    uint16_t selector;      // code segment of the handler
    uint8_t stack_table;    // interrupt stack table slot, 0 = none
    uint8_t type;           // 0x8e: present, privilege 0, 64-bit interrupt gate
    uint16_t offset_middle; // handler bits 16-31
    uint32_t offset_high;   // handler bits 32-63
    uint32_t reserved;
};
static_assert(sizeof(interrupt_gate) == 16);
static_assert(offsetof(interrupt_gate, type) == 5);
static_assert(offsetof(interrupt_gate, offset_high) == 8);

// What the entry stubs leave on the stack for exception_report: the vector
// and the error code (0 for the vectors whose processor pushes none), then
// the processor's own frame.
struct exception_frame {
    uint64_t vector;
    uint64_t error_code;
    uint64_t rip;
    uint64_t cs;
    uint64_t rflags;
    uint64_t rsp;
    uint64_t ss;
};
static_assert(sizeof(exception_frame) == 56);
static_assert(offsetof(exception_frame, rip) == 16);

constexpr unsigned exception_vector_count = 32;  // the processor's exceptions
constexpr unsigned exception_stub_bytes = 16;     // entry stub n lies at exception_stubs + 16 n
constexpr uint8_t interrupt_gate_type = 0x8e;

// Zero-area state: the table and whether an exception has been reported.
extern interrupt_gate exception_table[exception_vector_count];
extern bool exception_reported;

// The entry stubs (exception_entry.S).
extern "C" [[gnu::visibility("hidden")]] const char exception_stubs[];

// Fills the table with a gate per vector, on the code segment in use, and
// loads it. Called by the 64-bit entry once the zero area is clear.
extern "C" void exception_table_install();

// Prints "Processor exception: vector V, error code E, RIP R" and halts; a
// second exception while reporting halts without a word. (A non-maskable
// interrupt does not come here: its stub returns at once.)
extern "C" [[noreturn]] void exception_report(const exception_frame* frame);
