// The server window's "Share to browsers": its remembered menu entry, the
// box below the template with the address, its Copy button, the QR code read
// by zbarimg from a picture of the window, a new address, and the box gone
// again after Stop.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QGroupBox>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>

#include "BrowserShareBox.h"
#include "EventLoopWait.h"
#include "LeakCheckedTest.h"
#include "RawPeer.h"
#include "WindowTestKit.h"

using namespace qbxtest;

namespace {

const QString kEntry = QStringLiteral("Share to browsers on port %1");

std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    if (pipe)
        pclose(pipe);
    return out;
}

// The status of GET `path` on 127.0.0.1:`port`, served by this thread's loop.
int StatusOf(int port, const std::string& path) {
    RawPeer peer;
    if (!peer.Open(port) ||
        !peer.Send("GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"))
        return 0;
    SpinUntil([&peer] { return !peer.Pump(); });
    const std::string& reply = peer.Received();
    return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(reply.substr(9, 3)) : 0;
}

std::string PathOf(const QString& address) {
    const std::string url = address.toStdString();
    return url.substr(url.find("/t/"));
}

class BrowserShareWindow : public LeakCheckedTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_root.isValid());
        QSettings(QStringLiteral("QBXShare"), QStringLiteral("QBXShareServer")).clear();
        m_file = m_root.filePath(QStringLiteral("holiday.jpg")).toStdString();
        std::ofstream(m_file) << "pixels";
    }
    void TearDown() override {
        QSettings(QStringLiteral("QBXShare"), QStringLiteral("QBXShareServer")).clear();
    }

    std::unique_ptr<CTestServerDlg> Open() {
        auto dlg = std::make_unique<CTestServerDlg>();
        dlg->show();
        dlg->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
        dlg->m_nextPick = {m_file};
        Click(dlg.get(), "1004");
        return dlg;
    }

    QTemporaryDir m_root;
    std::string m_file;
};

TEST_F(BrowserShareWindow, TheBoxShowsTheAddressAndItsCodeWhileServing) {
    auto dlg = Open();
    auto* box = dlg->findChild<QGroupBox*>(QStringLiteral("browserShare"));
    ASSERT_NE(box, nullptr);
    const int heightBefore = dlg->height();
    bool checked = true;
    ASSERT_TRUE(PickFromContextMenu(dlg.get(), kEntry.arg(6002), &checked));
    EXPECT_FALSE(checked) << "off by default";
    ASSERT_TRUE(dlg->IsSharingToBrowsers());

    const int port = StartOnFreePort(*dlg);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(dlg->BrowserShare().IsStarted()) << dlg->LogText().toStdString();
    EXPECT_EQ(dlg->BrowserShare().Port(), port + 2);
    EXPECT_TRUE(box->isVisible());
    EXPECT_GT(dlg->height(), heightBefore) << "the box has a strip of its own";
    EXPECT_TRUE(
        dlg->LogText().contains(QStringLiteral("Browsers are served at port %1.").arg(port + 2)));

    const QString address = dlg->BrowserShare().ShownAddress();
    EXPECT_TRUE(address.startsWith(QStringLiteral("http://"))) << address.toStdString();
    EXPECT_EQ(StatusOf(port + 2, PathOf(address)), 200);

    // The box's controls come after the template's, Exit last of those, and
    // before the strip below it.
    QStringList order;
    QWidget* w = dlg.get();
    do {
        w = w->nextInFocusChain();
        if (w != dlg.get() && w->isVisibleTo(dlg.get()) && (w->focusPolicy() & Qt::TabFocus))
            order << w->objectName();
    } while (w != dlg.get());
    EXPECT_EQ(order.mid(7), QStringList({"1", "browserAddress", "browserAddressText", "browserCopy",
                                         "browserRenew", "pairingCode", "pairNewClient"}));

    Click(box, "browserCopy");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), address);

    // The code in a picture of the window reads as the address.
    const QString picture = m_root.filePath(QStringLiteral("window.png"));
    ASSERT_TRUE(dlg->grab().save(picture));
    EXPECT_EQ(Shell("zbarimg --raw -q '" + picture.toStdString() + "'"),
              address.toStdString() + "\n");

    Click(box, "browserRenew");
    const QString renewed = dlg->BrowserShare().ShownAddress();
    EXPECT_NE(renewed, address);
    EXPECT_EQ(StatusOf(port + 2, PathOf(address)), 404) << "the old address is gone";
    EXPECT_EQ(StatusOf(port + 2, PathOf(renewed)), 200);

    Click(dlg.get(), "1007");
    EXPECT_FALSE(dlg->BrowserShare().IsStarted());
    EXPECT_FALSE(box->isVisible());
    EXPECT_EQ(dlg->height(), heightBefore);

    // Remembered by the next window.
    dlg.reset();
    auto again = Open();
    EXPECT_TRUE(again->IsSharingToBrowsers());
}

} // namespace
