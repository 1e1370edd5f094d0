// Byte and text routines, one source (text.cpp) for the setup, the protected-mode
// part and the host tests; copy_forward's body is per processor mode
// (arch/<mode>/copy_forward.cpp). Texts are NUL-terminated byte strings
// compared as unsigned bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

int bytes_differ(const void* a, const void* b, size_t n);
int text_compare(const char* a, const char* b);
int text_compare_n(const char* a, const char* b, size_t n);
size_t text_length_n(const char* s, size_t limit);
uint32_t parse_decimal(const char* s);
uint64_t parse_unsigned_number(const char* s, const char** end, uint32_t base);
size_t text_length(const char* s);
const char* text_find(const char* haystack, const char* needle);
void* copy_forward(void* destination, const void* source, size_t n);
void* fill_bytes(void* destination, int value, size_t n);
