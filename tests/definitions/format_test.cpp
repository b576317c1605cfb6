/*
 * Checks the exact text that `%` formatting produces, through `sprint` and through the escaping
 * variant `format_in_escaped`. Arguments fill the placeholders from left to right, and a type
 * joins in by having a `format_value` overload beside it that appends to the `Format_Buffer`. The
 * small enums and `Point` at the top exist to exercise that lookup. Escaped results are built in
 * the context's temporary arena, which is not reset here, so each result is compared in the
 * statement that makes it.
 */
#include "definitions/format.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// No `format_value` overload exists for this enum, so it prints as its underlying number. The
// value 7 must come out as the digit "7", not as the byte 7, although the underlying type is only
// one byte wide.
enum Plain_Enum : u8 { PLAIN_A = 7 };

// The counterpart with an overload: argument-dependent lookup finds the function below because it
// shares the enum's namespace, and it takes precedence over the numeric form.
enum Named_Enum : u8 { NAMED_NONE, NAMED_TREE };
void format_value(Format_Buffer& out, Named_Enum value) { out.append(value == NAMED_TREE ? "NAMED_TREE" : "NAMED_NONE"); }

struct Point {
    s32 x;
    s32 y;
};
// Formats through a nested `sprint` and appends the finished text, so the outer call's
// placeholders and arguments are unaffected.
void format_value(Format_Buffer& out, const Point& p) {
    out.append(sprint("(%, %)", p.x, p.y));
}

TEST(Format, PrintsEachArgumentKind) {
    struct Case {
        std::string expected;
        std::string actual;
    };
    const std::vector<int> list{1, 2, 3};
    const std::array<double, 2> floats{0.1, 2.5};
    // The texts are built while the table is initialised, because the argument types differ per
    // row; the loop only compares. 0.1f must print as "0.1", which fails if the float is widened
    // to double first. Pointers are grouped in fours from the right, so 0x10000 gives "1_0000",
    // and a null `const char*` prints differently from a null `const void*`.
    const Case cases[] = {
        {"port 3791.", sprint("port %.", 3791)},
        {"-12 18446744073709551615", sprint("% %", -12, std::numeric_limits<u64>::max())},
        {"u8 200 s8 -3", sprint("u8 % s8 %", u8(200), s8(-3))},
        {"0.1 21600 1e+20", sprint("% % %", 0.1, 21600.0, 1e20)},
        {"0.1", sprint("%", 0.1f)},
        {"nan inf -inf", sprint("% % %", std::nan(""), HUGE_VAL, -HUGE_VAL)},
        {"true false", sprint("% %", true, false)},
        {"x=abc y=def", sprint("x=% y=%", "abc", std::string("def"))},
        {"c", sprint("%", 'c')},
        {"7", sprint("%", PLAIN_A)},
        {"[1, 2, 3] [0.1, 2.5]", sprint("% %", list, floats)},
        {"null", sprint("%", static_cast<const void*>(nullptr))},
        {"1f_2e3d_4c5b", sprint("%", reinterpret_cast<const void*>(std::uintptr_t{0x1f2e3d4c5b}))},
        {"abcd", sprint("%", reinterpret_cast<const void*>(std::uintptr_t{0xabcd}))},
        {"1_0000", sprint("%", reinterpret_cast<const void*>(std::uintptr_t{0x10000}))},
        {"7", sprint("%", reinterpret_cast<const void*>(std::uintptr_t{7}))},
        {"(null)", sprint("%", static_cast<const char*>(nullptr))},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, c.actual);
}

