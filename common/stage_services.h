// What a stage supplies to the shared code in common/. Each stage (the setup,
// the protected-mode part) defines these for itself and links its own copy of
// common/; common/ reaches the console, the command line and halting only
// through them. The protected-mode part's definitions are in decompressor/
// (console.cpp, stage_services.cpp).
#pragma once

#include <stdint.h>

#include "boot_parameter_block.h"

// Console output: a NUL-terminated text, '\n' as the line end.
void console_write(const char* text);

// Writes the message and stops the processor for good.
[[noreturn]] void fatal_halt(const char* message);

// The address at which this stage reads the block's command line; 0 when it
// reads none (the scanners then answer -1 without reading). The protected-mode part
// takes the full 64-bit address; the setup takes the low half alone, and
// none at or above 1 MiB, which its segments cannot reach.
uint64_t stage_cmdline_address(const boot_parameter_block& block);

// The command line's byte source: the byte at offset of the 64 KiB window
// that starts at window_base (a multiple of 16). The protected-mode part reads it
// at the linear address window_base + offset; the setup reads it through a
// segment register loaded with window_base / 16.
uint8_t stage_cmdline_byte(uint64_t window_base, uint16_t offset);
