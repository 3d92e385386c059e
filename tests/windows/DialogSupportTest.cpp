/*
 * Checks the dialog helpers: integer text scanned and checked against a range, dialog units turned
 * into pixels, Alt letters, list selection by keyboard, and message boxes. The scanning and unit
 * tests call the helpers directly, while the others build small windows and send them real key and
 * mouse events. Each round of those loops makes its own dialog, so no focus, caret or selection
 * carries over from the round before. Key presses go through PressOnFocus, which needs an active
 * window, so the tests show and activate the dialog and wait for it first.
 */
#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <climits>
#include <gtest/gtest.h>
#include <string>

#include "DialogSupport.h"
#include "EventLoopWait.h"
#include "MessageBox.h"
#include "WindowTestKit.h"

namespace {

TEST(IntegerField, ReadsLikeTheDecimalScanOfItsFirst63Characters) {
    struct Case {
        std::string text;
        bool ok;
        int32_t value;
    };
    // The scan skips leading blanks and stops at the first character that cannot continue a
    // decimal number, so "0x10" gives 0 and "12 34" gives 12. After 62 blanks the 1 is character
    // 63 and the 7 is character 64, which leaves 1. After 63 blanks the 5 is cut off and no number
    // remains.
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
        // No row expects -12345, so a scan that reports success without storing a number fails the
        // value check.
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
    // Both ends of the range are valid. Text without a number gets a plain box, and a number out
    // of range gets the warning icon. 4294973296 is 2^32 + 6000: wrapped to 32 bits it would read
    // as 6000 and pass, but saturated it stays above 9999.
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
        // The box type has a meaning only for a refusal. The text is compared for accepted input
        // too, where it must be empty.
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
    // Half a pixel of tolerance admits the nearest whole number but not plain truncation: an
    // average of 6.7 accepts 7 and rejects 6.
    EXPECT_LE(std::abs(du.m_baseX - average), 0.5);
    EXPECT_EQ(du.m_baseY, metrics.height());
}

TEST(DialogUnits, ControlsThatTouchInUnitsTouchInPixels) {
    // An odd base makes every quarter unit a fraction of a pixel.
    for (const CDialogUnits du : {CDialogUnits(7, 13), CDialogUnits(6, 15), CDialogUnits(9, 17)}) {
        for (int x = 0; x < 40; ++x) {
            // Both rectangles must derive the shared edge from the same unit coordinate. Rounding
            // position and width separately can miss it: with base 7 and x = 2, the left edge 3.5
            // becomes 4 and the width 22.75 becomes 23, which ends at 27, while the neighbour at
            // unit 15 starts at 26.25, so 26.
            const QRect left = du.Rect(x, x, 13, 11);
            const QRect right = du.Rect(x + 13, x + 11, 7, 5);
            // QRect::right() and bottom() name the last pixel inside the rectangle, so the
            // neighbour starts one further on.
            EXPECT_EQ(left.right() + 1, right.left());
            EXPECT_EQ(left.bottom() + 1, right.top());
        }
    }
}

} // namespace

namespace {

// The keys go where the focus is, as they do for a person.
void PressOnFocus(QWidget* window, Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
    // With no focused widget the key goes to the window itself, so the press still reaches the
    // dialog.
    QWidget* focused = QApplication::focusWidget();
    QTest::keyClick(focused ? focused : window, key, modifiers);
}

TEST(Mnemonics, EveryMarkedLetterOfAButtonClicksItWhileItIsEnabled) {
    struct Case {
        const char* caption;
        Qt::Key letter;
        bool enabled;
        int clicks;
    };
    const Case cases[] = {
        // The first marked letter is the toolkit's own mnemonic; the second
        // is ours.
        {"&Do&wnload", Qt::Key_D, true, 1},
        {"&Do&wnload", Qt::Key_W, true, 1},
        {"&Do&wnload", Qt::Key_W, false, 0},
        {"&Do&wnload", Qt::Key_O, true, 0},
        // "&&" is a drawn ampersand, not a mark.
        {"&Save && &quit", Qt::Key_Q, true, 1},
        {"&Save && &quit", Qt::Key_Ampersand, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.caption << " Alt+" << QKeySequence(c.letter).toString().toStdString()
                     << (c.enabled ? "" : " disabled"));
        QDialog dialog;
        const CDialogUnits du(dialog.font());
        auto* edit = new QLineEdit(&dialog);
        PlaceControl(edit, du, "edit", {0, 0, 50, 14});
        QPushButton* button = AddPushButton(&dialog, du, "button", c.caption, {0, 20, 50, 14});
        button->setEnabled(c.enabled);
        int clicks = 0;
        QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
        dialog.show();
        dialog.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog, qbxtest::kWaitMs));
        // The focus starts in the edit field, so the Alt letter has to reach the button from
        // another control.
        QTest::mouseClick(edit, Qt::LeftButton);
        PressOnFocus(&dialog, c.letter, Qt::AltModifier);
        // The toolkit's own mnemonic clicks after a short animation.
        qbxtest::SpinUntil([&] { return clicks > 0; }, c.clicks ? qbxtest::kWaitMs : 300);
        // Rows that expect no click have waited 300 ms for a stray one; the others stop waiting at
        // the first click.
        EXPECT_EQ(clicks, c.clicks);
    }
}