// The log's formatting escapes the control bytes and the bytes outside well-formed UTF-8 of string and
// character arguments, and only those: the format's own text, numbers, UTF-8 and `sprint` (which builds SQL and file texts) stay byte for byte.
TEST(Format, LogFormattingEscapesControlBytesOfTextArguments) {
    struct Case {
        std::string argument;
        std::string escaped;
    };
    // The zero-byte row passes its length, since a plain literal would end at the zero. "a\xFF" is
    // split from "b" because the hex escape would otherwise take the b as another digit. In the
    // last row "(" cannot continue the sequence E2 opens, so only E2 is escaped.
    const Case cases[] = {
        {"plain", "plain"},
        {"a\nb", "a\\nb"},
        {"line\r\n[Error] forged", "line\\r\\n[Error] forged"},
        {"\x1b[2J", "\\x1b[2J"},
        {"del\x7f", "del\\x7f"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0end", 7), "nul\\0end"},
        {"\x01\x1f", "\\x01\\x1f"},
        {"n\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "n\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        // Bytes that are not well-formed UTF-8 are shown like control bytes; what is well-formed around them stays.
        {"a\xFF" "b", "a\\xffb"},
        {"\x80", "\\x80"},
        {"cut \xE2\x82", "cut \\xe2\\x82"},
        {"\xC3\xA9\xC3", "\xC3\xA9\\xc3"},
        {"overlong \xC0\xAF", "overlong \\xc0\\xaf"},
        {"surrogate \xED\xA0\x80", "surrogate \\xed\\xa0\\x80"},
        {"beyond \xF4\x90\x80\x80", "beyond \\xf4\\x90\\x80\\x80"},
        {"\xE2\x82\xAC\xE2(", "\xE2\x82\xAC\\xe2("},
    };
    Arena& arena = context().temporary_storage;
    for (const Case& c : cases) {
        EXPECT_EQ("<" + c.escaped + ">", format_in_escaped(arena, "<%>", c.argument)) << c.escaped;
        EXPECT_EQ("<" + c.escaped + ">", format_in_escaped(arena, "<%>", std::string_view(c.argument))) << c.escaped;
        EXPECT_EQ("<" + c.argument + ">", sprint("<%>", c.argument)) << c.escaped;
    }
    EXPECT_EQ("x\\ny", format_in_escaped(arena, "x%y", '\n'));
    EXPECT_EQ("x\\x1by", format_in_escaped(arena, "x%y", "\x1b"));
    // A newline written in the format itself is the caller's own and stays.
    EXPECT_EQ("first\nsecond 12", format_in_escaped(arena, "first\nsecond %", 12));
    // Escaping reaches strings nested in a container, while the brackets and separators around
    // them are left as they are.
    EXPECT_EQ("[a\\nb, c]", format_in_escaped(arena, "%", std::vector<std::string>{"a\nb", "c"}));
}

// Long plain runs are passed over several bytes at a time: a byte to escape is found wherever it sits in
// such a run, and the bytes at the edges of the plain range (space, tilde) are kept.
TEST(Format, LogFormattingFindsEveryByteToEscapeInLongTexts) {
    struct Case {
        std::string inserted;
        std::string shown;
    };
    const Case cases[] = {
        {"\n", "\\n"},         {std::string(1, '\0'), "\\0"}, {"\x1f", "\\x1f"},
        {"\x7f", "\\x7f"},      {"\xFF", "\\xff"},            {"\x80", "\\x80"},
        {" ", " "},              {"~", "~"},                    {"\xC3\xA9", "\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    const std::string plain = "SELECT id FROM entities WHERE x = 1";
    Arena& arena = context().temporary_storage;
    for (const Case& c : cases) {
        // The text has 35 characters, so `at` runs from 0 to 35 and covers insertion before the
        // first and after the last one. Multi-byte characters thereby also land at each of these
        // offsets.
        for (std::size_t at = 0; at <= plain.size(); ++at) {
            const std::string argument = plain.substr(0, at) + c.inserted + plain.substr(at);
            const std::string expected = plain.substr(0, at) + c.shown + plain.substr(at);
            ASSERT_EQ(expected, format_in_escaped(arena, "%", argument)) << c.shown << " at " << at;
        }
    }
}

TEST(Format, OverloadsFoundNextToTheTypeDecideItsPrintedForm) {
    const std::vector<Point> points{{1, -2}, {3, 4}};
    EXPECT_EQ("NAMED_TREE", sprint("%", NAMED_TREE));
    EXPECT_EQ("at (1, -2)", sprint("at %", Point{1, -2}));
    EXPECT_EQ("[(1, -2), (3, 4)]", sprint("%", points));
    int value = 0;
    std::string pointer = sprint("%", &value);
    // `std::stoull` stops at the first character that is not a digit, so "1f_2e3d" would read as
    // 0x1f unless the separators go first.
    std::erase(pointer, '_');
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&value), std::stoull(pointer, nullptr, 16));
    // A writable char array must print as text, neither as an address nor as a list of characters.
    char text[] = "mutable";
    EXPECT_EQ("mutable", sprint("%", text));
    // The magnitude of this value does not fit in an `s64`, so printing it by negating first would
    // overflow.
    EXPECT_EQ("-9223372036854775808", sprint("%", std::numeric_limits<s64>::min()));
}

// A placeholder without an argument stays as a literal `%`, and arguments without a placeholder
// are ignored.
TEST(Format, PlaceholdersAndArgumentsNeedNotMatch) {
    EXPECT_EQ("a % b", sprint("a % b"));
    EXPECT_EQ("1 and %", sprint("% and %", 1));
    EXPECT_EQ("only 1", sprint("only %", 1, 2, 3));
    EXPECT_EQ("", sprint(""));
}

TEST(Format, LongTextsGrowTheBuffer) {
    std::string big(100000, 'x');
    EXPECT_EQ(big + "!", sprint("%!", big));
}

}  // namespace
