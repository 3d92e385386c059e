// Both windows against a peer that writes its own bytes: the client window
// with a server that does not answer, plants names or ends a file early, and
// the server window with a client that names files with control bytes.
#include <QDir>
#include <QFile>
#include <QListView>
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
#include "LeakCheckedTest.h"
#include "QBXClientTexts.h"
#include "QBXServerTexts.h"
#include "ShareTestSupport.h"
#include "WindowTestKit.h"

using namespace qbxtest;

namespace {

const std::string kIncomplete = "The file was not downloaded completely.";

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same to the caller.
std::string Read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

// Puts a real client window in front of a listener whose replies the test writes byte by byte. A
// test calls Connect, then Download, then ExpectRequest, and Answer for each exchange after that.
// The order matters because each read takes the next bytes from the same stream.
class ClientWindowWithARawServer : public LeakCheckedTest {
public:
    void SetUp() override {
        ASSERT_TRUE(m_downloads.isValid() && m_elsewhere.isValid());
        // The client window takes ports up to 9999 only.
        ASSERT_TRUE(m_listener.OpenOnLowPort());
        m_client = std::make_unique<CTestClientDlg>();
        m_client->show();
        m_client->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_client.get(), qbxtest::kWaitMs));
        // The folder is set before the click, because button 1006 asks for the download folder and
        // takes this as the answer. Target() relies on downloads landing there.
        m_client->m_nextFolder = m_downloads.path().toStdString();
        Click(m_client.get(), "1006");
    }

    void TearDown() override { EXPECT_TRUE(m_client->m_boxes.m_unexpected.empty()); }

    // Connects through the window and gives it `names` as the server's list.
    void Connect(const std::vector<std::string>& names) {
        ASSERT_TRUE(ConnectTo(*m_client, m_listener.Port()));
        // The same peer object serves each connection in turn, so the socket of the previous round
        // is closed before a new one is accepted into it.
        m_peer.Close();
        ASSERT_TRUE(m_listener.AcceptServingEvents(m_peer));
        // The first request on a new connection has its own form again, see ExpectRequest.
        m_bSentOne = false;
        std::vector<WireValue> values;
        for (const std::string& name : names)
            values.push_back(WireValue::Text(name));
        ASSERT_TRUE(m_peer.Send(Wire(true, idFileList, values)));
        // Download looks its row up once without waiting, so the list must have arrived before
        // this returns.
        ASSERT_TRUE(SpinUntil([&] { return RowCount(List()) == int(names.size()); }));
    }

    QListView* List() const { return FileList(m_client.get()); }

    // Clicks the entry that shows `text` and then Download.
    void Download(const QString& text) {
        const int row = FindRow(List(), text);
        // A failed ASSERT leaves only this function, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_NE(row, -1) << text.toStdString();
        ClickRow(List(), row);
        Click(m_client.get(), "1007");
    }

    // The next bytes from the client must be the request for `entry`, with
    // the offer, which a server that answers with value 0 alone declines.
    void ExpectRequest(const std::string& entry) {
        // std::exchange returns the old flag and sets it, so the first request after Connect
        // passes true and later ones false. This matches the first argument of Wire, which is true
        // here for the first message a side sends on a connection and false after that.
        const std::string request =
            sharetest::FileRequestWire(!std::exchange(m_bSentOne, true), entry);
        EXPECT_EQ(ToHex(m_peer.Read(request.size())), ToHex(request));
    }

    void Answer(const std::string& bytes, const std::string& expected) {
        ASSERT_TRUE(m_peer.Send(bytes));
        // Reads exactly as many bytes as are expected, so anything extra the client sent stays in
        // the stream and upsets the next read. Hex keeps a mismatch readable.
        EXPECT_EQ(ToHex(m_peer.Read(expected.size())), ToHex(expected));
    }

    QString Target(const char* name) const { return m_downloads.filePath(name); }

    QTemporaryDir m_downloads;
    QTemporaryDir m_elsewhere;
    RawListener m_listener;
    RawPeer m_peer;
    bool m_bSentOne = false;
    // Declared last and therefore destroyed first, while the sockets and temporary folders it
    // works with still exist.
    std::unique_ptr<CTestClientDlg> m_client;
};

