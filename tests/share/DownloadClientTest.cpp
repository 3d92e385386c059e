// Download handling against a raw server socket: the requests on the wire,
// the target file and its name, and the texts of every way a download ends.
#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>

#include "QBXClientTexts.h"
#include "ShareTestSupport.h"

#include <poll.h>

using namespace sharetest;

namespace {

// Every file and folder below `root`, relative to it.
std::set<std::string> Tree(const QString& root) {
    // A set makes the result independent of the order in which the file system lists its entries,
    // so that a whole tree can be compared with one expected value.
    std::set<std::string> found;
    // The dot entries would show up in every folder and are left out. Hidden and System are
    // included so that a dot file or a dangling link left behind by a download makes the
    // comparison fail too.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        found.insert(QDir(root).relativeFilePath(it.next()).toStdString());
    return found;
}

// The fixture plays the server by hand: the client under test connects to m_listener, and m_peer
// is the server's end of that connection. A test calls Connect first, then StartDownload or
// Download with Expect, then FinishDownload. The helpers assume a request window of one, where the
// client has a single request open at a time; with a larger window the reads of StartDownload
// would no longer line up with what is on the wire.
class DownloadHandling : public LeakCheckedTest {
public:
    // A failed ASSERT in SetUp keeps the test body from running, so the tests can rely on the
    // folder, the listening port and the client's settings.
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_listener.Open());
        m_folder = m_dir.filePath("downloads").toStdString();
        ASSERT_TRUE(QDir().mkdir(QString::fromStdString(m_folder)));
        m_client.m_strDownloadFolder = m_folder;
        // These cases follow an original client's exchange, one request at a
        // time (the offer has cases of its own).
        m_client.SetRequestWindow(1);
        m_client.SetOfferExtension(false);
    }

    std::string Target(const std::string& name) const { return m_folder + "/" + name; }

    // Connects the client to the raw server and gives it `names` as its list.
    void Connect(const std::vector<std::string>& names) {
        ASSERT_TRUE(m_client.OpenConnection("127.0.0.1", m_listener.Port()));
        ASSERT_TRUE(m_listener.AcceptServingEvents(m_peer));
        std::vector<WireValue> values;
        for (const std::string& name : names)
            values.push_back(WireValue::Text(name));
        // The flag of Wire marks the first message that one side sends on a connection. The list
        // is the server's first, so the messages that tests send after Connect pass false.
        ASSERT_TRUE(m_peer.Send(Wire(true, idFileList, values)));
        // Waiting for the entries matters because the list arrives through the event loop. The
        // client's list is emptied when a connection ends, so after a reconnect this does not pass
        // on the entries of the connection before.
        ASSERT_TRUE(SpinUntil([&] { return m_client.m_entries.size() >= names.size(); }));
    }

    // The next bytes that the client sends must be `bytes`.
    void Expect(const std::string& bytes) {
        // Exactly as many bytes are read as expected. Surplus bytes stay in the socket and make
        // the next Expect, or the check of the closing notice, fail. Hex keeps binary messages
        // readable in a failure report.
        EXPECT_EQ(ToHex(m_peer.Read(bytes.size())), ToHex(bytes));
    }

    // The request of the client's first message, or of a later one.
    std::string Request(const std::string& entry) {
        // The call has a side effect: it uses up the first-message form. Call it once for each
        // request that really goes out and in the same order, and not for a refused download. A
        // test that connects again has to reset m_bSentOne before its next request.
        const bool first = !m_bSentOne;
        m_bSentOne = true;
        return Wire(first, idRequestFile, {WireValue::Text(entry)});
    }

    // Starts a download of `entry` and answers with `length`, then `chunks`
    // chunks of `chunkBytes`; the request after the last chunk has been read.
    void StartDownload(const std::string& entry, int32_t length, int chunks,
                       const std::string& chunkBytes) {
        // Download sends the request for the file before it returns, so IsDownloading can be
        // checked at once, without running the event loop.
        m_client.Download(entry);
        ASSERT_TRUE(m_client.IsDownloading());
        Expect(Request(entry));
        ASSERT_TRUE(m_peer.Send(Wire(false, idFileLength, {WireValue::Int(length)})));
        // The first chunk request repeats the announced length as its value; the ones that follow
        // a chunk carry no value.
        Expect(Wire(false, idRequestChunk, {WireValue::Int(length)}));
        // A chunk is answered by one request, so on return one request is open. The test decides
        // how to answer it: with the end of the file, with another chunk or by breaking the
        // connection.
        for (int i = 0; i < chunks; ++i) {
            ASSERT_TRUE(m_peer.Send(Wire(false, idFileChunk, {WireValue::Bytes(chunkBytes)})));
            Expect(Wire(false, idRequestChunk));
        }
    }

    // Answers the open request with the end of the file. It fits only a download that should
    // succeed, since it expects the success text; tests for incomplete files send the end
    // themselves.
    void FinishDownload() {
        ASSERT_TRUE(m_peer.Send(Wire(false, idEndOfFile)));
        ASSERT_TRUE(SpinUntil([&] { return m_client.Ended(); }));
        EXPECT_EQ(m_client.LastBox(), LoadClientText(IDS_DOWNLOAD_SUCCEEDED));
    }

    // Members are destroyed in reverse order, so the folder, declared first, is removed only after
    // the client has gone and released its files.
    QTemporaryDir m_dir;
    std::string m_folder;
    RawListener m_listener;
    RawPeer m_peer;
    CRecordingDownloadClient m_client;
    // Belongs to the current connection, not to the test: true once the client's first message on
    // it has been accounted for.
    bool m_bSentOne = false;
};

