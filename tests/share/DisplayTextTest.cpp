// Names from the network as they are shown: one line, no byte that a
// terminal or a log would act on, and each escape telling its bytes apart.
#include <gtest/gtest.h>

#include "DisplayText.h"

namespace {

TEST(DisplayText, ControlBytesAndBrokenUtf8AreEscaped) {
    struct Case {
        const char* label;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain", "/srv/report.txt", "/srv/report.txt"},
        {"empty", "", ""},
        {"terminal title and clear", "\x1b]0;PWNED\a\x1b[2J", "\\x1b]0;PWNED\\x07\\x1b[2J"},
        {"line breaks and tab", "a\r\nb\tc", "a\\r\\nb\\tc"},
        {"DEL and the other controls", std::string("\x7f\x01\x1f\0", 4), "\\x7f\\x01\\x1f\\x00"},
        {"backslash, so an escape is never ambiguous", "C:\\new\\x1b", "C:\\\\new\\\\x1b"},
        {"valid UTF-8 of every length", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"C1 control (8-bit CSI)",
         "\xc2\x9b"
         "2J",
         "\\xc2\\x9b"
         "2J"},
        {"stray and cut sequences", "\xff \x80 \xe2\x82", "\\xff \\x80 \\xe2\\x82"},
        {"overlong and surrogate forms", "\xc0\xaf \xed\xa0\x80", "\\xc0\\xaf \\xed\\xa0\\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(EscapeControlBytes(c.text), c.shown);
    }
}

} // namespace
