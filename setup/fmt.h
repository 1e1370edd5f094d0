// The setup's printf-style formatter. Every argument is one 32-bit value
// (int, unsigned, a character as int, a pointer as a setup-segment offset).
// Nothing checks the size of a buffer: the caller gives room for the
// longest text its format can produce, plus the NUL. A width or precision,
// from the format or from an argument, counts as at most fmt_field_limit,
// and a sign or prefix beside a precision leaves fewer zeros: no field is
// longer than the limit (but for the text of a string), so a caller can
// size its buffer whatever the numbers it formats with.
#pragma once

#include <stdint.h>

// One field fills at most a line of fmt_to_console's buffer.
constexpr int32_t fmt_field_limit = 1023;

// Flag set handed from fmt_va_list to fmt_integer.
constexpr uint32_t fmt_flag_zero_pad = 0x01;  // '0', or %p without a width
constexpr uint32_t fmt_flag_signed = 0x02;    // %d, %i
constexpr uint32_t fmt_flag_plus = 0x04;      // '+'
constexpr uint32_t fmt_flag_space = 0x08;     // ' '
constexpr uint32_t fmt_flag_left = 0x10;      // '-', or a negative '*' width
constexpr uint32_t fmt_flag_lower = 0x20;     // %x: OR-ed into the digit characters
constexpr uint32_t fmt_flag_prefix = 0x40;    // '#'

// "0123456789ABCDEF", without a NUL.
extern const char hex_digit_chars[16];

// One integer in base 2..16 at out; returns the position after the last
// character written (no NUL), or null for another base (nothing written).
// A width or precision of -1 means none was given; one below -1 counts as
// -1, one above fmt_field_limit as the limit.
char* fmt_integer(char* out, uint32_t num, int32_t base, int32_t width, int32_t precision, uint32_t flags);

// Formats into buf, NUL-terminated; returns the characters written, the
// NUL not counted.
int fmt_va_list(char* buf, const char* fmt, __builtin_va_list args);
int fmt_to_buffer(char* buf, const char* fmt, ...);

// Formats into a buffer of 1024 bytes and writes it with console_put_string;
// returns the count of fmt_va_list. At most 1023 characters per call.
int fmt_to_console(const char* fmt, ...);
