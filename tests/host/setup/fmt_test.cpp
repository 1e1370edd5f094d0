/*
 * Runs the setup's formatter on the host over tables of format, arguments and expected text. A row
 * keeps its arguments in a callable, so one loop can feed calls of differing count and type to
 * fmt_to_buffer and compare the text, the returned length and a guard byte behind the terminator.
 * Other tests call fmt_integer directly, which returns the end of its digits and adds no NUL, and
 * fmt_to_console, whose output is read back from the fake teletype.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_bios.h"
#include "fmt.h"

namespace {

using call = std::function<int(char*, const char*)>;

// The arguments of one row, handed to fmt_to_buffer as they stand.
template <typename... A>
call with(A... a) {
    // The arguments are captured by value, so a row stays callable after with() returns; a pointer
    // is copied as a pointer, and what it points to must outlive the row, as the string literals
    // here do.
    return [=](char* buf, const char* fmt) { return fmt_to_buffer(buf, fmt, a...); };
}

struct format_case {
    const char* fmt;
    call args;
    const char* expect;
};

TEST(Fmt, Formats) {
    const void* p1234 = reinterpret_cast<const void*>(uintptr_t(0x1234));
    // Several rows part from ISO C printf: %#o and %#x put the prefix on zero too (00, 0x0), %.0d
    // prints 0 where C prints nothing, and the 0 flag still fills a field that has a precision, so
    // %05.3d of 7 gives 00007. An unknown conversion comes out without its width or flags, and a
    // format that ends inside a conversion leaves a lone %.
    const format_case cases[] = {
        {"%03X", with(0x1F), "01F"},
        {"%4d", with(80), "  80"},
        {"%-7s", with("80x25"), "80x25  "},
        {"%-6s", with("VESA"), "VESA  "},
        {"%x", with(255), "ff"},
        {"%X", with(255), "FF"},
        {"%#x", with(255), "0xff"},
        {"%#X", with(255), "0XFF"},
        {"%#5x", with(255), " 0xff"},
        {"%#05x", with(255), "0x0ff"},
        {"%#o", with(8), "010"},
        {"%#o", with(0), "00"},
        {"%#x", with(0), "0x0"},
        {"%#d", with(5), "5"},
        {"%d", with(-5), "-5"},
        {"%+d", with(5), "+5"},
        {"% d", with(5), " 5"},
        {"%+ d", with(5), "+5"},
        {"%+u", with(5), "5"},
        {"%u", with(-1), "4294967295"},
        {"%d", with(INT_MIN), "-2147483648"},
        {"%05d", with(-42), "-0042"},
        {"%-05d", with(42), "42   "},
        {"%.3d", with(7), "007"},
        {"%5.3d", with(7), "  007"},
        {"%05.3d", with(7), "00007"},
        {"%.0d", with(0), "0"},
        {"%hd", with(0xFFFF), "-1"},
        {"%hu", with(-1), "65535"},
        {"%hx", with(0xABCD1234u), "1234"},
        {"%lx", with(0xABCD1234u), "abcd1234"},
        {"%Lx", with(0xABCD1234u), "abcd1234"},
        {"%x", with(0xABCD1234u), "abcd1234"},
        {"%p", with(p1234), "00001234"},
        {"%10p", with(p1234), "      1234"},
        {"%*d", with(-4, 7), "7   "},
        {"%.*s", with(2, "abcdef"), "ab"},
        {"%5.1s", with("abc"), "    a"},
        {"%.0s", with("abc"), ""},
        {"%c", with('A'), "A"},
        {"%3c", with('A'), "  A"},
        {"%03c", with('A'), "  A"},
        {"%-3c", with('A'), "A  "},
        {"%%", with(), "%"},
        {"%q", with(), "%q"},
        {"%5q", with(), "%q"},
        {"100%", with(), "100%"},
        {"i%d86", with(6), "i686"},
        // An unknown conversion takes no argument: the next one gets it.
        {"%q%d", with(7), "%q7"},
        {"%-5", with(), "%"},
        {"%#b%x", with(255), "%bff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmt);
        char buf[64];
        std::memset(buf, 0x5a, sizeof buf);
        const int n = c.args(buf, c.fmt);
        const size_t len = std::strlen(c.expect);
        EXPECT_EQ(std::string(buf), c.expect);
        EXPECT_EQ(n, int(len));
        EXPECT_EQ(buf[len + 1], 0x5a);  // nothing past the NUL
    }
}

TEST(Fmt, CountConversionStoresWhatWasWritten) {
    char buf[16];
    int32_t r = -1;
    EXPECT_EQ(fmt_to_buffer(buf, "ab%ncd", &r), 4);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(r, 2);

    // Both start at -1 so that a narrow store shows: 16 bits written by %hn would leave 0xFFFF0005
    // in second on a little-endian host, so the expected 5 needs all 32 bits stored despite the h.
    int32_t first = -1, second = -1;
    EXPECT_EQ(fmt_to_buffer(buf, "%n%5d%hn|", &first, 42, &second), 6);
    EXPECT_STREQ(buf, "   42|");
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 5);
}

// Widths and precisions too large for a field, from the format and from
// arguments: each counts as fmt_field_limit (1023), and a sign or prefix
// beside a precision leaves fewer zeros, so that the field fits a buffer of
// 1024 whatever the number.
TEST(Fmt, WidthsAndPrecisionsAreHeldAtTheLimit) {
    struct long_case {
        const char* fmt;
        call args;
        std::string expect;
    };
    const std::string spaces(1022, ' '), zeros(1022, '0');
    // 2147483648 is one above INT_MAX, and 4294967297 would wrap to a width of 1 in 32 bits. A
    // negative * width means left-justified by its magnitude, which plain negation cannot give for
    // INT_MIN, while a negative * precision counts as none. In the row with both, the plus sign
    // takes one place, so 1021 zeros and the 7 complete the 1023.
    const long_case cases[] = {
        {"%2147483648d", with(7), (spaces + "7")},
        {"%4294967297d", with(7), (spaces + "7")},
        {"%99999999999999999999c", with('A'), (spaces + "A")},
        {"%*d", with(INT_MIN, 7), ("7" + spaces)},
        {"%*d", with(INT_MAX, 7), (spaces + "7")},
        {"%*d", with(-1024, 7), ("7" + spaces)},
        {"%*c", with(INT_MIN, 'A'), ("A" + spaces)},
        {"%*s", with(1 << 30, "ab"), (std::string(1021, ' ') + "ab")},
        {"%.2147483648d", with(7), (zeros + "7")},
        {"%.*d", with(INT_MAX, 7), (zeros + "7")},
        {"%.*d", with(INT_MIN, 7), "7"},
        {"%+2147483648.2147483648d", with(7), ("+" + std::string(1021, '0') + "7")},
        {"%1023d", with(7), (spaces + "7")},
        {"%1022d", with(7), (std::string(1021, ' ') + "7")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmt);
        std::vector<char> buf(2048, 0x5a);
        const size_t len = c.expect.size();
        EXPECT_EQ(c.args(buf.data(), c.fmt), int(len));
        EXPECT_EQ(std::string(buf.data()), c.expect);
        EXPECT_EQ(buf[len + 1], 0x5a);
    }
}

TEST(Fmt, IntegerFieldsAreHeldAtTheLimit) {
    std::vector<char> buf(2048, 0x5a);
    char* end = fmt_integer(buf.data(), 7, 10, INT_MAX, -1, 0);
    EXPECT_EQ(std::string(buf.data(), end), std::string(1022, ' ') + "7");
    // A negative width passed directly is no width at all, so INT_MIN gives a bare +7, where the *
    // of a format would have made it a left-justified field.
    end = fmt_integer(buf.data(), 7, 10, INT_MIN, INT_MIN, fmt_flag_signed | fmt_flag_plus);
    EXPECT_EQ(std::string(buf.data(), end), "+7");
    end = fmt_integer(buf.data(), 7, 10, -1, INT_MAX, fmt_flag_left);
    EXPECT_EQ(std::string(buf.data(), end), std::string(1022, '0') + "7");
    end = fmt_integer(buf.data(), 0xff, 16, INT_MAX, -1, fmt_flag_prefix | fmt_flag_left | fmt_flag_lower);
    EXPECT_EQ(std::string(buf.data(), end), "0xff" + std::string(1019, ' '));
    // The prefix is taken off the precision: 0X leaves room for 1021 digits, which are 1019 zeros
    // and FF. The octal prefix below is one character, so 1022 digits remain, 1020 zeros and 10.
    end = fmt_integer(buf.data(), 0xff, 16, 4, INT_MAX, fmt_flag_prefix);
    EXPECT_EQ(std::string(buf.data(), end), "0X" + std::string(1019, '0') + "FF");
    end = fmt_integer(buf.data(), 8, 8, -1, 1023, fmt_flag_prefix);
    EXPECT_EQ(std::string(buf.data(), end), "0" + std::string(1020, '0') + "10");
}

struct integer_case {
    uint32_t num;
    int32_t base;
    const char* expect;  // null: refused, nothing written
};

TEST(Fmt, IntegerBases) {
    // 35 in base 3 is 27 + 0 + 6 + 2, hence 1022; 255 in base 15 is 225 + 30 + 0, hence 120. The
    // refused bases include both neighbours of the range 2 to 16.
    const integer_case cases[] = {
        {0xFFFFFFFFu, 2, "11111111111111111111111111111111"},
        {0x80000000u, 2, "10000000000000000000000000000000"},
        {35, 3, "1022"},
        {0xFFFFFFFFu, 16, "FFFFFFFF"},
        {255, 15, "120"},
        {5, 1, nullptr},
        {5, 0, nullptr},
        {5, 17, nullptr},
        {5, -16, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        char buf[40];
        std::memset(buf, 0x5a, sizeof buf);
        char* end = fmt_integer(buf, c.num, c.base, -1, -1, 0);
        if (!c.expect) {
            EXPECT_EQ(end, nullptr);
            EXPECT_EQ(buf[0], 0x5a);
            continue;
        }
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(std::string(buf, end), c.expect);
        EXPECT_EQ(*end, 0x5a);  // no NUL of its own
    }
}

// The return value counts the formatted characters, 8 here, while the teletype receives 9 because
// the newline goes out as CR LF.
TEST(Fmt, ToConsoleWritesTheLine) {
    fake_setup_reset();
    EXPECT_EQ(fmt_to_console("%s %d:%d\n", "lm", 1, 29), 8);
    EXPECT_EQ(fake_teletype_text(), "lm 1:29\r\n");

    // The longest line one call can give.
    fake_setup_reset();
    EXPECT_EQ(fmt_to_console("%1023c", 'x'), 1023);
    EXPECT_EQ(fake_teletype_text(), std::string(1022, ' ') + "x");
}

}  // namespace