TEST_F(ClientWindowWithARawServer, DownloadsThatMustLeaveTheTargetOrEndAsFailures) {
    const QString victim = m_elsewhere.filePath("victim.txt");
    // One round: plant prepares the disk before the connection, and serve plays the server after
    // the click on Download. The boxes are compared in the order they appeared, and lastType
    // belongs to the last of them.
    struct Case {
        const char* label;
        std::function<void(const QString& target)> plant;
        std::function<void(ClientWindowWithARawServer&)> serve;
        std::vector<std::string> boxes;
        unsigned lastType;
        const char* kept; // the file whose content is looked at afterwards
        std::string left; // its content
    };
    const std::string old = "the user's own report, longer than the new one";
    // 1024 of the 5000 announced bytes, so 3976 are missing when the server ends the file.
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
             // Gives the window time to touch the target, which must still hold the old content
             // while no answer has come.
             SpinFor(50);
             EXPECT_EQ(Read(f.Target("report.txt")), old) << "pending, nothing changed";
             // Queued before the click, because disconnecting during a download first asks for
             // confirmation. The second expected box then reports the disconnect.
             f.m_client->m_boxes.m_answers.push_back(IDYES);
             Click(f.m_client.get(), "1003");
         },
         {LoadClientText(IDS_DISCONNECT_WHILE_DOWNLOADING), LoadClientText(IDS_DISCONNECTED)},
         MB_OK | MB_ICONERROR,
         "report.txt",
         old},
        {"a symbolic link at the .part",
         [&](const QString& t) { ASSERT_TRUE(QFile::link(victim, t)); },
         [](ClientWindowWithARawServer& f) {
             // The refusal has to happen before anything is sent, so the wait gives a wrongly sent
             // request time to arrive.
             SpinFor(50);
             EXPECT_EQ(f.m_peer.Pending(), "") << "no request";
         },
         {LoadClientText(IDS_CREATE_FILE_FAILED)},
         MB_OK | MB_ICONERROR,
         "report.txt.part",
         "victim's own"},
        {"an end before the announced length",
         [](const QString&) {},
         [&](ClientWindowWithARawServer& f) {
             f.ExpectRequest("/srv/report.txt");
             f.Answer(Wire(false, idFileLength, {WireValue::Int(5000)}),
                      Wire(false, idRequestChunk, {WireValue::Int(5000)}));
             // The client keeps the chunk and asks for the next one. The server then sends the end
             // instead, and the bytes received so far stay in the .part file.
             f.Answer(Wire(false, idFileChunk, {WireValue::Bytes(chunk)}),
                      Wire(false, idRequestChunk));
             ASSERT_TRUE(f.m_peer.Send(Wire(false, idEndOfFile)));
             ASSERT_TRUE(SpinUntil([&] { return !f.m_client->IsDownloading(); }));
         },
         {kIncomplete},
         MB_OK | MB_ICONERROR,
         "report.txt.part",
         chunk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QFile::remove(Target("report.txt"));
        // Removes the link itself and not the file it points to. Left in place, the link from the
        // second round would block the third download at the same path.
        QFile::remove(Target("report.txt.part"));
        QFile::remove(victim);
        {
            // The inner scope closes the file, so its content is on disk before the client runs.
            QFile f(victim);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("victim's own");
        }
        // Compares the label pointers, not their text, to single out the second row, whose link
        // belongs at the .part path. Inserting a row before it means changing the index here.
        c.plant(Target(c.label == cases[1].label ? "report.txt.part" : "report.txt"));
        m_client->m_boxes.m_shown.clear();
        Connect({"/srv/report.txt"});

        ASSERT_NO_FATAL_FAILURE(Download(QStringLiteral("/srv/report.txt")));
        c.serve(*this);
        EXPECT_EQ(m_client->m_boxes.Texts(), c.boxes);
        ASSERT_FALSE(m_client->m_boxes.m_shown.empty());
        EXPECT_EQ(m_client->m_boxes.m_shown.back().type, c.lastType);
        EXPECT_FALSE(m_client->IsDownloading());
        EXPECT_EQ(Control<QProgressBar>(m_client.get(), "1008")->value(), 0);
        // Reading follows a symbolic link, so for the second row this returns the content of the
        // victim file.
        EXPECT_EQ(Read(Target(c.kept)), c.left);
        EXPECT_EQ(Read(victim), "victim's own");
        // The first round has already disconnected itself. The other two must survive the failure
        // with the connection intact, and are disconnected here so that the next Connect starts
        // afresh.
        if (m_client->IsConnected()) {
            // Still usable: the list is there and Download is enabled.
            EXPECT_EQ(RowCount(List()), 1);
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
    // Line breaks become \\n and \\r, and other control bytes become hex such as \\x1b. A
    // backslash is doubled, so a name that really contains a backslash and an n cannot look like
    // one with a line break. The accented letter is no control character and stays as it is.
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
        EXPECT_NE(FindRow(List(), c.shown), -1);
        // What the server gets back is its own name, byte for byte.
        ASSERT_NO_FATAL_FAILURE(Download(c.shown));
        ExpectRequest(c.name);
        // A length of 0 completes the download without any chunk, which keeps the round to the
        // names alone.
        Answer(Wire(false, idFileLength, {WireValue::Int(0)}),
               Wire(false, idRequestChunk, {WireValue::Int(0)}));
        ASSERT_TRUE(m_peer.Send(Wire(false, idEndOfFile, {WireValue::Int(0)})));
        ASSERT_TRUE(SpinUntil([&] { return !m_client->IsDownloading(); }));
    }
    // Looks at whole rows by character category, so it also catches control characters that the
    // expected strings do not mention.
    for (int row = 0; row < RowCount(List()); ++row)
        for (const QChar ch : RowText(List(), row))
            EXPECT_FALSE(ch.category() == QChar::Other_Control) << row;
    Click(m_client.get(), "1003");
}

