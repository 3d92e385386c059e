/*
 * Drives one complete download between a server window and a client window in the same process. A
 * generated file is offered by the server, fetched by the client into a separate temporary folder
 * and compared byte for byte. Both windows share one event loop, so results that depend on the
 * other side are awaited with SpinUntil. The message boxes and the server's log are then compared
 * as complete sequences, so a surplus entry fails as well as a lacking one.
 */
#include <QFile>
#include <QListView>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "EventLoopWait.h"
#include "QBXClientTexts.h"
#include "QBXServerTexts.h"
#include "WindowTestKit.h"

using namespace qbxtest;

namespace {

// A whole file from the server window to the client window, every step
// through their buttons, fields and list, both on this thread's event loop.
TEST(WindowDownload, AFileTravelsFromTheServerWindowToTheClientWindow) {
    QTemporaryDir shared;
    QTemporaryDir downloads;
    ASSERT_TRUE(shared.isValid() && downloads.isValid());
    QByteArray content(3 * 1024 + 17, '\0');
    // The factor 131 is odd, so each run of 256 bytes holds every byte value once, zero included:
    // the values start 7, 138, 13. A copy with shifted or dropped bytes would differ.
    for (int i = 0; i < content.size(); ++i)
        content[i] = char((i * 131 + 7) % 256);
    const QString sharedPath = shared.filePath(QStringLiteral("report.dat"));
    {
        // The inner scope closes the file, which flushes its 3089 bytes to disk before the server
        // gets to read it.
        QFile file(sharedPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(content), content.size());
    }

    CTestServerDlg server;
    server.show();
    server.m_nextPick = {sharedPath.toStdString()};
    Click(&server, "1004");
    const int port = StartOnFreePort(server);
    ASSERT_NE(port, 0);

    CTestClientDlg client;
    client.show();
    client.m_nextFolder = downloads.path().toStdString();
    Click(&client, "1006");
    ASSERT_TRUE(ConnectTo(client, port));
    ASSERT_TRUE(client.IsConnected());
    QListView* list = FileList(&client);
    ASSERT_TRUE(SpinUntil([&] { return RowCount(list) == 1; }));
    EXPECT_EQ(RowText(list, 0), sharedPath);

    ClickRow(list, 0);
    Click(&client, "1007");
    const std::string done = LoadClientText(IDS_DOWNLOAD_SUCCEEDED);
    // Waits for the whole list of boxes to equal this one, so an earlier error box makes the wait
    // fail too.
    ASSERT_TRUE(
        SpinUntil([&] { return client.m_boxes.Texts() == std::vector<std::string>{done}; }));
    EXPECT_EQ(client.m_boxes.m_shown[0].type, unsigned(MB_OK));
    EXPECT_EQ(Control<QProgressBar>(&client, "1008")->value(), 0);
    EXPECT_EQ(client.GetProgressUpper(), uint32_t(content.size()));

    QFile copy(downloads.filePath(QStringLiteral("report.dat")));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), content);

    Click(&client, "1003");
    ASSERT_TRUE(SpinUntil([&] { return server.GetUserCount() == 0; }));
    EXPECT_EQ(server.m_boxes.Texts(), std::vector<std::string>{kTextClientClosed});
    Click(&server, "1007");

    const QString started = QString::fromStdString(FormatText(kTextServerStarted, port));
    const QString upload =
        QString::fromStdString(FormatText(kTextUploadStarted, sharedPath.toStdString()));
    const QString crlf = QStringLiteral("\r\n");
    // The log puts the newest entry first, so the expected text runs from the stop back to the
    // start, each entry ending in CRLF.
    EXPECT_EQ(server.LogText(), QString::fromUtf8(kTextServerStopped) + crlf +
                                    QString::fromUtf8(kTextClientDisconnected) + crlf +
                                    QString::fromUtf8(kTextUploadCompleted) + crlf + upload + crlf +
                                    QString::fromUtf8(kTextClientConnected) + crlf + started +
                                    crlf);
    EXPECT_EQ(client.m_boxes.Texts(),
              (std::vector<std::string>{done, LoadClientText(IDS_DISCONNECTED)}));
    EXPECT_FALSE(server.IsStarted());
    EXPECT_FALSE(client.IsConnected());
}

} // namespace
