// Both windows against a peer that writes its own bytes: the client window
// with a server that does not answer, plants names or ends a file early, and
// the server window with a client that names files with control bytes.
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTest>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>
#include <utility>

#include "EventLoopWait.h"
#include "QBXClientTexts.h"
#include "QBXServerTexts.h"
#include "ShareTestSupport.h"
#include "WindowTestKit.h"

using namespace qbxtest;
using sharetest::CRawPeer;
namespace wire = sharetest::wire;

namespace {

const std::string kIncomplete = "The file was not downloaded completely.";

std::string Read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

// A listening socket on 127.0.0.1 at a port that the client window takes.
class CLowPortListener {
public:
    CLowPortListener() {
        for (int attempt = 0; attempt < 50 && m_port == 0; ++attempt) {
            const int port = FreePort();
            m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(uint16_t(port));
            if (port != 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                listen(m_fd, 5) == 0) {
                m_port = port;
            } else {
                close(m_fd);
                m_fd = -1;
            }
        }
    }
    CLowPortListener(const CLowPortListener&) = delete;
    CLowPortListener& operator=(const CLowPortListener&) = delete;
    ~CLowPortListener() {
        if (m_fd >= 0)
            close(m_fd);
    }

    int Accept() {
        int fd = -1;
        SpinUntil([&] {
            fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            return fd >= 0;
        });
        if (fd >= 0)
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }

    int m_fd = -1;
    int m_port = 0;
};

class ClientWindowWithARawServer : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(m_downloads.isValid() && m_elsewhere.isValid());
        ASSERT_NE(m_listener.m_port, 0);
        fcntl(m_listener.m_fd, F_SETFL, fcntl(m_listener.m_fd, F_GETFL) | O_NONBLOCK);
        m_client = std::make_unique<CTestClientDlg>();
        m_client->show();
        m_client->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_client.get()));
        m_client->m_nextFolder = m_downloads.path().toStdString();
        Click(m_client.get(), "1006");
    }

    void TearDown() override { EXPECT_TRUE(m_client->m_boxes.m_unexpected.empty()); }

    // Connects through the window and gives it `names` as the server's list.
    void Connect(const std::vector<std::string>& names) {
        ASSERT_TRUE(ConnectTo(*m_client, m_listener.m_port));
        m_peer.Close();
        m_peer.m_fd = m_listener.Accept();
        ASSERT_GE(m_peer.m_fd, 0);
        m_bSentOne = false;
        std::vector<wire::Value> values;
        for (const std::string& name : names)
            values.push_back(wire::Text(name));
        ASSERT_TRUE(m_peer.Send(wire::First(idFileList, values)));
        ASSERT_TRUE(SpinUntil([&] { return List()->count() == int(names.size()); }));
    }

    QListWidget* List() const { return Control<QListWidget>(m_client.get(), "1004"); }

    // Clicks the entry that shows `text` and then Download.
    void Download(const QString& text) {
        const QList<QListWidgetItem*> items = List()->findItems(text, Qt::MatchExactly);
        ASSERT_EQ(items.size(), 1) << text.toStdString();
        QTest::mouseClick(List()->viewport(), Qt::LeftButton, {},
                          List()->visualItemRect(items.front()).center());
        Click(m_client.get(), "1007");
    }

    // The next bytes from the client must be the request for `entry`.
    void ExpectRequest(const std::string& entry) {
        const std::string request =
            wire::Message(idRequestFile, {wire::Text(entry)}, !std::exchange(m_bSentOne, true));
        EXPECT_EQ(wire::Hex(m_peer.Read(request.size())), wire::Hex(request));
    }

    void Answer(const std::string& bytes, const std::string& expected) {
        ASSERT_TRUE(m_peer.Send(bytes));
        EXPECT_EQ(wire::Hex(m_peer.Read(expected.size())), wire::Hex(expected));
    }

    QString Target(const char* name) const { return m_downloads.filePath(name); }

    QTemporaryDir m_downloads;
    QTemporaryDir m_elsewhere;
    CLowPortListener m_listener;
    CRawPeer m_peer;
    bool m_bSentOne = false;
    std::unique_ptr<CTestClientDlg> m_client;
};