TEST(Mnemonics, ALabelsLetterSelectsItsFieldsTextAlsoWhenTheFieldHasTheFocus) {
    // In the second round the focus does not move, so selecting the text when focus arrives would
    // not be enough.
    for (const bool focusedBefore : {false, true}) {
        SCOPED_TRACE(focusedBefore ? "field focused by a click" : "focus elsewhere");
        QDialog dialog;
        const CDialogUnits du(dialog.font());
        QLabel* label = AddStatic(&dialog, du, "&Port:", {0, 0, 20, 8});
        auto* field = new QLineEdit(QStringLiteral("6000"), &dialog);
        PlaceControl(field, du, "field", {20, 0, 40, 14});
        // The buddy ties the marked P of the label to the field; a label takes no input of its
        // own.
        label->setBuddy(field);
        auto* other = new QLineEdit(&dialog);
        PlaceControl(other, du, "other", {0, 20, 40, 14});
        dialog.show();
        dialog.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog, qbxtest::kWaitMs));
        // A click at the end leaves the caret behind 6000, unselected.
        QTest::mouseClick(focusedBefore ? field : other, Qt::LeftButton, {},
                          QPoint((focusedBefore ? field : other)->width() - 2, 5));
        PressOnFocus(&dialog, Qt::Key_P, Qt::AltModifier);
        ASSERT_TRUE(field->hasFocus());
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("4321"));
        // Typing replaces a selection. If the letter had moved the focus without selecting, the
        // caret behind the old text would give 60004321.
        EXPECT_EQ(field->text().toStdString(), "4321");
    }
}

TEST(SelectWithTheCaret, ListKeysLeaveTheCaretsItemSelected) {
    struct Case {
        int items;
        Qt::Key key;
        int selected;
    };
    const Case cases[] = {
        // On the only item the caret cannot move, and the key selects it.
        {1, Qt::Key_Down, 0},
        {1, Qt::Key_Up, 0},
        {1, Qt::Key_Home, 0},
        {1, Qt::Key_End, 0},
        {1, Qt::Key_PageDown, 0},
        // Otherwise the selection moves with the caret.
        {3, Qt::Key_Down, 1},
        {3, Qt::Key_End, 2},
        {3, Qt::Key_Home, 0},
        // Other keys select nothing.
        {3, Qt::Key_A, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.items << " items, " << QKeySequence(c.key).toString().toStdString());
        QDialog dialog;
        auto* field = new QLineEdit(&dialog);
        auto* list = new QListWidget(&dialog);
        list->setGeometry(0, 30, 100, 100);
        list->setSelectionMode(QAbstractItemView::SingleSelection);
        // Set up while the list is still empty, so it has to work for items that are added later.
        SelectWithTheCaret(list);
        for (int i = 0; i < c.items; ++i)
            list->addItem(QStringLiteral("file %1").arg(i));
        dialog.show();
        dialog.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog, qbxtest::kWaitMs));
        field->setFocus(Qt::OtherFocusReason);
        // Tab gives the list the caret on its first item, selecting none.
        PressOnFocus(&dialog, Qt::Key_Tab);
        ASSERT_TRUE(list->hasFocus());
        // The starting state matters: the caret is on row 0 with nothing selected, so a selection
        // seen after the key comes from that key.
        ASSERT_TRUE(list->selectedItems().isEmpty());
        PressOnFocus(&dialog, c.key);
        const QList<QListWidgetItem*> selected = list->selectedItems();
        // -1 stands for no selection. Key_A also matches no item through the list's type-ahead
        // search, because the names all start with "file".
        EXPECT_EQ(selected.isEmpty() ? -1 : list->row(selected.front()), c.selected);
    }
}

TEST(MessageBoxes, TheTextStaysTheBoxsTextAndWhatWeAddGoesBelowIt) {
    const std::string text = "An error occured when creating the file.";
    for (const std::string informative :
         {std::string(), std::string("a.bin.part cannot be created in /srv: Permission denied.")}) {
        SCOPED_TRACE(informative);
        // The values are copied out while the box is open, because the checks run after the call
        // has returned and the box has closed.
        QString shown, below;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        // Arranged before ShowMessageBox, which does not return until the box is answered. The
        // click on OK is what ends it and yields IDOK.
        qbxtest::AnswerNextModal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr);
            shown = box->text();
            below = box->informativeText();
            icon = box->icon();
            QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        });
        EXPECT_EQ(
            ShowMessageBox(nullptr, "QBXShareClient", text, MB_OK | MB_ICONERROR, informative),
            IDOK);
        EXPECT_EQ(shown.toStdString(), text);
        EXPECT_EQ(below.toStdString(), informative);
        EXPECT_EQ(icon, QMessageBox::Critical);
    }
}

} // namespace