// Plays the recorded exchange of a three-byte file step by step: server messages are sent, client
// messages are read and compared. The table shows one request at a time, so for larger windows the
// expected bytes are shifted: the request that the table has after the chunk is expected earlier,
// right behind the first one.
TEST_F(DownloadHandling, WorkedExchangeByteForByteWithAnyWindowOfOne) {
    // The requests ahead leave right after the first one, but never more
    // than a three-byte file needs (two): then none follows the chunk.
    for (int window : {0, 1, 2, 3}) {
        SCOPED_TRACE(window ? "window " + std::to_string(window) : std::string("default window"));
        // A client of its own for each window, since the one of the fixture is already set to one.
        // Window 0 stands for not calling SetRequestWindow at all, which tests the default.
        CRecordingDownloadClient client;
        client.m_strDownloadFolder = m_folder;
        client.SetOfferExtension(false);
        if (window > 0)
            client.SetRequestWindow(window);
        ASSERT_TRUE(client.OpenConnection("127.0.0.1", m_listener.Port()));
        RawPeer server;
        ASSERT_TRUE(m_listener.AcceptServingEvents(server));

        for (size_t i = 0; i < std::size(golden::kDownloadExchange); ++i) {
            const golden::ExchangeMessage& step = golden::kDownloadExchange[i];
            SCOPED_TRACE(step.name);
            const std::string bytes = Hex(step.hex);
            if (step.fromServer) {
                ASSERT_TRUE(server.Send(bytes));
                // The table holds messages only, not what the user does. The download is started
                // here, once the list has arrived, so that the client's next message in the table
                // is the request for the file.
                if (step.name == std::string("idFileList")) {
                    ASSERT_TRUE(SpinUntil([&] { return !client.m_entries.empty(); }));
                    client.Download("C:\\a.txt");
                }
                continue;
            }
            // The default window is treated like 2 and 3, so this test also fixes that the default
            // is larger than one.
            const bool ahead = window != 1;
            // Looking back at step i - 1 needs a table that starts with a server message, which it
            // does, because the client's download starts only in reaction to the list.
            std::string expected = bytes;
            // The answer to the length: the first request, then the one more
            // that the length allows.
            if (ahead && golden::kDownloadExchange[i - 1].name == std::string("idFileLength"))
                expected += Wire(false, idRequestChunk);
            // This request was already read together with the answer to the length. Reading for it
            // again would find nothing on the wire.
            if (ahead && golden::kDownloadExchange[i - 1].name == std::string("idFileChunk"))
                continue;
            EXPECT_EQ(ToHex(server.Read(expected.size())), ToHex(expected));
        }
        ASSERT_TRUE(SpinUntil([&] { return client.Ended(); }));
        EXPECT_EQ(client.LastBox(), LoadClientText(IDS_DOWNLOAD_SUCCEEDED));
        EXPECT_EQ(client.m_boxes.back().type, unsigned(MB_OK));
        EXPECT_EQ(ReadFile(Target("a.txt")), "ABC");
        // One range of 3 and one advance of 3: the length sets the progress range once, and the
        // whole file comes in a single chunk. The position below is back at 0 because the end of a
        // download resets it.
        EXPECT_EQ(client.m_ranges, std::vector<uint32_t>{3});
        EXPECT_EQ(client.m_advances, std::vector<uint32_t>{3});
        EXPECT_EQ(client.m_nPos, 0u);

        // Nothing else went out before the closing notice.
        client.CloseConnection();
        const std::string closing = Wire(false, idClientClosing);
        // One byte more than the notice is asked for. A request too many before it would shift the
        // bytes, and anything after it would make the result longer, so both show up as a
        // difference.
        EXPECT_EQ(ToHex(server.Read(closing.size() + 1)), ToHex(closing));
    }
}

