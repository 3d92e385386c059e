// Download handling against a raw server socket: the requests on the wire,
// the target file and its name, and the texts of every way a download ends.
#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/file.h>

#include "QBXClientTexts.h"
#include "ShareTestSupport.h"

using namespace sharetest;
using wire::Bytes;
using wire::Int;
using wire::Text;

namespace {

// Every file and folder below `root`, relative to it.
std::set<std::string> Tree(const QString& root) {
    std::set<std::string> found;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        found.insert(QDir(root).relativeFilePath(it.next()).toStdString());
    return found;
}

class DownloadHandling : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_NE(m_listener.m_port, 0u);
        m_folder = m_dir.filePath("downloads").toStdString();
        ASSERT_TRUE(QDir().mkdir(QString::fromStdString(m_folder)));
        m_client.m_strDownloadFolder = m_folder;
        // These cases follow the exchange one request at a time.
        m_client.SetRequestWindow(1);
    }

    std::string Target(const std::string& name) const { return m_folder + "/" + name; }

    // Connects the client to the raw server and gives it `names` as its list.
    void Connect(const std::vector<std::string>& names) {
        ASSERT_TRUE(m_client.OpenConnection("127.0.0.1", m_listener.m_port));
        m_peer.m_fd = m_listener.Accept();
        ASSERT_GE(m_peer.m_fd, 0);
        std::vector<wire::Value> values;
        for (const std::string& name : names)
            values.push_back(Text(name));
        ASSERT_TRUE(m_peer.Send(wire::First(idFileList, values)));
        ASSERT_TRUE(SpinUntil([&] { return m_client.m_entries.size() >= names.size(); }));
    }

    // The next bytes that the client sends must be `bytes`.
    void Expect(const std::string& bytes) {
        EXPECT_EQ(wire::Hex(m_peer.Read(bytes.size())), wire::Hex(bytes));
    }

    // The request of the client's first message, or of a later one.
    std::string Request(const std::string& entry) {
        const bool first = !m_bSentOne;
        m_bSentOne = true;
        return wire::Message(idRequestFile, {Text(entry)}, first);
    }

    // Starts a download of `entry` and answers with `length`, then `chunks`
    // chunks of `chunkBytes`; the request after the last chunk has been read.
    void StartDownload(const std::string& entry, int32_t length, int chunks,
                       const std::string& chunkBytes) {
        m_client.Download(entry);
        ASSERT_TRUE(m_client.m_bDownloading);
        Expect(Request(entry));
        ASSERT_TRUE(m_peer.Send(wire::Message(idFileLength, {Int(length)})));
        Expect(wire::Message(idRequestChunk, {Int(length)}));
        for (int i = 0; i < chunks; ++i) {
            ASSERT_TRUE(m_peer.Send(wire::Message(idFileChunk, {Bytes(chunkBytes)})));
            Expect(wire::Message(idRequestChunk));
        }
    }

    void FinishDownload() {
        ASSERT_TRUE(m_peer.Send(wire::Message(idEndOfFile)));
        ASSERT_TRUE(SpinUntil([&] { return m_client.Ended(); }));
        EXPECT_EQ(m_client.LastBox(), LoadClientText(IDS_DOWNLOAD_SUCCEEDED));
    }

    QTemporaryDir m_dir;
    std::string m_folder;
    CRawListener m_listener;
    CRawPeer m_peer;
    CRecordingDownloadClient m_client;
    bool m_bSentOne = false;
};

