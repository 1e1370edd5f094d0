// The short pause between accesses to the PC's legacy devices (the CMOS,
// the coprocessor, the interrupt controllers, the keyboard controller): a
// write to the POST diagnostic port, which costs one slow bus cycle and
// changes nothing the setup reads.
#pragma once

#include <stdint.h>

#include "platform.h"

constexpr uint16_t delay_port = 0x80;

// Each file that uses it keeps a copy of its own.
static inline void io_delay() { port_out8(delay_port, 0); }