// Each row breaks off the same download after 1024 of 5000 bytes, and the checks after it are
// shared: one reason, at most one box, no download running, the list gone, the bytes kept as the
// .part and nothing at the final name.
TEST_F(DownloadHandling, EveryWayADownloadEndsKeepsThePartialFile) {
    struct Case {
        const char* label;
        // The function gets the fixture as an argument, so that it can act on either end: on the
        // client for an own disconnect, on the peer for what the server does.
        std::function<void(DownloadHandling&)> end;
        long reason;
        uint32_t text; // 0: no box
    };
    const Case cases[] = {
        {"own disconnect", [](DownloadHandling& f) { f.m_client.CloseConnection(); },
         CQBXClient::closedByClient, IDS_DISCONNECTED},
        {"removed by the server",
         [](DownloadHandling& f) { f.m_peer.Send(Wire(false, idUserDisconnected)); },
         CQBXClient::removedByServer, 0},
        {"server stopping",
         [](DownloadHandling& f) {
             // Both messages leave in one send, so the client may read them together. The reason
             // expected is serverStopped and not removedByServer: the earlier message decides, and
             // the disconnect after it must not add a second reason or box.
             f.m_peer.Send(Wire(false, idServerStopping) + Wire(false, idUserDisconnected));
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
        // One client serves all rows and its records pile up, so they are cleared to let the
        // checks count exactly one reason and one box. The new connection starts with a first
        // message again, hence the flag.
        m_client.m_boxes.clear();
        m_client.m_reasons.clear();
        m_bSentOne = false;
        Connect({"/srv/partial.bin"});
        StartDownload("/srv/partial.bin", 5000, 1, chunk);

        c.end(*this);
        // The end reaches the client through its event loop, except for its own disconnect.
        // Waiting for the lost connection covers both.
        ASSERT_TRUE(SpinUntil([&] { return !m_client.IsConnected(); }));
        EXPECT_EQ(m_client.m_reasons, std::vector<long>{c.reason});
        if (c.text) {
            ASSERT_EQ(m_client.m_boxes.size(), 1u);
            EXPECT_EQ(m_client.m_boxes[0].text, LoadClientText(c.text));
            EXPECT_EQ(m_client.m_boxes[0].type, unsigned(MB_OK | MB_ICONERROR));
        } else {
            EXPECT_TRUE(m_client.m_boxes.empty());
        }
        EXPECT_FALSE(m_client.IsDownloading());
        EXPECT_FALSE(m_client.HoldsTarget());
        EXPECT_EQ(m_client.m_nPos, 0u);
        EXPECT_TRUE(m_client.m_entries.empty());
        // From the second row on, a .part of 1024 bytes from the row before is already there. That
        // the file still holds one chunk, and not two, shows that the client starts it over
        // instead of appending.
        EXPECT_EQ(ReadFile(Target("partial.bin.part")), chunk);
        EXPECT_FALSE(Exists(Target("partial.bin")));
        // Frees the peer for the connection that the next round accepts into it.
        m_peer.Close();
    }
}

// The connection is already dead when the download starts, so the request itself fails. All of it
// happens inside Download, and the checks need no event loop.
TEST_F(DownloadHandling, FailedRequestLeavesNoDownloadRunning) {
    Connect({"/srv/f.bin"});
    m_peer.Reset();
    // Wait for the reset to arrive without letting the client read it.
    pollfd p{m_client.Engine().m_pSocket->m_hSocket, POLLIN, 0};
    // The reset has to be there before Download sends, or the send could still succeed and the
    // failure would turn up later as a receive error. poll also returns for an error or a hang-up
    // that was not asked for, so the result 1 does not depend on how the reset is reported.
    ASSERT_EQ(poll(&p, 1, kWaitMs), 1);

    m_client.Download("/srv/f.bin");
    EXPECT_EQ(m_client.m_reasons, std::vector<long>{CQBXClient::sendFailed});
    EXPECT_EQ(m_client.LastBox(), LoadClientText(IDS_SEND_FAILED));
    EXPECT_FALSE(m_client.IsDownloading());
    EXPECT_FALSE(m_client.HoldsTarget());
    // Nothing arrived, so nothing is left: no empty .part either.
    EXPECT_EQ(Tree(m_dir.path()), std::set<std::string>{"downloads"});
}

// Walks many names over one connection. Accepted ones are finished as empty files, since only the
// name matters; refused ones must fail inside Download. The tree below the temporary folder is
// compared at the end, which also catches a file that landed outside the download folder.
TEST_F(DownloadHandling, TargetIsTheFinalComponentAndStaysInTheFolder) {
    struct Case {
        std::string entry;
        const char* target; // null: text 112 and nothing sent
    };
    // A drive prefix is dropped only at the very start of the entry and only for a letter:
    // "D:drive.txt" gives "drive.txt", but "1:digit.txt" stays whole, and in "C:\dir:x\y:z" the
    // last part keeps its colon. Slash and backslash both separate. A zero byte refuses a name
    // only when it is in the last part: "/srv/a\0/../../b" still gives "b". The explicit lengths
    // keep what follows the zero byte in the string.
    const Case cases[] = {
        {"C:\\data\\report.txt", "report.txt"},
        {"/data/report.txt", "report.txt"},
        {"plain.txt", "plain.txt"},
        {"D:drive.txt", "drive.txt"},
        {"C:report.txt", "report.txt"},
        // A colon elsewhere is part of a Linux name, so these two stay apart.
        {"/srv/backup-12:00.tar", "backup-12:00.tar"},
        {"/srv/a:same.txt", "a:same.txt"},
        {"/srv/b:same.txt", "b:same.txt"},
        {"1:digit.txt", "1:digit.txt"},
        {"C:\\dir:x\\y:z", "y:z"},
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

    // The set takes repeated targets once: three entries end as report.txt, and the later
    // downloads replace the earlier file.
    std::set<std::string> expectedTree{"downloads"};
    for (const Case& c : cases) {
        SCOPED_TRACE("entry '" + c.entry + "'");
        m_client.m_boxes.clear();
        m_client.Download(c.entry);
        if (!c.target) {
            EXPECT_EQ(m_client.LastBox(), LoadClientText(IDS_CREATE_FILE_FAILED));
            EXPECT_EQ(m_client.m_boxes.back().type, unsigned(MB_OK | MB_ICONERROR));
            EXPECT_FALSE(m_client.IsDownloading());
            continue;
        }
        // The request carries the entry unchanged, whatever the target.
        Expect(Request(c.entry));
        // The end comes without a length or a chunk, which counts as a success and leaves an empty
        // file.
        FinishDownload();
        EXPECT_TRUE(Exists(Target(c.target)));
        expectedTree.insert(std::string("downloads/") + c.target);
    }
    // Nothing went out for the refused names: the last request was the last bytes.
    m_client.CloseConnection();
    const std::string closing = Wire(false, idClientClosing);
    EXPECT_EQ(ToHex(m_peer.Read(closing.size() + 1)), ToHex(closing));
    EXPECT_EQ(Tree(m_dir.path()), expectedTree);
}

// The folder is set anew before each download on the same connection. A missing last level is
// created, a missing parent is not, and a refused folder must leave the exchange untouched: the
// next request read would show a byte sent too many.
TEST_F(DownloadHandling, DownloadFolderIsMadeOneLevelDeep) {
    struct Case {
        const char* label;
        std::string folder;
        bool created;
    };
    // For "no/such" the level "no" is missing, so making "such" fails. In the last row the path
    // goes on behind the zero byte; a client that handed it to the system as it is would create
    // "zero" and download into that.
    const Case cases[] = {
        {"missing, parent present", m_dir.filePath("new").toStdString(), true},
        {"missing, with a slash", m_dir.filePath("slash").toStdString() + "/", true},
        {"missing with its parent", m_dir.filePath("no/such").toStdString(), false},
        {"none at all", "", false},
        // Not the folder before the zero byte.
        {"with a zero byte", m_dir.filePath("zero").toStdString() + std::string("\0x", 2), false},
    };
    Connect({"/srv/f.bin"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_client.m_boxes.clear();
        m_client.m_strDownloadFolder = c.folder;
        m_client.Download("/srv/f.bin");
        if (!c.created) {
            EXPECT_EQ(m_client.LastBox(), LoadClientText(IDS_CREATE_FILE_FAILED));
            EXPECT_FALSE(m_client.IsDownloading());
            EXPECT_FALSE(Exists(m_dir.filePath("zero").toStdString()));
            continue;
        }
        Expect(Request("/srv/f.bin"));
        FinishDownload();
        // back() needs a string that is not empty. The row without a folder has left the loop
        // above, so this holds.
        EXPECT_TRUE(Exists(c.folder + (c.folder.back() == '/' ? "" : "/") + "f.bin"));
    }
}

// Two files are at stake: the final name, which keeps its old content until the download is whole,
// and the .part, which the client locks and writes. Both start longer than the three new bytes, so
// a tail that was not cut off would show.
TEST_F(DownloadHandling, TargetIsExclusiveAndOverwritten) {
    const std::string target = Target("f.bin");
    const std::string part = target + ".part";
    WriteFile(target, std::string(5000, 'o'));
    WriteFile(part, std::string(3000, 'p'));
    Connect({"/srv/f.bin"});

    // Someone else holds the .part: refused, and both files are untouched.
    const int holder = open(part.c_str(), O_RDONLY | O_CLOEXEC);
    // A flock belongs to the opened file, not to the process, so this one stands in the client's
    // way although both run in the same process. A shared lock is enough to refuse the client,
    // which therefore needs an exclusive one.
    ASSERT_EQ(flock(holder, LOCK_SH | LOCK_NB), 0);
    m_client.Download("/srv/f.bin");
    EXPECT_EQ(m_client.LastBox(), LoadClientText(IDS_CREATE_FILE_FAILED));
    EXPECT_EQ(ReadFile(target), std::string(5000, 'o'));
    EXPECT_EQ(ReadFile(part), std::string(3000, 'p'));
    // Closing the only descriptor releases the lock, and the same download can now start.
    close(holder);

    StartDownload("/srv/f.bin", 3, 1, "new");
    // Even a shared lock is refused here, so the client holds the .part exclusively for as long as
    // the download runs.
    EXPECT_FALSE(CanLock(part, LOCK_SH)) << "nobody else may open the .part meanwhile";
    EXPECT_EQ(ReadFile(target), std::string(5000, 'o'));
    FinishDownload();
    EXPECT_EQ(ReadFile(target), "new");
    // The .part was renamed to the final name, not copied.
    EXPECT_FALSE(Exists(part));
}

// Rows differ in how the server answers the pending request. Only an end of file that counts as a
// success may change the target; every broken exchange leaves the old text there, and bytes that
// did arrive are found in the .part.
TEST_F(DownloadHandling, OldContentStaysUntilTheNewCopyIsWhole) {
    const std::string old = "old content, longer than the new";
    struct Case {
        const char* label;
        std::function<void(DownloadHandling&)> answer;
        std::string left; // the target's content afterwards
    };
    // The last row is a success too: without an announced length there is nothing to fall short
    // of, so the old content gives way to an empty file.
    const Case cases[] = {
        {"no answer, then the server stops",
         [](DownloadHandling& f) {
             f.m_peer.Send(Wire(false, idServerStopping) + Wire(false, idUserDisconnected));
         },
         old},
        {"no answer, then our own disconnect",
         [](DownloadHandling& f) { f.m_client.CloseConnection(); }, old},
        {"the length, then the connection is reset",
         [](DownloadHandling& f) {
             f.m_peer.Send(Wire(false, idFileLength, {WireValue::Int(3)}));
             // Reading this request shows that the client has handled the length. If the reset
             // were sent straight after the length, it could throw away bytes that the client has
             // not read yet, and the row would test something else.
             f.Expect(Wire(false, idRequestChunk, {WireValue::Int(3)}));
             f.m_peer.Reset();
         },
         old},
        {"part of it, then the connection is reset",
         [](DownloadHandling& f) {
             f.m_peer.Send(Wire(false, idFileLength, {WireValue::Int(3)}));
             f.Expect(Wire(false, idRequestChunk, {WireValue::Int(3)}));
             f.m_peer.Send(Wire(false, idFileChunk, {WireValue::Bytes("ne")}));
             // The same for the chunk: the request proves that "ne" was taken before the
             // connection breaks.
             f.Expect(Wire(false, idRequestChunk));
             f.m_peer.Reset();
         },
         old},
        {"a whole shorter file",
         [](DownloadHandling& f) {
             f.m_peer.Send(Wire(false, idFileLength, {WireValue::Int(3)}));
             f.Expect(Wire(false, idRequestChunk, {WireValue::Int(3)}));
             f.m_peer.Send(Wire(false, idFileChunk, {WireValue::Bytes("new")}));
             f.Expect(Wire(false, idRequestChunk));
             f.m_peer.Send(Wire(false, idEndOfFile));
         },
         "new"},
        {"the end at once, without a length",
         [](DownloadHandling& f) { f.m_peer.Send(Wire(false, idEndOfFile)); }, ""},
    };
    const std::string target = Target("report.txt");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WriteFile(target, old);
        // A row may leave a .part behind, such as the one with "ne". It is removed so that what is
        // found afterwards comes from this row.
        unlink((target + ".part").c_str());
        m_bSentOne = false;
        Connect({"/srv/report.txt"});
        m_client.Download("/srv/report.txt");
        Expect(Request("/srv/report.txt"));
        // Pending, the request changes nothing of the old copy.
        EXPECT_EQ(ReadFile(target), old);
        // The lock is on the .part alone, so others can go on reading the old copy during the
        // download.
        EXPECT_TRUE(CanLock(target, LOCK_SH));
        EXPECT_FALSE(CanLock(target + ".part", LOCK_SH)) << "held for the download";

        c.answer(*this);
        ASSERT_TRUE(SpinUntil([&] { return m_client.Ended(); }));
        EXPECT_FALSE(m_client.HoldsTarget());
        EXPECT_EQ(ReadFile(target), c.left);
        // This compares pointers, not texts, which works because c refers into the array itself.
        // Index 3 is the row where part of the file arrives; a row inserted before it needs a new
        // index here.
        EXPECT_EQ(ReadFile(target + ".part"), c.label == cases[3].label ? "ne" : "");
        m_client.CloseConnection();
        m_peer.Close();
    }
}

TEST_F(DownloadHandling, OnlyATargetThatWasThereBeforeIsEmptied) {
    // Emptying a file stamps it even when it is empty; an empty download
    // writes nothing, so the stamp tells whether the client emptied it.
    const std::string target = Target("empty.bin");
    const std::string part = target + ".part";
    // The second round still finds the finished empty.bin of the first one. What is varied is the
    // .part, which is there beforehand only in that round.
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "existing" : "new");
        unlink(part.c_str());
        if (existing)
            WriteFile(part, "old content");
        m_bSentOne = false;
        Connect({"/srv/empty.bin"});
        m_client.Download("/srv/empty.bin");
        Expect(Request("/srv/empty.bin"));
        // The first value is the access time and the second the modification time, the one that is
        // compared below.
        const timespec longAgo[2] = {{946684800, 0}, {946684800, 0}};
        // The order matters: the request has been read, so the client has already opened or
        // created the .part, and creating it can no longer change the stamp. Only what happens
        // from the length on can.
        ASSERT_EQ(utimensat(AT_FDCWD, part.c_str(), longAgo, 0), 0);

        ASSERT_TRUE(m_peer.Send(Wire(false, idFileLength, {WireValue::Int(0)})));
        Expect(Wire(false, idRequestChunk, {WireValue::Int(0)}));
        FinishDownload();
        struct stat info {};
        // Renaming a file keeps its modification time, so the stamp given to the .part can be read
        // at the final name.
        ASSERT_EQ(stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_size, 0);
        // Both directions are checked: an old .part must have been emptied and carries a newer
        // time, while a new one must have kept the time set above.
        EXPECT_EQ(info.st_mtim.tv_sec != longAgo[1].tv_sec, existing);
        m_client.CloseConnection();
        m_peer.Close();
    }
}

// The name of the .part is predictable, so something else may stand there. Whatever it is, the
// download is refused inside Download, with one box and one result, before a request is sent and
// without touching the file behind the link.
TEST_F(DownloadHandling, LinksAtThePartAreRefusedAndLeftAlone) {
    const std::string victim = m_dir.filePath("victim.txt").toStdString();
    struct Case {
        const char* label;
        std::function<void(const std::string& target)> plant;
    };
    const Case cases[] = {
        {"symbolic link to a file",
         [&](const std::string& t) { ASSERT_EQ(symlink(victim.c_str(), t.c_str()), 0); }},
        {"symbolic link to nothing yet",
         [&](const std::string& t) {
             const std::string nowhere = m_dir.filePath("planted.txt").toStdString();
             ASSERT_EQ(symlink(nowhere.c_str(), t.c_str()), 0);
         }},
        {"hard link", [&](const std::string& t) { ASSERT_EQ(link(victim.c_str(), t.c_str()), 0); }},
        {"folder", [](const std::string& t) { ASSERT_EQ(mkdir(t.c_str(), 0700), 0); }},
    };
    Connect({"/srv/notes.txt"});
    // This is the path of the .part, where the client opens its file, not the final name.
    const std::string target = Target("notes.txt.part");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WriteFile(victim, "victim's own");
        // unlink removes a link and rmdir a folder. The one that does not fit what the row before
        // planted fails, and the result is ignored on purpose.
        unlink(target.c_str());
        rmdir(target.c_str());
        c.plant(target);
        m_client.m_boxes.clear();
        m_client.m_results.clear();

        m_client.Download("/srv/notes.txt");
        ASSERT_EQ(m_client.m_boxes.size(), 1u);
        EXPECT_EQ(m_client.m_boxes[0].text, LoadClientText(IDS_CREATE_FILE_FAILED));
        EXPECT_EQ(m_client.m_boxes[0].type, unsigned(MB_OK | MB_ICONERROR));
        EXPECT_EQ(m_client.m_results, std::vector{EFileResult::cannotCreate});
        EXPECT_FALSE(m_client.IsDownloading());
        EXPECT_EQ(ReadFile(victim), "victim's own");
        // Opening with permission to create would make this file through the dangling link if the
        // link were followed.
        EXPECT_FALSE(Exists(m_dir.filePath("planted.txt").toStdString()));
    }
    // Nothing went out: the next bytes are the closing notice.
    m_client.CloseConnection();
    // Passes true, unlike the closing notices of the other tests: no request went out on this
    // connection, so the notice is the client's first message.
    const std::string closing = Wire(true, idClientClosing);
    EXPECT_EQ(ToHex(m_peer.Read(closing.size() + 1)), ToHex(closing));
}

