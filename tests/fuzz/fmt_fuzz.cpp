// The setup's formatter over any format text and arguments, and fmt_integer
// over any number, base, width, precision and flags. Each conversion's text
// is judged against the C library's snprintf where the setup's rules and
// C's agree (the model is checked against it there too), and against a model
// of the setup's rules where they differ: the '0' flag beside a precision,
// '#' of 0, a precision of 0 for 0, %p, %n, unknown conversions, a negative
// precision from an argument, and widths or precisions above the formatter's
// limit of 1023. The buffer is exactly as long as the model's text and its
// NUL, so that a byte written past it is a sanitizer report; a text that fits
// a console line also goes through fmt_to_console, whose buffer is the
// setup's own.
//
// Input: a control byte. Bit 0 set: fmt_integer with u32 num, s8 base, s32
// width, s32 precision, u8 flags. Bit 0 clear: the format text up to a NUL
// (at most 512 bytes), three texts each up to a NUL, then one u32 per
// argument the format takes (zeros past the input); a %s argument picks one
// of the three texts, a %n one its own slot. A format that would take more
// than 24 arguments ends before the conversion that would take the 25th.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fmt.h"
#include "setup_fuzz_support.h"

namespace {

constexpr int32_t limit = 1023;  // the widest field, as the formatter holds it
constexpr size_t max_args = 24;

// The setup's rules for one integer field.
bool model_integer(std::string& out, uint32_t num, int32_t base, int32_t width, int32_t precision, uint32_t flags) {
    width = width < -1 ? -1 : width > limit ? limit : width;
    precision = precision < -1 ? -1 : precision > limit ? limit : precision;
    const bool lower = flags & fmt_flag_lower, left = flags & fmt_flag_left;
    const bool zero = (flags & fmt_flag_zero_pad) && !left;
    if (base < 2 || base > 16) return false;
    std::string marks;  // sign, then prefix
    if (flags & fmt_flag_signed) {
        if (int32_t(num) < 0) {
            marks = "-";
            num = 0u - num;
        } else if (flags & fmt_flag_plus) {
            marks = "+";
        } else if (flags & fmt_flag_space) {
            marks = " ";
        }
    }
    if (flags & fmt_flag_prefix) marks += base == 16 ? (lower ? "0x" : "0X") : base == 8 ? "0" : "";
    const int32_t room = limit - int32_t(marks.size());
    if (precision > room) precision = room;
    std::string digits;
    do {
        digits.insert(digits.begin(), "0123456789abcdef"[num % uint32_t(base)]);
        num /= uint32_t(base);
    } while (num);
    if (!lower)
        for (char& c : digits) c = char(std::toupper(c));
    if (precision < int32_t(digits.size())) precision = int32_t(digits.size());
    const std::string body = std::string(precision - digits.size(), '0') + digits;
    const int32_t fill = width - int32_t(marks.size()) - precision;
    const size_t n = fill > 0 ? size_t(fill) : 0;
    if (left) out += marks + body + std::string(n, ' ');
    else if (zero) out += marks + std::string(n, '0') + body;
    else out += std::string(n, ' ') + marks + body;
    return true;
}

struct conversion {
    uint32_t flags = 0;
    int32_t width = -1, precision = -1;
    bool held = false;               // a width or precision held at the limit
    bool negative_precision = false;  // a '*' precision below 0
    char qualifier = 0, kind = 0;
};

std::string c_library(const conversion& c, uint64_t argument, const char* text) {
    std::string conversion_text = "%";
    if (c.flags & fmt_flag_left) conversion_text += '-';
    if (c.flags & fmt_flag_plus) conversion_text += '+';
    if (c.flags & fmt_flag_space) conversion_text += ' ';
    if (c.flags & fmt_flag_prefix) conversion_text += '#';
    if (c.flags & fmt_flag_zero_pad) conversion_text += '0';
    if (c.width >= 0) conversion_text += std::to_string(c.width);
    if (c.precision >= 0) conversion_text += "." + std::to_string(c.precision);
    if (c.qualifier == 'h') conversion_text += 'h';
    conversion_text += c.kind;
    std::vector<char> out(4096);
    int n;
    if (c.kind == 's') n = std::snprintf(out.data(), out.size(), conversion_text.c_str(), text);
    else if (c.kind == 'd' || c.kind == 'i' || c.kind == 'c')
        n = std::snprintf(out.data(), out.size(), conversion_text.c_str(), int(argument));
    else n = std::snprintf(out.data(), out.size(), conversion_text.c_str(), unsigned(argument));
    return std::string(out.data(), size_t(n));
}

// Whether the setup's rules and C's give the same text for this conversion.
bool c_agrees(const conversion& c, uint32_t value) {
    if (c.held) return false;
    const bool zero = c.flags & fmt_flag_zero_pad, prefix = c.flags & fmt_flag_prefix;
    const bool left = c.flags & fmt_flag_left;
    switch (c.kind) {
        case 'c':
            return !zero && !(c.flags & (fmt_flag_plus | fmt_flag_space | fmt_flag_prefix)) && c.precision == -1;
        case 's':
            return !zero && !(c.flags & (fmt_flag_plus | fmt_flag_space | fmt_flag_prefix)) && !c.negative_precision;
        case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
            if (c.negative_precision || (zero && !left && c.precision != -1)) return false;
            if (c.precision > limit - 2) return false;  // a sign or prefix beside it leaves fewer zeros
            if (c.precision == 0 && value == 0) return false;
            if (prefix && (c.kind == 'd' || c.kind == 'i' || c.kind == 'u')) return false;
            if (prefix && value == 0) return false;
            if (prefix && c.kind == 'o' && c.precision != -1) return false;
            return true;
        default:
            return false;
    }
}

// Bytes up to a NUL (not kept) or the input's end, at most `most` of them.
std::string text_of(setup_fuzz::input_reader& in, size_t most) {
    std::string t;
    while (in.left() && t.size() < most) {
        const uint8_t c = in.u8();
        if (c == 0) break;
        t += char(c);
    }
    return t;
}

// A run of decimal digits in the format, its value held at 2^40 (far
// above the limit, far below what would overflow).
int64_t decimal_digits(const char*& f) {
    int64_t v = 0;
    while (*f >= '0' && *f <= '9') v = std::min<int64_t>(v * 10 + (*f++ - '0'), int64_t(1) << 40);
    return v;
}

int32_t held_at_limit(int64_t v, bool& held) {
    if (v > limit) {
        held = true;
        return limit;
    }
    return int32_t(v);
}

void integer_call(setup_fuzz::input_reader& in) {
    const uint32_t num = in.u32();
    const int32_t base = int8_t(in.u8());
    const int32_t width = int32_t(in.u32()), precision = int32_t(in.u32());
    const uint32_t flags = in.u8() & 0x7f;
    std::string want;
    const bool formats = model_integer(want, num, base, width, precision, flags);
    std::vector<char> buf(want.size() + 1, 0x5a);
    char* end = fmt_integer(buf.data(), num, base, width, precision, flags);
    if (!formats) {
        if (end != nullptr || buf[0] != 0x5a) setup_fuzz::failure("fmt_integer wrote for a base outside 2..16");
        return;
    }
    if (end != buf.data() + want.size() || std::string(buf.data(), want.size()) != want)
        setup_fuzz::failure("fmt_integer: '" + std::string(buf.data(), end ? size_t(end - buf.data()) : 0) +
                            "', the model's '" + want + "'");
    if (buf[want.size()] != 0x5a) setup_fuzz::failure("fmt_integer wrote a NUL");
}

void format_call(setup_fuzz::input_reader& in) {
    const std::string raw = text_of(in, 512);
    const std::string texts[3] = {text_of(in, 64), text_of(in, 64), text_of(in, 64)};
    uint64_t args[max_args] = {};
    int32_t counts[max_args];
    struct count_check {
        size_t slot, expect;
    };
    std::vector<count_check> count_checks;
    size_t used = 0;
    auto next_arg = [&](bool* ok) -> uint32_t {
        if (used == max_args) {
            *ok = false;
            return 0;
        }
        const uint32_t v = in.u32();
        args[used++] = v;
        return v;
    };

    std::string want, fmt;
    const char* f = raw.c_str();
    while (*f) {
        if (*f != '%') {
            want += *f;
            fmt += *f++;
            continue;
        }
        const char* start = f++;
        const size_t used_before = used;
        bool ok = true;
        conversion c;
        for (bool more = true; more;) {
            switch (*f) {
                case '-': c.flags |= fmt_flag_left; ++f; break;
                case '+': c.flags |= fmt_flag_plus; ++f; break;
                case ' ': c.flags |= fmt_flag_space; ++f; break;
                case '#': c.flags |= fmt_flag_prefix; ++f; break;
                case '0': c.flags |= fmt_flag_zero_pad; ++f; break;
                default: more = false;
            }
        }
        if (*f >= '0' && *f <= '9') {
            c.width = held_at_limit(decimal_digits(f), c.held);
        } else if (*f == '*') {
            ++f;
            const int64_t v = int32_t(next_arg(&ok));
            if (v < 0) c.flags |= fmt_flag_left;
            c.width = held_at_limit(v < 0 ? -v : v, c.held);
        }
        if (*f == '.') {
            ++f;
            if (*f >= '0' && *f <= '9') {
                c.precision = held_at_limit(decimal_digits(f), c.held);
            } else if (*f == '*') {
                ++f;
                const int32_t v = int32_t(next_arg(&ok));
                c.negative_precision = v < 0;
                c.precision = v < 0 ? 0 : held_at_limit(v, c.held);
            } else {
                c.precision = 0;
            }
        }
        if (*f == 'h' || *f == 'l' || *f == 'L') c.qualifier = *f++;
        c.kind = *f;
        const bool takes = std::string_view("cspnouxXdi").find(c.kind) != std::string_view::npos && c.kind != 0;
        const uint32_t a = takes ? next_arg(&ok) : 0;
        if (!ok) {  // one argument too many: the format ends before this conversion
            used = used_before;
            break;
        }
        if (c.kind) ++f;
        fmt.append(start, f);

        std::string piece;
        uint32_t value = a;
        int32_t base = 10;
        switch (c.kind) {
            case 'c': {
                const size_t pad = c.width > 1 ? size_t(c.width - 1) : 0;
                piece = (c.flags & fmt_flag_left) ? char(a) + std::string(pad, ' ') : std::string(pad, ' ') + char(a);
                break;
            }
            case 's': {
                const std::string& t = texts[a % 3];
                args[used - 1] = reinterpret_cast<uintptr_t>(t.c_str());
                const size_t len = c.precision >= 0 ? std::min(t.size(), size_t(c.precision)) : t.size();
                const size_t pad = c.width > int32_t(len) ? size_t(c.width) - len : 0;
                piece = (c.flags & fmt_flag_left) ? t.substr(0, len) + std::string(pad, ' ')
                                                  : std::string(pad, ' ') + t.substr(0, len);
                break;
            }
            case 'p':
                if (c.width == -1) {
                    c.width = 8;
                    c.flags |= fmt_flag_zero_pad;
                }
                model_integer(piece, a, 16, c.width, c.precision, c.flags);
                break;
            case 'n':
                args[used - 1] = reinterpret_cast<uintptr_t>(&counts[used - 1]);
                counts[used - 1] = -7;
                count_checks.push_back({used - 1, want.size()});
                break;
            case '%': piece = "%"; break;
            case 'o': base = 8; [[fallthrough]];
            case 'u': case 'X': case 'x': case 'd': case 'i':
                if (c.kind == 'X' || c.kind == 'x') base = 16;
                if (c.kind == 'x') c.flags |= fmt_flag_lower;
                if (c.kind == 'd' || c.kind == 'i') c.flags |= fmt_flag_signed;
                if (c.qualifier == 'h') value = (c.flags & fmt_flag_signed) ? uint32_t(int32_t(int16_t(a))) : uint16_t(a);
                model_integer(piece, value, base, c.width, c.precision, c.flags);
                break;
            case 0: piece = "%"; break;
            default: piece = std::string("%") + c.kind;
        }
        if (c_agrees(c, value)) {
            const std::string c_text = c_library(c, value, c.kind == 's' ? texts[a % 3].c_str() : nullptr);
            if (c_text != piece)
                setup_fuzz::failure("the model gives '" + piece + "' for " + std::string(start, f) +
                                    ", the C library '" + c_text + "'");
        }
        want += piece;
        if (c.kind == 0) break;
    }

    std::vector<char> buf(want.size() + 1, 0x5a);
    const int n = fmt_to_buffer(buf.data(), fmt.c_str(), args[0], args[1], args[2], args[3], args[4], args[5],
                                args[6], args[7], args[8], args[9], args[10], args[11], args[12], args[13],
                                args[14], args[15], args[16], args[17], args[18], args[19], args[20], args[21],
                                args[22], args[23]);
    if (n != int(want.size()) || std::string(buf.data(), want.size()) != want)
        setup_fuzz::failure("\"" + fmt + "\": '" + std::string(buf.data(), std::min(buf.size(), size_t(n < 0 ? 0 : n))) +
                            "', the model's '" + want + "'");
    if (buf[want.size()] != 0) setup_fuzz::failure("no NUL after the text");
    for (const count_check& k : count_checks)
        if (counts[k.slot] != int32_t(k.expect)) setup_fuzz::failure("%n stored the wrong count");

    // A text that fits a console line, through fmt_to_console.
    if (want.size() <= 1023) {
        fake_real_mode.bios_calls.clear();
        const int m = fmt_to_console(fmt.c_str(), args[0], args[1], args[2], args[3], args[4], args[5], args[6],
                                     args[7], args[8], args[9], args[10], args[11], args[12], args[13], args[14],
                                     args[15], args[16], args[17], args[18], args[19], args[20], args[21], args[22],
                                     args[23]);
        std::string shown;
        for (char ch : want.substr(0, want.find('\0'))) shown += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        if (m != int(want.size()) || fake_teletype_text() != shown) setup_fuzz::failure("fmt_to_console's line");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool reset = (fake_setup_reset(), true);
    (void)reset;
    if (size == 0) return 0;
    setup_fuzz::input_reader in{data + 1, size - 1};
    if (data[0] & 1) integer_call(in);
    else format_call(in);
    return 0;
}