TEST_F(ClientWindowWithARawServer, DownloadsThatMustLeaveTheTargetOrEndAsFailures) {
    const QString victim = m_elsewhere.filePath("victim.txt");
    struct Case {
        const char* label;
        std::function<void(const QString& target)> plant;
        std::function<void(ClientWindowWithARawServer&)> serve;
        std::vector<std::string> boxes;
        unsigned lastType;
        std::string left; // the target's content afterwards
    };
    const std::string old = "the user's own report, longer than the new one";
    const std::string chunk(1024, 'n');
    const Case cases[] = {
        {"no answer, then Disconnect",
         [&](const QString& t) {
             QFile f(t);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             f.write(old.data(), qint64(old.size()));
         },
         [&](ClientWindowWithARawServer& f) {
             f.ExpectRequest("/srv/report.txt");
             SpinFor(50);
             EXPECT_EQ(Read(f.Target("report.txt")), old) << "pending, nothing changed";
             f.m_client->m_boxes.m_answers.push_back(IDYES);
             Click(f.m_client.get(), "1003");
         },
         {LoadClientText(IDS_DISCONNECT_WHILE_DOWNLOADING), LoadClientText(IDS_DISCONNECTED)},
         MB_OK | MB_ICONERROR,
         old},
        {"a symbolic link at the target",
         [&](const QString& t) { ASSERT_TRUE(QFile::link(victim, t)); },
         [](ClientWindowWithARawServer& f) {
             SpinFor(50);
             EXPECT_EQ(f.m_peer.Pending(), "") << "no request";
         },
         {LoadClientText(IDS_CREATE_FILE_FAILED)},
         MB_OK | MB_ICONERROR,
         "victim's own"},
        {"an end before the announced length",
         [](const QString&) {},
         [&](ClientWindowWithARawServer& f) {
             f.ExpectRequest("/srv/report.txt");
             f.Answer(wire::Message(idFileLength, {wire::Int(5000)}),
                      wire::Message(idRequestChunk, {wire::Int(5000)}));
             f.Answer(wire::Message(idFileChunk, {wire::Bytes(chunk)}),
                      wire::Message(idRequestChunk));
             ASSERT_TRUE(f.m_peer.Send(wire::Message(idEndOfFile)));
             ASSERT_TRUE(SpinUntil([&] { return !f.m_client->m_bDownloading; }));
         },
         {kIncomplete},
         MB_OK | MB_ICONERROR,
         chunk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QFile::remove(Target("report.txt"));
        QFile::remove(victim);
        {
            QFile f(victim);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("victim's own");
        }
        c.plant(Target("report.txt"));
        m_client->m_boxes.m_shown.clear();
        Connect({"/srv/report.txt"});

        ASSERT_NO_FATAL_FAILURE(Download(QStringLiteral("/srv/report.txt")));
        c.serve(*this);
        EXPECT_EQ(m_client->m_boxes.Texts(), c.boxes);
        ASSERT_FALSE(m_client->m_boxes.m_shown.empty());
        EXPECT_EQ(m_client->m_boxes.m_shown.back().type, c.lastType);
        EXPECT_FALSE(m_client->m_bDownloading);
        EXPECT_EQ(Control<QProgressBar>(m_client.get(), "1008")->value(), 0);
        EXPECT_EQ(Read(Target("report.txt")), c.left);
        EXPECT_EQ(Read(victim), "victim's own");
        if (m_client->IsConnected()) {
            // Still usable: the list is there and Download is enabled.
            EXPECT_EQ(List()->count(), 1);
            EXPECT_TRUE(Control<QWidget>(m_client.get(), "1007")->isEnabled());
            Click(m_client.get(), "1003");
        }
        ASSERT_FALSE(m_client->IsConnected());
    }
}

TEST_F(ClientWindowWithARawServer, NamesWithControlBytesShowOnOneLineAndGoBackExact) {
    struct Case {
        std::string name;
        QString shown;
    };
    const Case cases[] = {
        {"/srv/\x1b]0;PWNED\a\x1b[2J\nfake-entry",
         QStringLiteral("/srv/\\x1b]0;PWNED\\x07\\x1b[2J\\nfake-entry")},
        {"/srv/cr\r\nlf del\x7f", QStringLiteral("/srv/cr\\r\\nlf del\\x7f")},
        {"C:\\data\\report.txt", QStringLiteral("C:\\\\data\\\\report.txt")},
        {"/srv/caf\xc3\xa9.txt", QStringLiteral("/srv/caf\u00e9.txt")},
    };
    std::vector<std::string> names;
    for (const Case& c : cases)
        names.push_back(c.name);
    Connect(names);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(List()->findItems(c.shown, Qt::MatchExactly).size(), 1);
        // What the server gets back is its own name, byte for byte.
        ASSERT_NO_FATAL_FAILURE(Download(c.shown));
        ExpectRequest(c.name);
        Answer(wire::Message(idFileLength, {wire::Int(0)}),
               wire::Message(idRequestChunk, {wire::Int(0)}));
        ASSERT_TRUE(m_peer.Send(wire::Message(idEndOfFile, {wire::Int(0)})));
        ASSERT_TRUE(SpinUntil([&] { return !m_client->m_bDownloading; }));
    }
    for (int row = 0; row < List()->count(); ++row)
        for (const QChar ch : List()->item(row)->text())
            EXPECT_FALSE(ch.category() == QChar::Other_Control) << row;
    Click(m_client.get(), "1003");
}