TEST_F(DownloadHandling, WorkedExchangeByteForByteWithAnyWindowOfOne) {
    // The requests ahead leave right after the first one, but never more
    // than a three-byte file needs (two): then none follows the chunk.
    for (int window : {0, 1, 2, 3}) {
        SCOPED_TRACE(window ? "window " + std::to_string(window) : std::string("default window"));
        CRecordingDownloadClient client;
        client.m_strDownloadFolder = m_folder;
        if (window > 0)
            client.SetRequestWindow(window);
        ASSERT_TRUE(client.OpenConnection("127.0.0.1", m_listener.m_port));
        CRawPeer server(m_listener.Accept());

        for (size_t i = 0; i < std::size(wire::kWorkedExchange); ++i) {
            const wire::WorkedMessage& step = wire::kWorkedExchange[i];
            SCOPED_TRACE(step.name);
            const std::string bytes = wire::FromHex(step.hex);
            if (step.fromServer) {
                ASSERT_TRUE(server.Send(bytes));
                if (step.name == std::string("idFileList")) {
                    ASSERT_TRUE(SpinUntil([&] { return !client.m_entries.empty(); }));
                    client.Download("C:\\a.txt");
                }
                continue;
            }
            const bool ahead = window != 1;
            std::string expected = bytes;
            // The answer to the length: the first request, then the one more
            // that the length allows.
            if (ahead && wire::kWorkedExchange[i - 1].name == std::string("idFileLength"))
                expected += wire::Message(idRequestChunk);
            if (ahead && wire::kWorkedExchange[i - 1].name == std::string("idFileChunk"))
                continue;
            EXPECT_EQ(wire::Hex(server.Read(expected.size())), wire::Hex(expected));
        }
        ASSERT_TRUE(SpinUntil([&] { return client.Ended(); }));
        EXPECT_EQ(client.LastBox(), LoadClientText(IDS_DOWNLOAD_SUCCEEDED));
        EXPECT_EQ(client.m_boxes.back().type, unsigned(MB_OK));
        EXPECT_EQ(ReadFile(Target("a.txt")), "ABC");
        EXPECT_EQ(client.m_ranges, std::vector<uint32_t>{3});
        EXPECT_EQ(client.m_advances, std::vector<uint32_t>{3});
        EXPECT_EQ(client.m_nPos, 0u);

        // Nothing else went out before the closing notice.
        client.CloseConnection();
        const std::string closing = wire::Message(idClientClosing);
        EXPECT_EQ(wire::Hex(server.Read(closing.size() + 1)), wire::Hex(closing));
    }
}

TEST_F(DownloadHandling, EveryWayADownloadEndsKeepsThePartialFile) {
    struct Case {
        const char* label;
        std::function<void(DownloadHandling&)> end;
        long reason;
        uint32_t text; // 0: no box
    };
    const Case cases[] = {
        {"own disconnect", [](DownloadHandling& f) { f.m_client.CloseConnection(); },
         CQBXClient::closedByClient, IDS_DISCONNECTED},
        {"removed by the server",
         [](DownloadHandling& f) { f.m_peer.Send(wire::Message(idUserDisconnected)); },
         CQBXClient::removedByServer, 0},
        {"server stopping",
         [](DownloadHandling& f) {
             f.m_peer.Send(wire::Message(idServerStopping) + wire::Message(idUserDisconnected));
         },
         CQBXClient::serverStopped, IDS_SERVER_STOPPED},
        {"bytes that are no message",
         [](DownloadHandling& f) { f.m_peer.Send(std::string("\x34\x12\0\0\0\0\0\0\0\0", 10)); },
         CQBXClient::receiveFailed, IDS_RECEIVE_FAILED},
        {"connection reset", [](DownloadHandling& f) { f.m_peer.Reset(); },
         CQBXClient::receiveFailed, IDS_RECEIVE_FAILED},
    };
    const std::string chunk = RandomBytes(1024, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_client.m_boxes.clear();
        m_client.m_reasons.clear();
        m_bSentOne = false;
        Connect({"/srv/partial.bin"});
        StartDownload("/srv/partial.bin", 5000, 1, chunk);

        c.end(*this);
        ASSERT_TRUE(SpinUntil([&] { return !m_client.IsConnected(); }));
        EXPECT_EQ(m_client.m_reasons, std::vector<long>{c.reason});
        if (c.text) {
            ASSERT_EQ(m_client.m_boxes.size(), 1u);
            EXPECT_EQ(m_client.m_boxes[0].text, LoadClientText(c.text));
            EXPECT_EQ(m_client.m_boxes[0].type, unsigned(MB_OK | MB_ICONERROR));
        } else {
            EXPECT_TRUE(m_client.m_boxes.empty());
        }
        EXPECT_FALSE(m_client.m_bDownloading);
        EXPECT_FALSE(m_client.m_file.IsOpen());
        EXPECT_EQ(m_client.m_nPos, 0u);
        EXPECT_TRUE(m_client.m_entries.empty());
        EXPECT_EQ(ReadFile(Target("partial.bin")), chunk);
        m_peer.Close();
    }
}

TEST_F(DownloadHandling, FailedRequestLeavesNoDownloadRunning) {
    Connect({"/srv/f.bin"});
    m_peer.Reset();
    // Wait for the reset to arrive without letting the client read it.
    pollfd p{m_client.m_pSocket->m_hSocket, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, kWaitMs), 1);

    m_client.Download("/srv/f.bin");
    EXPECT_EQ(m_client.m_reasons, std::vector<long>{CQBXClient::sendFailed});
    EXPECT_EQ(m_client.LastBox(), LoadClientText(IDS_SEND_FAILED));
    EXPECT_FALSE(m_client.m_bDownloading);
    EXPECT_FALSE(m_client.m_file.IsOpen());
    EXPECT_TRUE(CanLock(Target("f.bin"), LOCK_EX));
}

