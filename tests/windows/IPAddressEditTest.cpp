/*
 * Drives the four-part address field by typed keys, by direct calls and by the context menu of a
 * single part, and reads the result back through AddressText. That helper joins the four numbers
 * and can also hand out how many parts are filled, because the address alone cannot tell a blank
 * part from a typed zero. The key and menu tests show a real window for each row, since both
 * depend on focus and popups.
 */
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "EventLoopWait.h"
#include "IPAddressEdit.h"
#include "WindowTestKit.h"

namespace {

// filled may be null when the caller needs only the text.
QString AddressText(const CIPAddressEdit& edit, int* filled = nullptr) {
    uint8_t part[4] = {};
    const int count = edit.GetAddress(part[0], part[1], part[2], part[3]);
    if (filled)
        *filled = count;
    return QStringLiteral("%1.%2.%3.%4").arg(part[0]).arg(part[1]).arg(part[2]).arg(part[3]);
}

TEST(IPAddressEdit, TypedKeysMakeTheAddressWithBlankPartsAsZero) {
    struct Case {
        const char* keys;
        const char* address;
        int filled;
    };
    // "192168001002" splits after each third digit, so no dots are needed. "300" is limited to
    // 255. In "1.2\b\b3" the first backspace deletes the 2, the second returns behind the 1, and
    // the 3 then makes 13.
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", 4},
        {"10.1", "10.1.0.0", 2},
        // A full part moves on by itself.
        {"192168001002", "192.168.1.2", 4},
        {"300", "255.0.0.0", 1},
        // A dot in an empty part stays there; letters are not taken.
        {"1..2", "1.2.0.0", 2},
        {"a1b.c2", "1.2.0.0", 2},
        // Backspace in an empty part goes back to the end of the one before.
        {"1.2\b\b3", "13.0.0.0", 1},
        {"", "0.0.0.0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("keys \"") + c.keys + "\"");
        QWidget window;
        auto* edit = new CIPAddressEdit(&window);
        edit->setGeometry(0, 0, 200, 24);
        window.show();
        edit->setFocus(Qt::OtherFocusReason);
        // The keys are given to the window and not to one part, as the focus moves from part to
        // part while typing.
        qbxtest::TypeKeys(&window, QString::fromLatin1(c.keys));
        int filled = -1;
        EXPECT_EQ(AddressText(*edit, &filled).toStdString(), c.address);
        EXPECT_EQ(filled, c.filled);
        EXPECT_EQ(edit->IsBlank(), c.filled == 0);
    }
}

TEST(IPAddressEdit, SetAddressFillsEveryPartAndClearBlanksThem) {
    CIPAddressEdit edit;
    edit.SetAddress(128, 0, 0, 1);
    EXPECT_EQ(edit.Part(1)->text(), QStringLiteral("0"));
    int filled = 0;
    EXPECT_EQ(AddressText(edit, &filled), QStringLiteral("128.0.0.1"));
    EXPECT_EQ(filled, 4);
    // The third part held 0, so clearing it leaves the address text unchanged and only the count
    // drops to 3.
    edit.Part(2)->clear();
    EXPECT_EQ(AddressText(edit, &filled), QStringLiteral("128.0.0.1"));
    EXPECT_EQ(filled, 3);
    edit.ClearAddress();
    EXPECT_TRUE(edit.IsBlank());
}

TEST(IPAddressEdit, PasteFromAPartsMenuFillsAllPartsOnlyWithAnAddress) {
    struct Case {
        const char* clipboard;
        const char* address;
    };
    // Blanks and a line break around a full address are accepted. "10.1.2" and "7" are no full
    // address and must leave all four parts alone, even though "7" would fit into the clicked one.
    const Case cases[] = {
        {" 10.1.2.3\n", "10.1.2.3"},
        {"10.1.2", "128.0.0.1"},
        {"7", "128.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clipboard);
        QApplication::clipboard()->setText(QString::fromLatin1(c.clipboard));
        QWidget window;
        auto* edit = new CIPAddressEdit(&window);
        edit->setGeometry(0, 0, 200, 24);
        edit->SetAddress(128, 0, 0, 1);
        window.show();
        QLineEdit* part = edit->Part(2);
        QTest::mouseClick(part, Qt::LeftButton);
        // The person in front of the menu picks its Paste entry.
        bool pasted = false;
        // The menu runs its own event loop inside sendEvent below, so the answer has to come from
        // a timer started beforehand.
        QTimer poll;
        poll.setInterval(5);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu)
                return;
            poll.stop();
            for (QAction* action : menu->actions()) {
                // The menu text carries the shortcut behind a tab; only the part before it is
                // compared.
                if (action->text().section(u'\t', 0, 0) == QStringLiteral("&Paste") &&
                    action->isEnabled()) {
                    menu->setActiveAction(action);
                    QTest::keyClick(menu, Qt::Key_Return);
                    pasted = true;
                    return;
                }
            }
            // Without a usable Paste entry the menu is closed, so that sendEvent returns and the
            // check on pasted fails instead of the test hanging.
            menu->close();
        });
        poll.start();
        const QPoint at = part->rect().center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, part->mapToGlobal(at));
        QApplication::sendEvent(part, &event);
        poll.stop();
        EXPECT_TRUE(pasted);
        EXPECT_EQ(AddressText(*edit).toStdString(), c.address);
    }
}

} // namespace