TEST(ServerWindowWithARawClient, NamesWithControlBytesAreShownAndLoggedOnOneLine) {
    QTemporaryDir shared;
    ASSERT_TRUE(shared.isValid());
    // The name holds a real line break on disk, while the window must show a backslash and an n in
    // its place.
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

    RawPeer peer;
    ASSERT_TRUE(peer.Open(port));
    const std::string list = Wire(true, idFileList, {WireValue::Text(path)});
    ASSERT_EQ(ToHex(peer.Read(list.size())), ToHex(list)) << "the list keeps the bytes";
    // Holds a complete log line between two line breaks. Logged raw, it would split into a
    // separate entry saying that the client had disconnected.
    const std::string forged = "x\r\nThe client is disconnected.\r\n\x1b[2J";
    ASSERT_TRUE(peer.Send(Wire(true, idRequestFile, {WireValue::Text(forged)})));
    const std::string notShared =
        FormatText(kTextFileNotShared, "x\\r\\nThe client is disconnected.\\r\\n\\x1b[2J");
    // The refused request gets no reply: the next bytes read are the length for this second
    // request, 3 for "abc".
    ASSERT_TRUE(peer.Send(Wire(false, idRequestFile, {WireValue::Text(path)})));
    const std::string length = Wire(false, idFileLength, {WireValue::Int(3)});
    ASSERT_EQ(ToHex(peer.Read(length.size())), ToHex(length));
    ASSERT_TRUE(peer.Send(Wire(false, idClientClosing)));
    // The disconnect is logged as the client goes, so the log is read once the server has no users
    // left.
    ASSERT_TRUE(SpinUntil([&] { return server.GetUserCount() == 0; }));

    // The newest entry comes first, so the expected list runs from the disconnect back to the
    // start. Each entry ends with a line break, which leaves an empty string after the last one.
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
