// The byte routines of the loader, which the compiler may also call for
// copies and clears of records.
#pragma once

#include <stddef.h>

extern "C" {
void* memcpy(void* d, const void* s, size_t n);
void* memmove(void* d, const void* s, size_t n);
void* memset(void* d, int c, size_t n);
}
