// Serial console set-up from the "earlyprintk" and "console" options.
#pragma once

#include <stdint.h>

#include "boot_parameter_block.h"

// I/O base of the serial console; 0 = none. Only uart_setup writes it.
extern uint32_t serial_base_port;

// From the block's command line (see stage_cmdline_address).
void early_console_setup(const boot_parameter_block& block);
void uart_setup(uint32_t port, int32_t baud);
uint32_t uart_baud_readback(uint32_t port);
