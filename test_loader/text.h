// Counted text as the option words and module strings come.
#pragma once

#include <stddef.h>
#include <stdint.h>

size_t length_of(const char* s);
// The n bytes at a are the whole of b.
bool same(const char* a, size_t n, const char* b);
// Whole text as a number, "0x" hex or decimal.
bool parse_number(const char* s, size_t n, uint64_t* out);
// "A,B": two numbers.
bool parse_pair(const char* s, size_t n, uint64_t* a, uint64_t* b);
