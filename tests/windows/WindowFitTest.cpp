// Both windows on a 1920x1080 screen at a scale factor of 2, a program of
// its own because both are fixed before the application object exists.
#include <QApplication>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

#include "DialogSupport.h"
#include "QBXShareClientDlg.h"
#include "QBXShareServerDlg.h"

namespace {

// A bound only a failing wait reaches: the machine may be busy.
constexpr int kWaitMs = 60000;

// Each window comes from a function, so the loop builds the second one only after the first is
// destroyed.
struct SWindowCase {
    const char* label;
    std::function<std::unique_ptr<QDialog>()> make;
    QSize templateUnits;
    std::vector<const char*> buttons;
    const char* list;
};

TEST(WindowsOnAScaledScreen, FitBelowATitleBarWithEveryButtonInside) {
    ASSERT_EQ(qApp->devicePixelRatio(), 2.0) << "QT_SCALE_FACTOR=2 expected";
    const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
    // Sizes here are in device independent pixels: 1080 pixels at a factor of 2 leave a height of
    // 540, and 540 * 2 is 1080 again. A smaller room would fail here rather than in the bounds
    // below.
    ASSERT_EQ(room.height() * 2, 1080) << "the 1920x1080 offscreen screen expected";
    const SWindowCase cases[] = {
        {"client",
         [] { return std::make_unique<CQBXShareClientDlg>(); },
         QSize(274, 378),
         {"1002", "1003", "1006", "1007", "1"},
         "1004"},
        {"server",
         [] { return std::make_unique<CQBXShareServerDlg>(); },
         QSize(391, 338),
         {"1001", "1007", "1004", "1005", "1"},
         "1009"},
    };
    for (const SWindowCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::unique_ptr<QDialog> dlg = c.make();
        dlg->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get(), kWaitMs));
        const int titleBar =
            dlg->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, dlg.get());
        // The template alone would not fit: the window had to give way.
        EXPECT_GT(CDialogUnits(dlg->font())
                          .Size(c.templateUnits.width(), c.templateUnits.height())
                          .height() +
                      titleBar,
                  room.height());
        // height() leaves out the frame, so the title bar is added by hand: with a bar of 30, the
        // dialog may be at most 510 high in a room of 540.
        EXPECT_LE(dlg->height() + titleBar, room.height());
        EXPECT_LE(dlg->width(), room.width());
        EXPECT_TRUE(room.contains(dlg->frameGeometry().topLeft()));
        for (const char* id : c.buttons) {
            const auto* button = dlg->findChild<QPushButton*>(QString::fromLatin1(id));
            ASSERT_NE(button, nullptr) << id;
            // geometry() is relative to the button's parent, so this comparison fits buttons
            // placed directly on the dialog.
            EXPECT_TRUE(dlg->rect().contains(button->geometry())) << id;
        }
        const QWidget* list = dlg->findChild<QWidget*>(QString::fromLatin1(c.list));
        EXPECT_GT(list->height(), 4 * dlg->fontMetrics().height());
    }
}

} // namespace

int main(int argc, char** argv) {
    // Declared before the application object, so the directory is removed only after that object
    // is gone.
    QTemporaryDir config;
    // Settings then go to the temporary directory and not to those of whoever runs the test.
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    // Qt reads this when it creates its event dispatcher, so it has to be set before QApplication
    // is constructed.
    qputenv("QT_NO_GLIB", "1");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