// The counterpart for the final name: a link there does not stop a download, because a rename puts
// the finished .part in place of the link and does not follow it. A folder does stop it.
TEST_F(DownloadHandling, WhatStandsAtTheFinalNameIsReplacedNotWrittenThrough) {
    const std::string victim = m_dir.filePath("victim.txt").toStdString();
    const std::string target = Target("notes.txt");
    WriteFile(victim, "victim's own");
    Connect({"/srv/notes.txt"});

    ASSERT_EQ(symlink(victim.c_str(), target.c_str()), 0);
    StartDownload("/srv/notes.txt", 3, 1, "new");
    FinishDownload();
    struct stat info {};
    // lstat looks at the link itself. stat would follow it and report a regular file even if the
    // link were still there.
    ASSERT_EQ(lstat(target.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << "the link itself is replaced";
    EXPECT_EQ(ReadFile(target), "new");
    EXPECT_EQ(ReadFile(victim), "victim's own");

    // A folder could never be replaced: refused before anything is asked
    // for, with no .part made.
    ASSERT_EQ(unlink(target.c_str()), 0);
    // A rename cannot put a file where a folder is, so without the early refusal the whole file
    // would be transferred before the failure showed.
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    m_client.Download("/srv/notes.txt");
    EXPECT_FALSE(m_client.IsDownloading());
    EXPECT_EQ(m_client.m_results.back(), EFileResult::cannotCreate);
    EXPECT_EQ(m_client.LastBox(), LoadClientText(IDS_CREATE_FILE_FAILED));
    EXPECT_FALSE(Exists(target + ".part"));
    m_client.CloseConnection();
    const std::string closing = Wire(false, idClientClosing);
    EXPECT_EQ(ToHex(m_peer.Read(closing.size() + 1)), ToHex(closing));
}

// Runs all lengths over one connection, which shows that an incomplete file ends only the download
// and not the session. The result depends on the bytes counted against the announced length when
// the end arrives.
TEST_F(DownloadHandling, AnEndBeforeOrPastTheAnnouncedLengthIsIncomplete) {
    using Result = EFileResult;
    struct Case {
        const char* label;
        int32_t length;
        std::vector<std::string> chunks;
        Result result;
    };
    const std::string full = RandomBytes(1024, 11);
    // The first row adds up: 1024 + 3 = 1027. One byte over is as incomplete as a missing one:
    // 1024 + 1 = 1025 against 1024. The length -1 is 4294967295 as an unsigned number, which 1024
    // bytes do not reach.
    const Case cases[] = {
        {"whole", 1027, {full, "abc"}, Result::arrived},
        {"empty and announced so", 0, {}, Result::arrived},
        {"the file shrank", 5000, {full}, Result::incomplete},
        {"nothing of it came", 10, {}, Result::incomplete},
        {"more than announced", 1024, {full, "x"}, Result::incomplete},
        // The length wraps at 4 GiB, so what came is counted the same way.
        {"announced with its sign bit", -1, {full}, Result::incomplete},
    };
    Connect({"/srv/f.bin"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_client.m_boxes.clear();
        m_client.m_results.clear();
        // Only the exchange up to the first chunk request is taken from the helper, because the
        // chunks of a row differ in size and StartDownload repeats a single one.
        StartDownload("/srv/f.bin", c.length, 0, "");
        std::string sent;
        for (const std::string& chunk : c.chunks) {
            ASSERT_TRUE(m_peer.Send(Wire(false, idFileChunk, {WireValue::Bytes(chunk)})));
            Expect(Wire(false, idRequestChunk));
            // Kept to compare the file with exactly this row's bytes. The .part of an incomplete
            // row is still there for the next one: after "the file shrank" it holds 1024 bytes,
            // and the row that receives nothing must not find them again.
            sent += chunk;
        }
        ASSERT_TRUE(m_peer.Send(Wire(false, idEndOfFile)));
        ASSERT_TRUE(SpinUntil([&] { return m_client.Ended(); }));

        EXPECT_EQ(m_client.m_results, std::vector{c.result});
        ASSERT_EQ(m_client.m_boxes.size(), 1u);
        if (c.result == Result::arrived) {
            EXPECT_EQ(m_client.m_boxes[0].text, LoadClientText(IDS_DOWNLOAD_SUCCEEDED));
            EXPECT_EQ(m_client.m_boxes[0].type, unsigned(MB_OK));
        } else {
            EXPECT_EQ(m_client.m_boxes[0].text, "The file was not downloaded completely.");
            EXPECT_EQ(m_client.m_boxes[0].type, unsigned(MB_OK | MB_ICONERROR));
        }
        // The whole file is in place, a partial one stays as the .part,
        // closed; the connection serves the next one.
        EXPECT_FALSE(m_client.HoldsTarget());
        EXPECT_EQ(m_client.m_nPos, 0u);
        EXPECT_EQ(ReadFile(Target(c.result == Result::arrived ? "f.bin" : "f.bin.part")), sent);
        EXPECT_TRUE(m_client.IsConnected());
        EXPECT_EQ(m_client.m_entries.size(), 1u);
    }
}

// The server breaks its own format here in ways that must not stall the exchange: each odd message
// is still answered by a request. The parts build on each other, since the client remembers the
// last length across downloads.
TEST_F(DownloadHandling, OddAnswersOfTheServer) {
    Connect({"/srv/f.bin"});

    // A trace stays active until the end of its scope, so a failure further down prints this text
    // along with the later ones. The last one added names the part that failed.
    SCOPED_TRACE("length without a value, before any length");
    m_client.Download("/srv/f.bin");
    Expect(Request("/srv/f.bin"));
    ASSERT_TRUE(m_peer.Send(Wire(false, idFileLength)));
    Expect(Wire(false, idRequestChunk)); // values and all: none
    EXPECT_EQ(m_client.m_ranges, std::vector<uint32_t>{0});

    SCOPED_TRACE("chunk without a value, then chunks that are no bytes and too long");
    const std::string longChunk = RandomBytes(3000, 4);
    ASSERT_TRUE(m_peer.Send(Wire(false, idFileChunk)));
    Expect(Wire(false, idRequestChunk));
    // A text where bytes belong adds nothing to the file but is answered, so the download goes on.
    ASSERT_TRUE(m_peer.Send(Wire(false, idFileChunk, {WireValue::Text("text")})));
    Expect(Wire(false, idRequestChunk));
    ASSERT_TRUE(m_peer.Send(Wire(false, idFileChunk, {WireValue::Bytes(longChunk)})));
    Expect(Wire(false, idRequestChunk));
    // Only the third chunk counts. It is taken whole although it is longer than the 1024 bytes of
    // the usual chunks.
    EXPECT_EQ(m_client.m_nAdvanced, 3000u);
    FinishDownload();
    EXPECT_EQ(ReadFile(Target("f.bin")), longChunk);

    SCOPED_TRACE("length without a value keeps the previous one");
    StartDownload("/srv/f.bin", 7, 1, "1234567");
    FinishDownload();
    m_client.Download("/srv/f.bin");
    Expect(Request("/srv/f.bin"));
    ASSERT_TRUE(m_peer.Send(Wire(false, idFileLength)));
    Expect(Wire(false, idRequestChunk));
    // The range of the third download is the 7 of the second one. That old length serves the
    // display only: the download ends below as a success although none of the 7 bytes came.
    EXPECT_EQ(m_client.m_ranges, (std::vector<uint32_t>{0, 7, 7}));
    FinishDownload();
}

// No download is running, so a length, a chunk, an end and two messages that belong to the other
// direction must pass without a box, a range or a reply. A reply would be the first thing Expect
// reads at the end.
TEST_F(DownloadHandling, FileMessagesOutsideADownloadAreIgnored) {
    Connect({"/srv/f.bin"});
    ASSERT_TRUE(m_peer.Send(Wire(false, idFileLength, {WireValue::Int(10)}) +
                            Wire(false, idFileChunk, {WireValue::Bytes("stray")}) +
                            Wire(false, idEndOfFile) + Wire(false, idRequestFile) +
                            Wire(false, idClientClosing)));
    // The list that follows shows that all before it has been handled.
    ASSERT_TRUE(m_peer.Send(Wire(false, idFileList, {WireValue::Text("/srv/g.bin")})));
    // The second list is added to the first instead of replacing it, hence two entries.
    ASSERT_TRUE(SpinUntil([&] { return m_client.m_entries.size() == 2; }));
    EXPECT_TRUE(m_client.m_boxes.empty());
    EXPECT_TRUE(m_client.m_ranges.empty());
    EXPECT_TRUE(m_client.IsConnected());
    EXPECT_EQ(m_client.m_entries, (std::vector<std::string>{"/srv/f.bin", "/srv/g.bin"}));

    // The first bytes that reach the server are the request of this download.
    m_client.Download("/srv/g.bin");
    Expect(Request("/srv/g.bin"));
}

// A value of the wrong type keeps its place as an empty entry instead of being skipped, so the
// number and order of entries match the message.
TEST_F(DownloadHandling, ListValuesThatAreNoTextGiveEmptyEntries) {
    ASSERT_TRUE(m_client.OpenConnection("127.0.0.1", m_listener.Port()));
    ASSERT_TRUE(m_listener.AcceptServingEvents(m_peer));
    ASSERT_TRUE(m_peer.Send(
        Wire(true, idFileList, {WireValue::Text("a"), WireValue::Int(5), WireValue::Bytes("b")})));
    ASSERT_TRUE(SpinUntil([&] { return m_client.m_entries.size() == 3; }));
    EXPECT_EQ(m_client.m_entries, (std::vector<std::string>{"a", "", ""}));
    EXPECT_GT(m_client.m_nUpdates, 0);
}

} // namespace