TEST_F(DownloadHandling, TargetIsTheFinalComponentAndStaysInTheFolder) {
    struct Case {
        std::string entry;
        const char* target; // null: text 112 and nothing sent
    };
    const Case cases[] = {
        {"C:\\data\\report.txt", "report.txt"},
        {"/data/report.txt", "report.txt"},
        {"plain.txt", "plain.txt"},
        {"D:drive.txt", "drive.txt"},
        {"a/../../x", "x"},
        {"a\\..\\..\\y", "y"},
        {"...", "..."},
        {"..", nullptr},
        {".", nullptr},
        {"/", nullptr},
        {"\\", nullptr},
        {"C:..", nullptr},
        {"C:", nullptr},
        {"x/..", nullptr},
        {"dir/", nullptr},
        {"", nullptr},
        {std::string("a\0b", 3), nullptr},
        {std::string("/srv/a\0/../../b", 15), "b"},
    };
    std::vector<std::string> names;
    for (const Case& c : cases)
        names.push_back(c.entry);
    Connect(names);
    ASSERT_EQ(m_client.m_entries.size(), names.size());

    std::set<std::string> expectedTree{"downloads"};
    for (const Case& c : cases) {
        SCOPED_TRACE("entry '" + c.entry + "'");
        m_client.m_boxes.clear();
        m_client.Download(c.entry);
        if (!c.target) {
            EXPECT_EQ(m_client.LastBox(), LoadClientText(IDS_CREATE_FILE_FAILED));
            EXPECT_EQ(m_client.m_boxes.back().type, unsigned(MB_OK | MB_ICONERROR));
            EXPECT_FALSE(m_client.m_bDownloading);
            continue;
        }
        // The request carries the entry unchanged, whatever the target.
        Expect(Request(c.entry));
        FinishDownload();
        EXPECT_TRUE(Exists(Target(c.target)));
        expectedTree.insert(std::string("downloads/") + c.target);
    }
    // Nothing went out for the refused names: the last request was the last bytes.
    m_client.CloseConnection();
    const std::string closing = wire::Message(idClientClosing);
    EXPECT_EQ(wire::Hex(m_peer.Read(closing.size() + 1)), wire::Hex(closing));
    EXPECT_EQ(Tree(m_dir.path()), expectedTree);
}

TEST_F(DownloadHandling, DownloadFolderIsMadeOneLevelDeep) {
    struct Case {
        const char* label;
        std::string folder;
        bool created;
    };
    const Case cases[] = {
        {"missing, parent present", m_dir.filePath("new").toStdString(), true},
        {"missing, with a slash", m_dir.filePath("slash").toStdString() + "/", true},
        {"missing with its parent", m_dir.filePath("no/such").toStdString(), false},
        {"none at all", "", false},
    };
    Connect({"/srv/f.bin"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_client.m_boxes.clear();
        m_client.m_strDownloadFolder = c.folder;
        m_client.Download("/srv/f.bin");
        if (!c.created) {
            EXPECT_EQ(m_client.LastBox(), LoadClientText(IDS_CREATE_FILE_FAILED));
            EXPECT_FALSE(m_client.m_bDownloading);
            continue;
        }
        Expect(Request("/srv/f.bin"));
        FinishDownload();
        EXPECT_TRUE(Exists(c.folder + (c.folder.back() == '/' ? "" : "/") + "f.bin"));
    }
}

TEST_F(DownloadHandling, TargetIsExclusiveAndOverwritten) {
    const std::string target = Target("f.bin");
    WriteFile(target, std::string(5000, 'o'));
    Connect({"/srv/f.bin"});

    // Someone else holds the file: refused, and its content is untouched.
    const int holder = open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_SH | LOCK_NB), 0);
    m_client.Download("/srv/f.bin");
    EXPECT_EQ(m_client.LastBox(), LoadClientText(IDS_CREATE_FILE_FAILED));
    EXPECT_EQ(ReadFile(target), std::string(5000, 'o'));
    close(holder);

    StartDownload("/srv/f.bin", 3, 1, "new");
    EXPECT_FALSE(CanLock(target, LOCK_SH)) << "nobody else may open the target meanwhile";
    FinishDownload();
    EXPECT_EQ(ReadFile(target), "new");
}

