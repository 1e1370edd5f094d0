// COM1 as the test kernel and the test loaders drive it: polled, 115200
// baud, 8N1, no interrupts. Each includer defines its own put_char (the
// line ending) over serial_put_raw.
#pragma once

#include <stdint.h>

#include "port_io.h"

constexpr uint16_t com1 = 0x3f8;

// For a port as the machine left it; the EFI loader keeps the firmware's set-up.
inline void serial_init() {
    outb(com1 + 1, 0x00);  // no interrupts
    outb(com1 + 3, 0x80);  // divisor latch
    outb(com1 + 0, 0x01);  // 115200
    outb(com1 + 1, 0x00);
    outb(com1 + 3, 0x03);  // 8N1
    outb(com1 + 2, 0x07);  // FIFOs on and cleared
    outb(com1 + 4, 0x03);  // DTR, RTS
}

// One byte, after a bounded wait for the transmitter to empty.
inline void serial_put_raw(char c) {
    for (unsigned spin = 0; spin < 100000 && !(inb(com1 + 5) & 0x20); ++spin) {
    }
    outb(com1, uint8_t(c));
}
