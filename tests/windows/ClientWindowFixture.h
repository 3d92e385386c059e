// A server window sharing real files from a temporary folder, and a client
// window downloading into another one, both driven through their widgets.
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QListView>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>

#include "EventLoopWait.h"
#include "LeakCheckedTest.h"
#include "WindowTestKit.h"

namespace qbxtest {

inline bool Enabled(const QWidget* dlg, const char* id) {
    return Control<QWidget>(dlg, id)->isEnabled();
}

inline QByteArray Pattern(int size) {
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

class ClientWindow : public qbxtest::LeakCheckedTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_sharedDir.isValid());
        ASSERT_TRUE(m_downloadDir.isValid());
        m_client = std::make_unique<CTestClientDlg>();
        m_client->show();
        m_client->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_client.get(), qbxtest::kWaitMs));
    }

    void TearDown() override {
        if (m_client) {
            EXPECT_TRUE(m_client->m_boxes.m_unexpected.empty());
        }
        if (m_server) {
            EXPECT_TRUE(m_server->m_boxes.m_unexpected.empty());
        }
    }

    // Shares `files` (name and size) and starts the server; returns its port.
    int StartServer(const std::map<std::string, int>& files) {
        m_server = std::make_unique<CTestServerDlg>();
        for (const auto& [name, size] : files) {
            const QString path = m_sharedDir.filePath(QString::fromStdString(name));
            QDir().mkpath(QFileInfo(path).path());
            QFile file(path);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(Pattern(size));
            m_server->m_nextPick.push_back(path.toStdString());
        }
        if (!files.empty())
            Click(m_server.get(), "1004");
        return StartOnFreePort(*m_server);
    }

    // Picks the download folder, connects and waits for the list.
    void Connect(int port, int entries) {
        ASSERT_NE(port, 0);
        m_client->m_nextFolder = m_downloadDir.path().toStdString();
        Click(m_client.get(), "1006");
        ASSERT_TRUE(ConnectTo(*m_client, port));
        ASSERT_TRUE(m_client->IsConnected());
        ASSERT_TRUE(SpinUntil([&] { return m_client->GetFileEntryCount() == entries; }));
    }

    QListView* List() const { return FileList(m_client.get()); }

    void Select(int row) { ClickRow(List(), row); }

    // Starts a download of the first entry that the server serves `chunks`
    // chunks of, then holds in the middle.
    void StartHeldDownload(int chunks) {
        m_server->m_bHoldChunks = true;
        Select(0);
        Click(m_client.get(), "1007");
        ASSERT_TRUE(m_client->IsDownloading());
        for (int i = 0; i < chunks; ++i) {
            ASSERT_TRUE(SpinUntil([&] { return !m_server->m_held.empty(); }));
            const uint32_t before = m_client->GetProgressPos();
            m_server->ServeOneHeldChunk();
            ASSERT_TRUE(SpinUntil([&] { return m_client->GetProgressPos() > before; }));
        }
        ASSERT_TRUE(SpinUntil([&] { return !m_server->m_held.empty(); }));
    }

    QString Downloaded(const char* name) const { return m_downloadDir.filePath(name); }

    QTemporaryDir m_sharedDir;
    QTemporaryDir m_downloadDir;
    std::unique_ptr<CTestServerDlg> m_server;
    std::unique_ptr<CTestClientDlg> m_client;
};

} // namespace qbxtest
