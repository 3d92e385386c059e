// The client window on a 1920x1080 screen at a scale factor of 2, a program
// of its own because both are fixed before the application object exists.
#include <QApplication>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "DialogSupport.h"
#include "QBXShareClientDlg.h"

namespace {

TEST(ClientWindowOnAScaledScreen, FitsBelowATitleBarWithEveryButtonInside) {
    ASSERT_EQ(qApp->devicePixelRatio(), 2.0) << "QT_SCALE_FACTOR=2 expected";
    const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_EQ(room.height() * 2, 1080) << "the 1920x1080 offscreen screen expected";
    CQBXShareClientDlg dlg;
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    const int titleBar = dlg.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &dlg);
    // The template alone would not fit: the window had to give way.
    EXPECT_GT(CDialogUnits(dlg.font()).Size(274, 378).height() + titleBar, room.height());
    EXPECT_LE(dlg.height() + titleBar, room.height());
    EXPECT_LE(dlg.width(), room.width());
    EXPECT_TRUE(room.contains(dlg.frameGeometry().topLeft()));
    for (const char* id : {"1002", "1003", "1006", "1007", "1"}) {
        const auto* button = dlg.findChild<QPushButton*>(QString::fromLatin1(id));
        ASSERT_NE(button, nullptr) << id;
        EXPECT_TRUE(dlg.rect().contains(button->geometry())) << id;
    }
    const QWidget* list = dlg.findChild<QWidget*>(QStringLiteral("1004"));
    EXPECT_GT(list->height(), 4 * dlg.fontMetrics().height());
}

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    qputenv("QT_NO_GLIB", "1");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
