/*
 * Sends the loader's text to the serial port and, on a failure, ends the VM through QEMU's
 * debug-exit port.
 */
#include "console.h"

#include "serial_port.h"

namespace {

// isa-debug-exit: QEMU exits with (value << 1) | 1.
constexpr uint16_t debug_exit_port = 0xf4;
constexpr uint8_t loader_failed_code = 0x20;  // exit status 65

}  // namespace

void put_char(char c) {
    if (c == '\n') serial_put_raw('\r');
    serial_put_raw(c);
}

void fail(const char* what, uint64_t value) {
    put("ORVIK-TL error ");
    put(what);
    // All ones, the default argument, stands for "no value".
    if (value != ~0ull) {
        put(" ");
        put_hex(value);
    }
    put("\n");
    outb(debug_exit_port, loader_failed_code);
    // Keeps the CPU halted if the port write did not end the VM.
    for (;;) asm volatile("cli; hlt");
}

void report(const char* what, uint64_t addr, uint64_t size) {
    put("ORVIK-TL ");
    put(what);
    put(" addr=");
    put_hex(addr);
    put(" size=");
    put_hex(size);
    put("\n");
}
