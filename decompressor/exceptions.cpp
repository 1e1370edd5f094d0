// The decompressor's interrupt table and its one handler.
#include "exceptions.h"

#include "decompressor.h"
#include "platform.h"

// Installation points each gate at its own fixed-size entry stub and loads the table; later a
// stub's saved frame reaches the report, which formats it on the stack and halts. The flag carries
// state between two reports.
alignas(16) interrupt_gate exception_table[exception_vector_count];
bool exception_reported;

namespace {

// "0x" and the value in that many hexadecimal digits; returns the end.
char* hex_text(char* out, uint64_t value, unsigned digits) {
    *out++ = '0';
    *out++ = 'x';
    for (unsigned i = digits; i-- > 0;) *out++ = "0123456789abcdef"[(value >> (4 * i)) & 0xf];
    return out;
}

// Copies without the terminating zero, so calls can be chained; the caller ends the line.
char* text(char* out, const char* s) {
    while (*s) *out++ = *s++;
    return out;
}

}  // namespace

void exception_table_install() {
    const uint64_t stubs = reinterpret_cast<uint64_t>(exception_stubs);
    // The selector in force names a 64-bit code segment in the table in
    // force on every road: the 32-bit entry's 0x10, a 64-bit loader's own,
    // and on the UEFI roads the firmware's, whose descriptor the EFI stub's
    // table carries at that selector (efi_stub/efi_main.cpp).
    const uint16_t selector = cpu_code_selector();
    for (unsigned v = 0; v < exception_vector_count; ++v) {
        const uint64_t handler = stubs + uint64_t(v) * exception_stub_bytes;
        exception_table[v] = {uint16_t(handler), selector, 0, interrupt_gate_type, uint16_t(handler >> 16),
                              uint32_t(handler >> 32), 0};
    }
    // The limit is the last valid byte offset: 32 gates of 16 bytes give 511.
    cpu_load_interrupt_table(reinterpret_cast<uint64_t>(exception_table),
                             uint16_t(sizeof exception_table - 1));
}

void exception_report(const exception_frame* frame) {
    // The report itself faulted: nothing more to say.
    if (exception_reported) cpu_halt_forever();
    // Set before the frame is read, so a fault from here on cannot recurse.
    exception_reported = true;
    // The longest line takes 87 characters plus the zero.
    char line[96];
    char* p = text(line, "Processor exception: vector ");
    p = hex_text(p, frame->vector, 2);
    p = text(p, ", error code ");
    p = hex_text(p, frame->error_code, 16);
    p = text(p, ", RIP ");
    p = hex_text(p, frame->rip, 16);
    *p = 0;
    fatal_halt(line);
}