TEST(ServerWindowWithARawClient, NamesWithControlBytesAreShownAndLoggedOnOneLine) {
    QTemporaryDir shared;
    ASSERT_TRUE(shared.isValid());
    const std::string path = shared.filePath(QStringLiteral("line\nbreak.bin")).toStdString();
    const std::string shown = shared.path().toStdString() + "/line\\nbreak.bin";
    {
        QFile f(QString::fromStdString(path));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("abc");
    }
    CTestServerDlg server;
    server.show();
    server.m_nextPick = {path};
    Click(&server, "1004");
    EXPECT_EQ(server.ListedFiles(), std::vector<std::string>{shown});
    const int port = StartOnFreePort(server);
    ASSERT_NE(port, 0);

    CRawPeer peer;
    ASSERT_TRUE(peer.Connect(uint32_t(port)));
    const std::string list = wire::First(idFileList, {wire::Text(path)});
    ASSERT_EQ(wire::Hex(peer.Read(list.size())), wire::Hex(list)) << "the list keeps the bytes";
    const std::string forged = "x\r\nThe client is disconnected.\r\n\x1b[2J";
    ASSERT_TRUE(peer.Send(wire::First(idRequestFile, {wire::Text(forged)})));
    const std::string notShared =
        FormatText(kTextFileNotShared, "x\\r\\nThe client is disconnected.\\r\\n\\x1b[2J");
    ASSERT_TRUE(peer.Send(wire::Message(idRequestFile, {wire::Text(path)})));
    const std::string length = wire::Message(idFileLength, {wire::Int(3)});
    ASSERT_EQ(wire::Hex(peer.Read(length.size())), wire::Hex(length));
    ASSERT_TRUE(peer.Send(wire::Message(idClientClosing)));
    ASSERT_TRUE(SpinUntil([&] { return server.GetUserCount() == 0; }));

    const QStringList lines = server.LogText().split(QStringLiteral("\r\n"));
    std::vector<std::string> got;
    for (const QString& line : lines)
        got.push_back(line.toStdString());
    EXPECT_EQ(got, (std::vector<std::string>{
                       kTextClientDisconnected, FormatText(kTextUploadStarted, shown), notShared,
                       kTextClientConnected, FormatText(kTextServerStarted, port), ""}));
    EXPECT_EQ(server.m_boxes.Texts(), std::vector<std::string>{kTextClientClosed});
    Click(&server, "1007");
}

} // namespace
