// The loader's lines on COM1: "ORVIK-TL ..." reports, and the error line
// that ends the VM.
#pragma once

#include <stdint.h>

void put_char(char c);

#include "text_out.h"

[[noreturn]] void fail(const char* what, uint64_t value = ~0ull);
// "ORVIK-TL WHAT addr=0x... size=0x...".
void report(const char* what, uint64_t addr, uint64_t size);
