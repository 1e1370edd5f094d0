// Serial console set-up from the "earlyprintk" and "console" options.
#pragma once

#include <stdint.h>

// I/O base of the serial console; 0 = none. Only uart_setup writes it.
extern uint32_t serial_base_port;

void early_console_setup();
void uart_setup(uint32_t port, int32_t baud);
uint32_t uart_baud_readback(uint32_t port);
