// The rule a new account's user name must meet, and the form in which a log line shows any name.

#include "game/player/user_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Length counts bytes, not characters: 17 letters plus a three-byte euro sign make 20 and pass, 18
// plus the same sign make 21 and fail. Blanks pass only beside something visible, so " a " is
// usable and " " is not.
TEST(UserName, OnlyReadableNamesOfOneToTwentyBytesAreUsable) {
    const std::string euro = "\xe2\x82\xac";  // three bytes
    struct Case {
        const char* what;
        // Held as std::string so that the NUL row keeps all three bytes; a plain C string would
        // end at "a", which is a usable name.
        std::string name;
        bool usable;
    };
    // Literals split as in "\xc2\x9f" "ab" end the hex escape there, since a and b are hex digits
    // and would otherwise be read into it.
    const Case cases[] = {
        {"empty", "", false},
        {"one space", " ", false},
        {"spaces only", "    ", false},
        {"no-break and ideographic spaces only", "\xc2\xa0\xe3\x80\x80", false},
        {"zero-width space only", "\xe2\x80\x8b", false},
        {"tab", "\t", false},
        {"a line break and a forged log level", "a\n[Error] x", false},
        {"carriage return", "ab\rcd", false},
        {"terminal escape", "\x01\x1b[2J", false},
        {"DEL", "ab\x7f", false},
        {"C1 control U+0080", "ab\xc2\x80", false},
        {"C1 control U+009F", "\xc2\x9f" "ab", false},
        {"C1 control U+0085 (next line)", "a\xc2\x85" "b", false},
        {"line separator U+2028", "a\xe2\x80\xa8" "b", false},
        {"right-to-left override U+202E", "a\xe2\x80\xae" "b", false},
        {"NUL inside", std::string("a\0b", 3), false},
        {"invalid UTF-8 byte", "ab\xff", false},
        {"cut-off sequence", "ab\xe2\x82", false},
        {"overlong slash", "a\xc0\xaf", false},
        {"UTF-16 surrogate", "a\xed\xa0\x80", false},
        {"21 bytes", std::string(21, 'a'), false},
        {"20 bytes", std::string(20, 'a'), true},
        {"one byte", "x", true},
        {"a euro sign whose last byte is the 21st", std::string(18, 'a') + euro, false},
        {"a euro sign ending on the 20th byte", std::string(17, 'a') + euro, true},
        {"six euro signs and two letters, 20 bytes", euro + euro + euro + euro + euro + euro + "ab", true},
        {"inner blank", "a b", true},
        {"leading and trailing blanks around a letter", " a ", true},
        {"letters of other scripts", "Zo\xc3\xab \xd0\x96\xe6\x9d\xb1", true},
        {"a four-byte emoji", "\xf0\x9f\x90\xb8", true},
        {"U+00A0 beside a letter", "a\xc2\xa0" "b", true},
        {"U+00A1, the first printable after C1", "\xc2\xa1", true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.usable, user_name_usable(c.name)) << c.what;
}

TEST(UserName, ALogLineShowsAnyNameOnOneLineAndCutsLongOnes) {
    EXPECT_EQ("ada b", user_name_for_log("ada b"));
    // The line feed becomes the four characters \x0a, so the forged level stays inside the entry
    // instead of opening a new line.
    EXPECT_EQ("a\\x0a[Error] x", user_name_for_log("a\n[Error] x"));
    EXPECT_EQ("\\x01\\x1b[2J", user_name_for_log("\x01\x1b[2J"));
    // A backslash is escaped too, so that no name can spell out another's escapes.
    EXPECT_EQ("a\\x5cx0a", user_name_for_log("a\\x0a"));
    // Escaping goes byte by byte even for a character the name rule accepts.
    EXPECT_EQ("\\xe2\\x82\\xac", user_name_for_log("\xe2\x82\xac"));
    // A long name keeps its first 32 bytes, and the count appended is its full length, not the
    // 4064 bytes left out.
    std::string cut(32, 'z');
    cut += "... (4096 bytes)";
    EXPECT_EQ(cut, user_name_for_log(std::string(4096, 'z')));
}

}  // namespace
