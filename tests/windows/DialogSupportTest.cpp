#include <QFontMetrics>
#include <climits>
#include <gtest/gtest.h>
#include <string>

#include "DialogSupport.h"
#include "platform/MessageBox.h"

namespace {

TEST(IntegerField, ReadsLikeTheDecimalScanOfItsFirst63Characters) {
    struct Case {
        std::string text;
        bool ok;
        int32_t value;
    };
    const Case cases[] = {
        {"6000", true, 6000},
        {" 12x", true, 12},
        {"\t-5", true, -5},
        {"+7", true, 7},
        {"0x10", true, 0},
        {"12 34", true, 12},
        {"", false, 0},
        {"abc", false, 0},
        {"-", false, 0},
        {"+ 5", false, 0},
        {"x12", false, 0},
        // Only the first 63 characters count.
        {std::string(62, ' ') + "17", true, 1},
        {std::string(63, ' ') + "5", false, 0},
        // Too big for 32 bits: saturates, never wraps round into range.
        {"4294973296", true, INT32_MAX},
        {"-99999999999", true, INT32_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        int32_t value = -12345;
        EXPECT_EQ(ScanInteger(c.text, value), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST(IntegerField, ExchangeChecksTheRangeWithTheToolkitTexts) {
    struct Case {
        std::string text;
        bool ok;
        std::string failText;
        unsigned failType;
    };
    const std::string range = "Please enter an integer between 1 and 9999.";
    const Case cases[] = {
        {"1", true, "", 0},
        {"9999", true, "", 0},
        {"abc", false, "Please enter an integer.", MB_OK},
        {"0", false, range, MB_OK | MB_ICONWARNING},
        {"10000", false, range, MB_OK | MB_ICONWARNING},
        {"-1", false, range, MB_OK | MB_ICONWARNING},
        {"4294973296", false, range, MB_OK | MB_ICONWARNING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        const CIntegerExchange result = ExchangeInteger(c.text, 1, 9999);
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.failText, c.failText);
        if (!c.ok) {
            EXPECT_EQ(result.failType, c.failType);
        }
    }
}

TEST(DialogUnits, ComeFromTheFontsAverageLetterWidthAndHeight) {
    const QFont font = DialogFont();
    EXPECT_EQ(font.pointSize(), 8);
    const QFontMetrics metrics(font);
    const CDialogUnits du(font);
    const double average = metrics.horizontalAdvance(QStringLiteral(
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
                           52.0;
    EXPECT_LE(std::abs(du.m_baseX - average), 0.5);
    EXPECT_EQ(du.m_baseY, metrics.height());
}

TEST(DialogUnits, ControlsThatTouchInUnitsTouchInPixels) {
    // An odd base makes every quarter unit a fraction of a pixel.
    for (const CDialogUnits du : {CDialogUnits(7, 13), CDialogUnits(6, 15), CDialogUnits(9, 17)}) {
        for (int x = 0; x < 40; ++x) {
            const QRect left = du.Rect(x, x, 13, 11);
            const QRect right = du.Rect(x + 13, x + 11, 7, 5);
            EXPECT_EQ(left.right() + 1, right.left());
            EXPECT_EQ(left.bottom() + 1, right.top());
        }
    }
}

} // namespace
