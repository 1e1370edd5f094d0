// The setup's printf-style formatter.
#include "fmt.h"

#include "setup.h"
#include "text.h"

// Turns a format string and its arguments into text, written through an output pointer that every
// helper takes and hands back advanced. fmt_va_list copies plain characters, parses each
// conversion into flags, width and precision, and leaves integers and pointers to fmt_integer. The
// two variadic functions at the end wrap it, one for the caller's buffer and one for a single
// static buffer that goes to the console, so each console call overwrites the text of the one
// before.
const char hex_digit_chars[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                  '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
static_assert(sizeof(hex_digit_chars) == 16);

namespace {

constexpr uint32_t fmt_console_buffer_size = 1024;

// fmt_to_console's buffer. The setup's stack has only a few hundred bytes
// of room above setup_bss and the heap, so the buffer lives in the setup's
// initialised data (loaded with its code) instead.
[[gnu::section(".data.fmt_console_buffer")]] char fmt_console_buffer[fmt_console_buffer_size];

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A run of decimal digits, its value held at fmt_field_limit.
int32_t decimal_run(const char*& p) {
    int32_t n = 0;
    while (is_digit(*p)) {
        n = n * 10 + (*p++ - '0');
        if (n > fmt_field_limit) n = fmt_field_limit;
    }
    return n;
}

// A width or precision in -1..fmt_field_limit: no count below can overflow.
int32_t field_bound(int32_t n) { return n < -1 ? -1 : n > fmt_field_limit ? fmt_field_limit : n; }

// A zero or negative count writes nothing; callers rely on this and pass width minus length
// without a test.
char* pad_spaces(char* out, int32_t count) {
    while (count-- > 0) *out++ = ' ';
    return out;
}

}  // namespace

char* fmt_integer(char* out, uint32_t num, int32_t base, int32_t width, int32_t precision, uint32_t flags) {
    const char lower = char(flags & fmt_flag_lower);
    width = field_bound(width);
    precision = field_bound(precision);
    if (flags & fmt_flag_left) flags &= ~fmt_flag_zero_pad;
    if (base < 2 || base > 16) return nullptr;
    const char pad = (flags & fmt_flag_zero_pad) ? '0' : ' ';

    char sign = 0;
    if (flags & fmt_flag_signed) {
        if (int32_t(num) < 0) {
            sign = '-';
            num = 0u - num;
        } else if (flags & fmt_flag_plus) {
            sign = '+';
        } else if (flags & fmt_flag_space) {
            sign = ' ';
        }
    }
    // The sign and the prefix take positions of the field; with them a
    // precision fills the field to the limit at most.
    int32_t marks = sign ? 1 : 0;
    if (flags & fmt_flag_prefix) marks += base == 16 ? 2 : base == 8 ? 1 : 0;
    width -= marks;
    if (precision > fmt_field_limit - marks) precision = fmt_field_limit - marks;

    char digits[32];  // a 32-bit value in base 2 at most
    int32_t n = 0;
    if (num == 0) {
        digits[n++] = '0';
    } else {
        while (num != 0) {
            digits[n++] = char(hex_digit_chars[num % uint32_t(base)] | lower);
            num /= uint32_t(base);
        }
    }
    if (n > precision) precision = n;
    width -= precision;

    if (!(flags & (fmt_flag_zero_pad | fmt_flag_left))) {
        out = pad_spaces(out, width);
        width = -1;
    }
    if (sign) *out++ = sign;
    if (flags & fmt_flag_prefix) {
        if (base == 8) {
            *out++ = '0';
        } else if (base == 16) {
            *out++ = '0';
            *out++ = char('X' | lower);
        }
    }
    if (!(flags & fmt_flag_left))
        while (width-- > 0) *out++ = pad;
    while (precision-- > n) *out++ = '0';
    while (n-- > 0) *out++ = digits[n];
    return pad_spaces(out, width);
}

int fmt_va_list(char* buf, const char* fmt, __builtin_va_list args) {
    char* out = buf;
    for (; *fmt; ++fmt) {
        if (*fmt != '%') {
            *out++ = *fmt;
            continue;
        }

        uint32_t flags = 0;
        for (bool more = true; more;) {
            switch (*++fmt) {
                case '-': flags |= fmt_flag_left; break;
                case '+': flags |= fmt_flag_plus; break;
                case ' ': flags |= fmt_flag_space; break;
                case '#': flags |= fmt_flag_prefix; break;
                case '0': flags |= fmt_flag_zero_pad; break;
                default: more = false;
            }
        }

        int32_t width = -1;
        if (is_digit(*fmt)) {
            width = decimal_run(fmt);
        } else if (*fmt == '*') {
            ++fmt;
            width = __builtin_va_arg(args, int32_t);
            if (width < 0) {
                // The magnitude, held at the limit (that of INT32_MIN has no int32_t).
                width = width < -fmt_field_limit ? fmt_field_limit : -width;
                flags |= fmt_flag_left;
            }
            width = field_bound(width);
        }

        int32_t precision = -1;
        if (*fmt == '.') {
            ++fmt;
            if (is_digit(*fmt)) {
                precision = decimal_run(fmt);
            } else if (*fmt == '*') {
                ++fmt;
                precision = field_bound(__builtin_va_arg(args, int32_t));
            }
            if (precision < 0) precision = 0;
        }

        char qualifier = 0;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L') qualifier = *fmt++;

        int32_t base = 10;
        switch (*fmt) {
            case 'c':
                if (!(flags & fmt_flag_left)) out = pad_spaces(out, width - 1);
                *out++ = char(__builtin_va_arg(args, int));
                if (flags & fmt_flag_left) out = pad_spaces(out, width - 1);
                continue;
            case 's': {
                const char* s = __builtin_va_arg(args, const char*);
                const int32_t len = int32_t(text_length_n(s, size_t(precision)));
                if (!(flags & fmt_flag_left)) out = pad_spaces(out, width - len);
                for (int32_t i = 0; i < len; ++i) *out++ = s[i];
                if (flags & fmt_flag_left) out = pad_spaces(out, width - len);
                continue;
            }
            case 'p':
                if (width == -1) {
                    width = 8;
                    flags |= fmt_flag_zero_pad;
                }
                out = fmt_integer(out, uint32_t(reinterpret_cast<uintptr_t>(__builtin_va_arg(args, void*))), 16,
                                  width, precision, flags);
                continue;
            case 'n':
                *__builtin_va_arg(args, int32_t*) = int32_t(out - buf);
                continue;
            case '%':
                *out++ = '%';
                continue;
            case 'o': base = 8; break;
            case 'X': base = 16; break;
            case 'x': base = 16; flags |= fmt_flag_lower; break;
            case 'd':
            case 'i': flags |= fmt_flag_signed; break;
            case 'u': break;
            default:
                // Not a conversion: written back as it stands, no argument taken.
                *out++ = '%';
                if (!*fmt) {
                    --fmt;  // the format's NUL ends the loop
                    continue;
                }
                *out++ = *fmt;
                continue;
        }

        uint32_t num = __builtin_va_arg(args, uint32_t);
        if (qualifier == 'h') num = (flags & fmt_flag_signed) ? uint32_t(int32_t(int16_t(num))) : uint16_t(num);
        out = fmt_integer(out, num, base, width, precision, flags);
    }
    *out = '\0';
    return int(out - buf);
}

int fmt_to_buffer(char* buf, const char* fmt, ...) {
    __builtin_va_list args;
    __builtin_va_start(args, fmt);
    const int n = fmt_va_list(buf, fmt, args);
    __builtin_va_end(args);
    return n;
}

int fmt_to_console(const char* fmt, ...) {
    __builtin_va_list args;
    __builtin_va_start(args, fmt);
    // The whole text is built before any of it is shown, so it must fit the buffer together with
    // its NUL.
    const int n = fmt_va_list(fmt_console_buffer, fmt, args);
    __builtin_va_end(args);
    console_put_string(fmt_console_buffer);
    return n;
}
