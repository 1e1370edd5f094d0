/*
 * Checks the string, number and memory helpers with tables of inputs and expected results, one
 * table to a test and no state shared between them. Many rows sit on a border: empty text, a count
 * of zero, bytes above 0x7f, numbers that wrap. The copy and fill tests work inside a larger arena
 * and compare all of it, so a byte written outside the destination shows up too.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "text.h"

namespace {

TEST(BytesDiffer, StopsAtCountAndAnswersZeroOrOne) {
    // The answer is a plain 0 or 1, so zzz against aaa gives 1 and not a distance.
    struct row {
        const char *a, *b;
        size_t n;
        int want;
    } rows[] = {
        {"abcX", "abcY", 3, 0}, {"abcX", "abcY", 4, 1}, {"\x80", "\x7f", 1, 1},
        {"zzz", "aaa", 3, 1},   {"x", "y", 0, 0},
    };
    for (auto& r : rows) EXPECT_EQ(bytes_differ(r.a, r.b, r.n), r.want) << r.a << " / " << r.b << " n=" << r.n;
}

TEST(TextCompare, YieldsUnsignedDifferenceOfFirstDifferingBytes) {
    // Bytes count as unsigned and the closing NUL as 0: ab against abc gives 0 - 'c', and 0x80
    // against 'a' gives 128 - 97 = 31, where signed characters would give a negative number.
    struct row {
        const char *a, *b;
        int want;
    } rows[] = {
        {"abc", "abc", 0}, {"ab", "abc", -'c'}, {"abc", "ab", 'c'},
        {"\x80", "a", 0x80 - 'a'}, {"a", "\xff", 'a' - 0xff}, {"", "", 0},
    };
    for (auto& r : rows) EXPECT_EQ(text_compare(r.a, r.b), r.want) << r.a << " / " << r.b;
}

TEST(TextCompareN, SignOfFirstDifferenceWithinCount) {
    // Bytes after a common NUL differ: they must not be looked at.
    static const char ab_x[] = "ab\0x";
    static const char ab_y[] = "ab\0y";
    // Unlike text_compare, the result here is just -1, 0 or 1.
    struct row {
        const char *a, *b;
        size_t n;
        int want;
    } rows[] = {
        {"abc", "xyz", 0, 0},  {ab_x, ab_y, 4, 0},   {"\x80", "a", 1, 1}, {"a", "\x80", 1, -1},
        {"abcd", "abce", 3, 0}, {"abcd", "abce", 4, -1}, {"b", "a", 5, 1},   {"ab", "abc", 5, -1},
    };
    for (auto& r : rows) EXPECT_EQ(text_compare_n(r.a, r.b, r.n), r.want) << r.a << " / " << r.b << " n=" << r.n;
}

TEST(TextLength, CountsToNulOrLimit) {
    struct row {
        const char* s;
        size_t limit, want_n, want;
    } rows[] = {
        {"abc", 0, 0, 3}, {"abc", 2, 2, 3}, {"abc", 3, 3, 3}, {"abc", 99, 3, 3}, {"", 5, 0, 0}, {"\xff\x01", 9, 2, 2},
    };
    for (auto& r : rows) {
        EXPECT_EQ(text_length_n(r.s, r.limit), r.want_n) << r.s << " limit " << r.limit;
        EXPECT_EQ(text_length(r.s), r.want) << r.s;
    }
}

TEST(ParseDecimal, LeadingDigitsWrappingAt32Bits) {
    // 4294967297 is 2^32 + 1 and wraps to 1. Leading blanks are not skipped, so " 7" has no digits
    // and gives 0.
    struct row {
        const char* s;
        uint32_t want;
    } rows[] = {
        {"123abc", 123}, {"abc", 0}, {"", 0}, {" 7", 0}, {"4294967295", 4294967295u}, {"4294967297", 1},
    };
    for (auto& r : rows) EXPECT_EQ(parse_decimal(r.s), r.want) << r.s;
}

TEST(ParseUnsignedNumber, BasesPrefixesAndEndPointer) {
    // Base 0 picks the base from the prefix, and 0x counts as one only with a hex digit after it:
    // 0xg is then the number 0, ending after that 0. With base 16 the 0x is skipped regardless, so
    // the end is 2. Even in base 36, g is no digit.
    struct row {
        const char* s;
        uint32_t base;
        uint64_t want;
        ptrdiff_t end;
    } rows[] = {
        {"0x1f", 0, 31, 4},
        {"0XaB,", 0, 0xab, 4},
        {"017", 0, 15, 3},
        {"09", 0, 0, 1},
        {"0xg", 0, 0, 1},
        {"0x", 0, 0, 1},
        {"0xg", 16, 0, 2},
        {"0x", 16, 0, 2},
        {"0x10", 16, 16, 4},
        {"ff", 16, 255, 2},
        {"0x10", 10, 0, 1},
        {"115200n8", 0, 115200, 6},
        {"19", 8, 1, 1},
        {"g", 36, 0, 0},
        {"\x80", 16, 0, 0},
        {" 5", 0, 0, 0},
        {"-5", 0, 0, 0},
        {"+5", 10, 0, 0},
        {"", 0, 0, 0},
        {"18446744073709551615", 10, ~0ull, 20},
        {"18446744073709551617", 0, 1, 20},
        {"0x10000000000000001", 0, 1, 19},
    };
    for (auto& r : rows) {
        const char* end = nullptr;
        EXPECT_EQ(parse_unsigned_number(r.s, &end, r.base), r.want) << r.s << " base " << r.base;
        EXPECT_EQ(end - r.s, r.end) << r.s << " base " << r.base;
    }
    EXPECT_EQ(parse_unsigned_number("42", nullptr, 0), 42u);
}

TEST(TextFind, FirstOccurrenceOrNull) {
    // An empty needle is found at the start, even in an empty haystack.
    struct row {
        const char *haystack, *needle;
        ptrdiff_t at;  // -1: not found
    } rows[] = {
        {"", "", 0},      {"abc", "", 0},        {"ab", "abc", -1},  {"abc", "abc", 0},  {"aab", "ab", 1},
        {"abcabc", "ca", 2}, {"abc", "c", 2},     {"abc", "x", -1},   {"initrd=a initrd=b", "initrd=", 0},
        {"xx\x80y", "\x80y", 2},
    };
    for (auto& r : rows) {
        const char* got = text_find(r.haystack, r.needle);
        if (r.at < 0)
            EXPECT_EQ(got, nullptr) << r.haystack << " / " << r.needle;
        else
            EXPECT_EQ(got, r.haystack + r.at) << r.haystack << " / " << r.needle;
    }
}

// Copies inside one arena, checking that exactly the destination changed
// and that it received what the source held before the copy.
TEST(CopyForward, ExactBytesIncludingDownwardOverlap) {
    // In the overlapping rows the destination lies at or below the source, the direction that a
    // copy from low to high addresses can handle, since source bytes are read before they are
    // overwritten.
    struct row {
        size_t destination, source, n;
    } rows[] = {
        {0, 200, 0},  {1, 200, 1},   {3, 201, 7},    {0, 200, 8},   {5, 203, 9},   {16, 200, 64}, {7, 300, 123},
        {99, 100, 17}, {40, 43, 100}, {40, 48, 100}, {40, 40, 50}, {10, 17, 7},   {0, 1, 255},
    };
    for (auto& r : rows) {
        std::vector<uint8_t> arena(512);
        // Steps of 7 repeat only after 256 bytes, so a copy taken from a nearby wrong place does
        // not match.
        for (size_t i = 0; i < arena.size(); ++i) arena[i] = uint8_t(i * 7 + 1);
        std::vector<uint8_t> want = arena;
        // The expected bytes come from the untouched arena, so this has to run before
        // copy_forward.
        std::memmove(want.data() + r.destination, arena.data() + r.source, r.n);
        void* got = copy_forward(arena.data() + r.destination, arena.data() + r.source, r.n);
        EXPECT_EQ(got, arena.data() + r.destination);
        EXPECT_EQ(arena, want) << "destination " << r.destination << " source " << r.source << " n " << r.n;
    }
}

TEST(FillBytes, StoresLowByteIntoExactlyTheCount) {
    // 0x1234 stores 0x34 and -1 stores 0xff; none of the stored values equals the 0xAA around
    // them.
    struct row {
        size_t at, n;
        int value;
    } rows[] = {{4, 0, 0x55}, {0, 1, 0}, {3, 13, 0x1234}, {1, 40, -1}};
    for (auto& r : rows) {
        std::vector<uint8_t> arena(64, 0xAA);
        std::vector<uint8_t> want = arena;
        std::fill(want.begin() + long(r.at), want.begin() + long(r.at + r.n), uint8_t(r.value));
        EXPECT_EQ(fill_bytes(arena.data() + r.at, r.value, r.n), arena.data() + r.at);
        EXPECT_EQ(arena, want) << "at " << r.at << " n " << r.n;
    }
}

}  // namespace