TEST_F(DownloadHandling, OddAnswersOfTheServer) {
    Connect({"/srv/f.bin"});

    SCOPED_TRACE("length without a value, before any length");
    m_client.Download("/srv/f.bin");
    Expect(Request("/srv/f.bin"));
    ASSERT_TRUE(m_peer.Send(wire::Message(idFileLength)));
    Expect(wire::Message(idRequestChunk)); // values and all: none
    EXPECT_EQ(m_client.m_ranges, std::vector<uint32_t>{0});

    SCOPED_TRACE("chunk without a value, then chunks that are no bytes and too long");
    const std::string longChunk = RandomBytes(3000, 4);
    ASSERT_TRUE(m_peer.Send(wire::Message(idFileChunk)));
    Expect(wire::Message(idRequestChunk));
    ASSERT_TRUE(m_peer.Send(wire::Message(idFileChunk, {Text("text")})));
    Expect(wire::Message(idRequestChunk));
    ASSERT_TRUE(m_peer.Send(wire::Message(idFileChunk, {Bytes(longChunk)})));
    Expect(wire::Message(idRequestChunk));
    EXPECT_EQ(m_client.m_nAdvanced, 3000u);
    FinishDownload();
    EXPECT_EQ(ReadFile(Target("f.bin")), longChunk);

    SCOPED_TRACE("length without a value keeps the previous one");
    StartDownload("/srv/f.bin", 7, 0, "");
    FinishDownload();
    m_client.Download("/srv/f.bin");
    Expect(Request("/srv/f.bin"));
    ASSERT_TRUE(m_peer.Send(wire::Message(idFileLength)));
    Expect(wire::Message(idRequestChunk));
    EXPECT_EQ(m_client.m_ranges, (std::vector<uint32_t>{0, 7, 7}));
    FinishDownload();
}

TEST_F(DownloadHandling, FileMessagesOutsideADownloadAreIgnored) {
    Connect({"/srv/f.bin"});
    ASSERT_TRUE(m_peer.Send(wire::Message(idFileLength, {Int(10)}) +
                            wire::Message(idFileChunk, {Bytes("stray")}) +
                            wire::Message(idEndOfFile) + wire::Message(idRequestFile) +
                            wire::Message(idClientClosing)));
    // The list that follows shows that all before it has been handled.
    ASSERT_TRUE(m_peer.Send(wire::Message(idFileList, {Text("/srv/g.bin")})));
    ASSERT_TRUE(SpinUntil([&] { return m_client.m_entries.size() == 2; }));
    EXPECT_TRUE(m_client.m_boxes.empty());
    EXPECT_TRUE(m_client.m_ranges.empty());
    EXPECT_TRUE(m_client.IsConnected());
    EXPECT_EQ(m_client.m_entries, (std::vector<std::string>{"/srv/f.bin", "/srv/g.bin"}));

    // The first bytes that reach the server are the request of this download.
    m_client.Download("/srv/g.bin");
    Expect(Request("/srv/g.bin"));
}

TEST_F(DownloadHandling, ListValuesThatAreNoTextGiveEmptyEntries) {
    ASSERT_TRUE(m_client.OpenConnection("127.0.0.1", m_listener.m_port));
    m_peer.m_fd = m_listener.Accept();
    ASSERT_TRUE(m_peer.Send(wire::First(idFileList, {Text("a"), Int(5), Bytes("b")})));
    ASSERT_TRUE(SpinUntil([&] { return m_client.m_entries.size() == 3; }));
    EXPECT_EQ(m_client.m_entries, (std::vector<std::string>{"a", "", ""}));
    EXPECT_GT(m_client.m_nUpdates, 0);
}

TEST_F(DownloadHandling, DownloadCommandWithoutASelectionOrValidFields) {
    Connect({"/srv/f.bin"});
    m_client.m_nSelected = -1;
    m_client.OnDownload();
    ASSERT_EQ(m_client.m_boxes.size(), 1u);
    EXPECT_EQ(m_client.m_boxes[0].text, LoadClientText(IDS_SELECT_FILE));
    EXPECT_EQ(m_client.m_boxes[0].type, unsigned(MB_OK));

    m_client.m_bDataValid = false;
    m_client.Download("/srv/f.bin");
    EXPECT_EQ(m_client.m_boxes.size(), 1u);
    EXPECT_FALSE(m_client.m_bDownloading);
    EXPECT_FALSE(Exists(Target("f.bin")));

    m_client.m_bDataValid = true;
    m_client.Download("/srv/f.bin");
    Expect(Request("/srv/f.bin")); // the first request of this stream
}

} // namespace
