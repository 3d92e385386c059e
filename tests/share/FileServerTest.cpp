// File serving against raw client sockets: what goes on the wire, what the
// log says and in which order, and what becomes of requests it cannot serve.
#include <QDir>
#include <QTemporaryDir>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "DisplayText.h"
#include "QBXServerTexts.h"
#include "ShareTestSupport.h"
#include "SparseFile.h"

using namespace sharetest;

namespace {

// The name must be passed in as the log shows it, already escaped: a file called C:\a.txt has to
// come in with its backslash doubled, while plain temporary paths can be passed as they are.
std::string Started(const std::string& name) {
    return FormatText(kTextUploadStarted, name);
}

// Fixture that gives a test its own temporary folder and a running server. The server starts with
// nothing shared; a test adds files to m_shared afterwards and connects its peers after that,
// because the expected list is built from m_shared at the moment of connecting.
class FileServing : public LeakCheckedTest {
public:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_server.Start());
    }

    // Builds the path without looking at the disk, so it also serves for files that are missing on
    // purpose or are created later by other means than Share.
    std::string PathOf(const std::string& name) const {
        return m_dir.filePath(QString::fromStdString(name)).toStdString();
    }

    // Writes a file and puts it at the bottom of the shared list.
    std::string Share(const std::string& name, const std::string& bytes) {
        // The returned string is the very text that goes into the list. Requests must carry it
        // unchanged to be found there, and the log lines are compared against it as well.
        const std::string path = PathOf(name);
        WriteFile(path, bytes);
        m_server.m_shared.push_back(path);
        return path;
    }

    // Rebuilds the list message from the current m_shared, in order and with duplicates kept. It
    // is flagged as a first message because the list is the first thing the server sends on a
    // connection; an empty m_shared gives the message without values.
    std::string ListBytes() const {
        std::vector<WireValue> values;
        for (const std::string& item : m_server.m_shared)
            values.push_back(WireValue::Text(item));
        return Wire(true, idFileList, values);
    }

    // A raw client that has been admitted and has read the file list.
    void Connect(RawPeer& peer) {
        // Reading exactly as many bytes as the list has leaves the stream at the start of the next
        // answer, which the later exact reads depend on. The function must return void, since
        // ASSERT macros leave a function by a plain return.
        ASSERT_TRUE(peer.Open(m_server.Port()));
        const std::string list = ListBytes();
        ASSERT_EQ(ToHex(peer.Read(list.size())), ToHex(list));
    }

    // Downloads `path` over `peer` chunk by chunk, as the client does.
    void Download(RawPeer& peer, const std::string& path, const std::string& bytes,
                  bool firstMessage) {
        // The exchange runs in lockstep: request, length, chunk request with that length, then a
        // chunk for a chunk request until the end. With 1025 bytes that is a chunk of 1024, a
        // chunk of 1, and a third chunk request that is answered by the end message. Pass
        // firstMessage as true only when the peer has sent nothing before.
        ASSERT_TRUE(peer.Send(Wire(firstMessage, idRequestFile, {WireValue::Text(path)})));
        const std::string length =
            Wire(false, idFileLength, {WireValue::Int(int32_t(bytes.size()))});
        ASSERT_EQ(ToHex(peer.Read(length.size())), ToHex(length));
        ASSERT_TRUE(
            peer.Send(Wire(false, idRequestChunk, {WireValue::Int(int32_t(bytes.size()))})));
        // The request sent in the loop body asks for what follows the chunk just read, so after
        // the last chunk it is the one that brings the end message. An empty file skips the loop,
        // and the chunk request above brings the end directly.
        for (size_t at = 0; at < bytes.size(); at += 1024) {
            const std::string chunk =
                Wire(false, idFileChunk, {WireValue::Bytes(bytes.substr(at, 1024))});
            ASSERT_EQ(peer.Read(chunk.size()), chunk) << "chunk at " << at;
            ASSERT_TRUE(peer.Send(Wire(false, idRequestChunk)));
        }
        // The end message gives back the values of the chunk request it answers. For an empty file
        // that is the first request, which carried the length 0; otherwise it is a later one,
        // which carried nothing.
        const std::string end = Wire(false, idEndOfFile,
                                     bytes.empty() ? std::vector<WireValue>{WireValue::Int(0)}
                                                   : std::vector<WireValue>{});
        ASSERT_EQ(ToHex(peer.Read(end.size())), ToHex(end));
    }

    // Says goodbye and reads the farewell as the very next bytes, so an unexpected answer still in
    // the stream makes the comparison fail.
    void Leave(RawPeer& peer) {
        ASSERT_TRUE(peer.Send(Wire(false, idClientClosing)));
        const std::string bye = Wire(false, idUserDisconnected);
        ASSERT_EQ(ToHex(peer.Read(bye.size())), ToHex(bye));
        // Waits until no user at all is left, so this helper fits tests with a single connected
        // peer. A table-driven test also needs the wait, or the next case would start while the
        // old user is still counted.
        ASSERT_TRUE(SpinUntil([&] { return m_server.GetUserCount() == 0; }));
    }

    // Declared before the server and therefore destroyed after it: the folder is removed when the
    // server object is already gone.
    QTemporaryDir m_dir;
    CRecordingFileServer m_server;
    // The value -1 means that nothing is held. The prepare step of a case opens the descriptor and
    // the loop that ran the case closes it once the peer has left, which also drops the lock.
    int m_heldFd = -1; // a writer's lock that a case holds
};

TEST_F(FileServing, WorkedExchangeByteForByte) {
    // The example names its file C:\a.txt; here that is a plain relative name.
    const QString previous = QDir::currentPath();
    // The shared name is relative, so the server finds the file through the working directory.
    // That directory belongs to the whole process, which is why the previous one is put back at
    // the end of the test.
    ASSERT_TRUE(QDir::setCurrent(m_dir.path()));
    WriteFile("C:\\a.txt", "ABC");
    // Assigned directly instead of through Share, which would put the temporary folder in front of
    // the name and so change the bytes on the wire.
    m_server.m_shared = {"C:\\a.txt"};

    RawPeer peer;
    ASSERT_TRUE(peer.Open(m_server.Port()));
    // The table holds both directions in the order they occur. Server steps are read and compared,
    // client steps are sent as they stand, so the bytes of both sides come from the table and not
    // from Wire.
    for (const golden::ExchangeMessage& step : golden::kDownloadExchange) {
        SCOPED_TRACE(step.name);
        const std::string bytes = Hex(step.hex);
        if (step.fromServer) {
            EXPECT_EQ(ToHex(peer.Read(bytes.size())), ToHex(bytes));
        } else {
            ASSERT_TRUE(peer.Send(bytes));
        }
    }
    // The log shows the backslash doubled, so no name can pass for an escape.
    EXPECT_EQ(m_server.m_log,
              (std::vector<std::string>{kTextClientConnected, Started("C:\\\\a.txt"),
                                        kTextUploadCompleted}));
    Leave(peer);
    QDir::setCurrent(previous);
}

TEST_F(FileServing, CompleteDownloadsLogTheirLinesInOrder) {
    struct Case {
        const char* label;
        size_t size;
    };
    // The sizes sit on both sides of the 1024-byte chunk. 1024 must give one chunk and no empty
    // one after it, 1025 gives a second chunk of one byte, and 10 * 1024 + 17 = 10257 gives eleven
    // chunks, the last with 17 bytes.
    const Case cases[] = {{"empty", 0},
                          {"one byte", 1},
                          {"one full chunk", 1024},
                          {"a chunk and a byte", 1025},
                          {"many chunks", 10 * 1024 + 17}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // One server runs through all the cases, so its records are emptied first; otherwise the
        // exact comparisons below would also see the lines and boxes of earlier cases.
        m_server.m_shared.clear();
        m_server.m_log.clear();
        m_server.m_boxes.clear();
        const std::string bytes = RandomBytes(c.size, uint32_t(c.size));
        const std::string path = Share("file.bin", bytes);

        RawPeer peer;
        Connect(peer);
        Download(peer, path, bytes, true);
        // Checked before the client leaves: it is the end of the file that closes it, not the
        // departure.
        EXPECT_FALSE((m_server.GetOpenFileCount() > 0));
        Leave(peer);

        EXPECT_EQ(m_server.m_log,
                  (std::vector<std::string>{kTextClientConnected, Started(path),
                                            kTextUploadCompleted, kTextClientDisconnected}));
        ASSERT_EQ(m_server.m_boxes, std::vector<std::string>{kTextClientClosed});
        // The box types are not cleared between cases, so the last entry is the one that belongs
        // to this case. The assertion above has made sure that a box was shown.
        EXPECT_EQ(m_server.m_boxTypes.back(), unsigned(MB_OK | MB_ICONERROR));
    }
}

TEST_F(FileServing, EmptySharedListSendsAListWithoutValues) {
    RawPeer peer;
    ASSERT_TRUE(peer.Open(m_server.Port()));
    // A client is greeted with the list message even when there is nothing to offer, so it need
    // not guess whether a list is still on its way.
    const std::string list = Wire(true, idFileList);
    EXPECT_EQ(ToHex(peer.Read(list.size())), ToHex(list));
    EXPECT_EQ(m_server.m_log, std::vector<std::string>{kTextClientConnected});
    Leave(peer);
}

TEST_F(FileServing, NameListedTwiceIsSentTwiceAndServed) {
    const std::string bytes = RandomBytes(2000, 7);
    const std::string path = Share("twice.bin", bytes);
    m_server.m_shared.push_back(path);

    RawPeer peer;
    Connect(peer); // the list holds the name twice
    Download(peer, path, bytes, true);
    // The flag is false because it marks the first message of a connection, not of a download. The
    // second pass must send the whole 2000 bytes again from the start, as chunks of 1024 and 976.
    Download(peer, path, bytes, false);
    EXPECT_EQ(m_server.m_log,
              (std::vector<std::string>{kTextClientConnected, Started(path), kTextUploadCompleted,
                                        Started(path), kTextUploadCompleted}));
    Leave(peer);
}

TEST_F(FileServing, TwoDownloadsInARowOnOneConnection) {
    // The first file ends in a partial chunk, 3000 = 2 * 1024 + 952, and the second fills exactly
    // one. The second must begin at its own first byte, with no reading position left over from
    // the first.
    const std::string first = RandomBytes(3000, 1);
    const std::string second = RandomBytes(1024, 2);
    const std::string a = Share("a.bin", first);
    const std::string b = Share("b.bin", second);

    RawPeer peer;
    Connect(peer);
    Download(peer, a, first, true);
    Download(peer, b, second, false);
    EXPECT_EQ(m_server.m_log,
              (std::vector<std::string>{kTextClientConnected, Started(a), kTextUploadCompleted,
                                        Started(b), kTextUploadCompleted}));
    Leave(peer);
}

TEST_F(FileServing, ClientLeavingMidTransferClosesTheFile) {
    const std::string bytes = RandomBytes(5000, 3);
    const std::string path = Share("big.bin", bytes);

    RawPeer peer;
    Connect(peer);
    ASSERT_TRUE(peer.Send(Wire(true, idRequestFile, {WireValue::Text(path)})));
    // Only the size of this message matters here. An Int takes the same room whatever its value,
    // so a length of 0 measures the message that carries 5000.
    peer.Read(Wire(false, idFileLength, {WireValue::Int(0)}).size());
    ASSERT_TRUE(peer.Send(Wire(false, idRequestChunk, {WireValue::Int(5000)})));
    peer.Read(Wire(false, idFileChunk, {WireValue::Bytes(bytes.substr(0, 1024))}).size());
    ASSERT_TRUE((m_server.GetOpenFileCount() > 0));
    // The server holds a shared lock on the file it is serving: an exclusive lock is refused while
    // another shared one is granted. After the departure below the exclusive lock must succeed,
    // which shows that the descriptor was closed too.
    EXPECT_FALSE(CanLock(path, LOCK_EX)) << "writers are kept out while a file is served";
    EXPECT_TRUE(CanLock(path, LOCK_SH)) << "readers are not";

    Leave(peer);
    // No completion line may appear, since the client took one chunk of five and then left.
    EXPECT_EQ(m_server.m_log, (std::vector<std::string>{kTextClientConnected, Started(path),
                                                        kTextClientDisconnected}));
    EXPECT_EQ(m_server.m_boxes, std::vector<std::string>{kTextClientClosed});
    EXPECT_FALSE((m_server.GetOpenFileCount() > 0));
    EXPECT_TRUE(CanLock(path, LOCK_EX));
}

// What a client sends after its leave notice, in the same batch, reaches a
// user that is gone: answering it would report the same departure again.
TEST_F(FileServing, RequestsAfterTheLeaveNoticeAreNotAnswered) {
    const std::string path = Share("x.bin", "x");
    RawPeer peer;
    Connect(peer);
    // The three messages are joined into one send so that the requests reach the server together
    // with the notice. The path is a shared one, so a request that was still handled would show up
    // as a start line in the log.
    ASSERT_TRUE(peer.Send(Wire(true, idClientClosing) +
                          Wire(false, idRequestFile, {WireValue::Text(path)}) +
                          Wire(false, idRequestFile, {WireValue::Text(path)})));
    ASSERT_TRUE(SpinUntil([&] { return !m_server.m_boxes.empty(); }));
    EXPECT_EQ(m_server.m_reasons, std::vector<int>{CQBXServer::userClosed});
    EXPECT_EQ(m_server.m_boxes, std::vector<std::string>{kTextClientClosed});
    EXPECT_EQ(m_server.m_log,
              (std::vector<std::string>{kTextClientConnected, kTextClientDisconnected}));
    EXPECT_FALSE((m_server.GetOpenFileCount() > 0));
}

TEST_F(FileServing, EveryDisconnectReasonShowsItsText) {
    struct Case {
        const char* label;
        std::function<void(RawPeer&)> leave;
        int reason;
        const char* box;
    };
    // An announced leave and a mere close are told apart by their reason, although the client is
    // gone in both. The byte string is given its length of 10 explicitly, because its zero bytes
    // would otherwise end it early.
    const Case cases[] = {
        {"announced leave", [](RawPeer& p) { ASSERT_TRUE(p.Send(Wire(true, idClientClosing))); },
         CQBXServer::userClosed, kTextClientClosed},
        {"bytes that are no message",
         [](RawPeer& p) { ASSERT_TRUE(p.Send(std::string("\x34\x12\0\0\0\0\0\0\0\0", 10))); },
         CQBXServer::receiveError, kTextReceiveError},
        {"closed without notice", [](RawPeer& p) { p.Close(); }, CQBXServer::receiveError,
         kTextReceiveError},
        // The engine's farewell cannot reach a reset connection either.
        {"reset", [](RawPeer& p) { p.Reset(); }, CQBXServer::sendError, kTextSendError},
    };
    Share("x.bin", "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_server.m_log.clear();
        m_server.m_boxes.clear();
        m_server.m_reasons.clear();
        RawPeer peer;
        Connect(peer);
        c.leave(peer);
        // The box is the sign that the departure has been dealt with. The exact one-element
        // comparisons that follow then show that a single departure gives one reason, one box and
        // one disconnection line.
        ASSERT_TRUE(SpinUntil([&] { return !m_server.m_boxes.empty(); }));
        EXPECT_EQ(m_server.m_reasons, std::vector<int>{c.reason});
        EXPECT_EQ(m_server.m_boxes, std::vector<std::string>{c.box});
        EXPECT_EQ(m_server.m_log,
                  (std::vector<std::string>{kTextClientConnected, kTextClientDisconnected}));
        EXPECT_EQ(m_server.GetUserCount(), 0);
        // The farewell can be read only where the peer still has a working connection: after an
        // announced leave and after unreadable bytes. The peer that closed is no longer open, and
        // the reset one is ruled out by its reason.
        if (c.reason != CQBXServer::sendError && peer.IsOpen()) {
            const std::string bye = Wire(false, idUserDisconnected);
            EXPECT_EQ(ToHex(peer.Read(bye.size())), ToHex(bye));
        }
    }
}

TEST_F(FileServing, FailedSendsLogTheDisconnectionFirst) {
    const std::string path = Share("x.bin", "x");

    // The list cannot reach a client that reset before it was admitted.
    {
        // Connect cannot be used here, as it would read the list and so wait for the admission
        // that the reset has to come before.
        RawPeer peer;
        ASSERT_TRUE(peer.Open(m_server.Port()));
        peer.Reset();
        ASSERT_TRUE(SpinUntil([&] { return m_server.m_log.size() >= 2; }));
        // The connection line is written after the list is sent. A failing send handles the
        // departure on the spot, so the disconnection gets into the log first and the connection
        // line follows it.
        EXPECT_EQ(m_server.m_log,
                  (std::vector<std::string>{kTextClientDisconnected, kTextClientConnected}));
        EXPECT_EQ(m_server.m_boxes, std::vector<std::string>{kTextSendError});
    }
    m_server.m_log.clear();
    m_server.m_boxes.clear();

    // The length cannot reach a client that reset right after its request.
    {
        RawPeer peer;
        Connect(peer);
        ASSERT_TRUE(peer.Send(Wire(true, idRequestFile, {WireValue::Text(path)})));
        peer.Reset();
        ASSERT_TRUE(SpinUntil([&] { return m_server.m_log.size() >= 3; }));
        // The same order one step later: the start line comes after the sending of the length, so
        // the disconnection caused by that failed send stands in front of it.
        EXPECT_EQ(m_server.m_log,
                  (std::vector<std::string>{kTextClientConnected, kTextClientDisconnected,
                                            Started(path)}));
        EXPECT_EQ(m_server.m_boxes, std::vector<std::string>{kTextSendError});
        // The file had been opened to learn its length, so the failed send must also have closed
        // it again.
        EXPECT_FALSE((m_server.GetOpenFileCount() > 0));
    }
    m_server.m_log.clear();
    m_server.m_boxes.clear();

    // The end of the file cannot reach a client that reset after asking for it.
    {
        const std::string empty = Share("empty.bin", "");
        RawPeer peer;
        Connect(peer);
        ASSERT_TRUE(peer.Send(Wire(true, idRequestFile, {WireValue::Text(empty)})));
        const std::string length = Wire(false, idFileLength, {WireValue::Int(0)});
        ASSERT_EQ(ToHex(peer.Read(length.size())), ToHex(length));
        ASSERT_TRUE(peer.Send(Wire(false, idRequestChunk, {WireValue::Int(0)})));
        peer.Reset();
        ASSERT_TRUE(SpinUntil([&] { return m_server.m_log.size() >= 4; }));
        // At the end of a file the order is the other way round: completion is logged before the
        // disconnection that the failed end message causes. The client never read that message,
        // yet the upload counts as completed.
        EXPECT_EQ(m_server.m_log,
                  (std::vector<std::string>{kTextClientConnected, Started(empty),
                                            kTextUploadCompleted, kTextClientDisconnected}));
        EXPECT_EQ(m_server.m_boxes, std::vector<std::string>{kTextSendError});
    }
}

TEST_F(FileServing, OneAtATimeASecondClientIsRefusedWhileTheFirstTransfers) {
    m_server.SetMaxClients(1);
    const std::string bytes = RandomBytes(4000, 9);
    const std::string path = Share("f.bin", bytes);

    RawPeer first;
    Connect(first);
    ASSERT_TRUE(first.Send(Wire(true, idRequestFile, {WireValue::Text(path)})));
    first.Read(Wire(false, idFileLength, {WireValue::Int(0)}).size());
    // Asking for a chunk and reading it puts the first client in the middle of its transfer before
    // the second one tries to connect.
    ASSERT_TRUE(first.Send(Wire(false, idRequestChunk, {WireValue::Int(4000)})));
    const std::string chunk = Wire(false, idFileChunk, {WireValue::Bytes(bytes.substr(0, 1024))});
    ASSERT_EQ(first.Read(chunk.size()), chunk);

    RawPeer second;
    ASSERT_TRUE(second.Open(m_server.Port()));
    // The refused client is closed without a message, and the checks below show that it leaves no
    // trace in the user count, the log or the boxes.
    EXPECT_TRUE(second.WaitForClose());
    EXPECT_EQ(m_server.GetUserCount(), 1);
    EXPECT_EQ(m_server.m_log, (std::vector<std::string>{kTextClientConnected, Started(path)}));
    EXPECT_TRUE(m_server.m_boxes.empty());

    // Starts at 1024 because the first chunk has been read already. The 4000 bytes leave chunks at
    // 1024, 2048 and 3072, the last with 928 bytes, and the transfer must go on as if nobody had
    // knocked.
    for (size_t at = 1024; at < bytes.size(); at += 1024) {
        ASSERT_TRUE(first.Send(Wire(false, idRequestChunk)));
        const std::string next =
            Wire(false, idFileChunk, {WireValue::Bytes(bytes.substr(at, 1024))});
        ASSERT_EQ(first.Read(next.size()), next);
    }
    ASSERT_TRUE(first.Send(Wire(false, idRequestChunk)));
    const std::string end = Wire(false, idEndOfFile);
    ASSERT_EQ(first.Read(end.size()), end);
    EXPECT_EQ(m_server.m_log.back(), kTextUploadCompleted);
    Leave(first);
}

TEST_F(FileServing, UnservableRequestsAreLoggedAndServingGoesOn) {
    // What a case sends and what it must lead to. An empty answers string means the server stays
    // silent towards the client and the outcome shows in the log alone; lines leaves out the
    // connection line, which the loop adds.
    struct Expect {
        std::string requests; // the peer's first messages
        std::string answers;  // all that may come back for them
        std::vector<std::string> lines;
    };
    struct Case {
        const char* label;
        // A function rather than ready data, because the paths depend on the fixture's folder and
        // the files must be made after the loop has cleared the shared list.
        std::function<Expect(FileServing&)> prepare;
    };
    const Case cases[] = {
        {"name not in the list",
         [](FileServing&) {
             return Expect{Wire(true, idRequestFile, {WireValue::Text("/etc/hostname")}),
                           "",
                           {FormatText(kTextFileNotShared, "/etc/hostname")}};
         }},
        {"request without a name",
         [](FileServing&) {
             // A missing name is treated like an empty one, which is not in the list. The next
             // case shows the same for a value of another kind: the number 7 is not turned into a
             // name and is logged as empty too.
             return Expect{Wire(true, idRequestFile), "", {FormatText(kTextFileNotShared, "")}};
         }},
        {"name that is no text",
         [](FileServing&) {
             return Expect{Wire(true, idRequestFile, {WireValue::Int(7)}),
                           "",
                           {FormatText(kTextFileNotShared, "")}};
         }},
        {"listed file that is gone",
         [](FileServing& f) {
             // Listed without being written, so the name passes the check against the list and
             // fails only when the file is opened.
             const std::string path = f.PathOf("gone.bin");
             f.m_server.m_shared.push_back(path);
             return Expect{Wire(true, idRequestFile, {WireValue::Text(path)}),
                           "",
                           {FormatText(kTextFileCannotBeOpened, path)}};
         }},
        {"listed file that a writer holds",
         [](FileServing& f) {
             const std::string path = f.Share("held.bin", "held");
             // flock locks belong to the open file description, not to the process. This separate
             // open therefore conflicts with the server's own lock even though both live in the
             // test process.
             f.m_heldFd = open(path.c_str(), O_RDWR | O_CLOEXEC);
             EXPECT_EQ(flock(f.m_heldFd, LOCK_EX | LOCK_NB), 0);
             return Expect{Wire(true, idRequestFile, {WireValue::Text(path)}),
                           "",
                           {FormatText(kTextFileCannotBeOpened, path)}};
         }},
        {"listed file whose read fails",
         [](FileServing& f) {
             // Its descriptor turns write-only after the length has gone out.
             const std::string path = f.Share("unreadable.bin", RandomBytes(1500, 9));
             // The hook runs inside the server just before it makes a chunk, when the length has
             // already been sent. A file made unreadable any earlier would fail at opening, which
             // is another case.
             f.m_server.m_beforeNextChunk = [path](CRecordingFileServer& server) {
                 const int writeOnly = open(path.c_str(), O_WRONLY | O_CLOEXEC);
                 // dup2 puts the write-only file under the descriptor number the server already
                 // uses. The server's next read on it fails, while the number stays valid for the
                 // server to close. front() is the right user because one peer is connected.
                 dup2(writeOnly,
                      server.GetServedFile(server.m_userManager.m_users.front().m_userId)->m_hFile);
                 close(writeOnly);
             };
             // Both requests go out together but only the length comes back. For a plain request
             // the failed read is logged and the chunk request stays unanswered.
             return Expect{Wire(true, idRequestFile, {WireValue::Text(path)}) +
                               Wire(false, idRequestChunk, {WireValue::Int(1500)}),
                           Wire(false, idFileLength, {WireValue::Int(1500)}),
                           {Started(path), FormatText(kTextFileCannotBeRead, path)}};
         }},
        {"chunk request with no file open",
         [](FileServing&) {
             // Neither an answer nor a log line is expected, so nothing here can be waited for.
             // The download that follows in the loop is what would reveal a stray answer.
             return Expect{Wire(true, idRequestChunk), "", {}};
         }},
        {"file left open by an unserved request",
         [](FileServing& f) {
             // The first request opens the file and the second, which cannot be served, must close
             // it again. The chunk request after them then finds no open file and gets no chunk of
             // open.bin.
             const std::string path = f.Share("open.bin", "open");
             return Expect{Wire(true, idRequestFile, {WireValue::Text(path)}) +
                               Wire(false, idRequestFile, {WireValue::Text("/etc/hostname")}) +
                               Wire(false, idRequestChunk),
                           Wire(false, idFileLength, {WireValue::Int(4)}),
                           {Started(path), FormatText(kTextFileNotShared, "/etc/hostname")}};
         }},
    };
    const std::string good = RandomBytes(1500, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_server.m_shared.clear();
        m_server.m_log.clear();
        const std::string goodPath = Share("good.bin", good);
        // Has to run before Connect, since the case may share another file and the list the peer
        // expects is built from what is shared by then.
        const Expect expect = c.prepare(*this);

        RawPeer peer;
        Connect(peer);
        ASSERT_TRUE(peer.Send(expect.requests));
        // The 1 stands for the connection line. Waiting for the exact count also means that one
        // line too many makes the case fail.
        ASSERT_TRUE(SpinUntil([&] { return m_server.m_log.size() == 1 + expect.lines.size(); }));
        EXPECT_FALSE((m_server.GetOpenFileCount() > 0));
        if (!expect.answers.empty()) {
            ASSERT_EQ(ToHex(peer.Read(expect.answers.size())), ToHex(expect.answers));
        }
        // A stray answer would come before those of the next request.
        Download(peer, goodPath, good, false);
        EXPECT_FALSE((m_server.GetOpenFileCount() > 0));
        Leave(peer);

        // The full log is put together from the connection line, the lines of the case and those
        // of the good download, so a wrong order is caught as well as a missing or extra line.
        std::vector<std::string> log{kTextClientConnected};
        log.insert(log.end(), expect.lines.begin(), expect.lines.end());
        log.insert(log.end(), {Started(goodPath), kTextUploadCompleted, kTextClientDisconnected});
        EXPECT_EQ(m_server.m_log, log);
        // Closing the descriptor drops the lock, and -1 keeps the next case from closing the same
        // number a second time.
        if (m_heldFd >= 0)
            close(m_heldFd);
        m_heldFd = -1;
    }
}

TEST_F(FileServing, RequestWhileAFileIsOpenServesTheNewOne) {
    const std::string first = RandomBytes(4096, 11);
    const std::string second = RandomBytes(1500, 12);
    const std::string a = Share("a.bin", first);
    const std::string b = Share("b.bin", second);

    RawPeer peer;
    Connect(peer);
    // Takes one chunk of the first file and then asks for another, so the server has a file open
    // and partly read when the new request arrives.
    ASSERT_TRUE(peer.Send(Wire(true, idRequestFile, {WireValue::Text(a)})));
    peer.Read(Wire(false, idFileLength, {WireValue::Int(0)}).size());
    ASSERT_TRUE(peer.Send(Wire(false, idRequestChunk, {WireValue::Int(4096)})));
    peer.Read(Wire(false, idFileChunk, {WireValue::Bytes(first.substr(0, 1024))}).size());

    Download(peer, b, second, false);
    EXPECT_TRUE(CanLock(a, LOCK_EX)) << "the first file was closed";
    // The abandoned file has a start line but no completion line; the one completion belongs to
    // the second file.
    EXPECT_EQ(m_server.m_log, (std::vector<std::string>{kTextClientConnected, Started(a),
                                                        Started(b), kTextUploadCompleted}));
    Leave(peer);
}

TEST_F(FileServing, ServesExactlyTheLengthItAnnounced) {
    struct Case {
        const char* label;
        size_t size;
        // What happens to the file between its length and its first chunk.
        std::function<void(const std::string& path)> change;
        // The smaller of the announced length and what the file still holds when it is read. Bytes
        // added later are never sent, and bytes cut off are not made up for.
        size_t served;
    };
    // Returns a function that remembers the length, so that the cases can name the cut in the
    // table and have it done later, from the hook.
    const auto cutTo = [](off_t length) {
        return [length](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), length), 0); };
    };
    const auto grow = [](const std::string& path) {
        std::ofstream(path, std::ios::binary | std::ios::app) << RandomBytes(3000, 21);
    };
    // Cut to 1500, the client gets chunks of 1024 and 476 and then the end, although 5000 was
    // announced. Grown from 2000 to 5000, it gets 1024 and 976. A file that was empty at its
    // request ends at once, whatever has been added since.
    const Case cases[] = {
        {"unchanged", 5000, [](const std::string&) {}, 5000},
        {"shrunk within a chunk", 5000, cutTo(1500), 1500},
        {"shrunk to a chunk's end", 5000, cutTo(2048), 2048},
        {"emptied", 5000, cutTo(0), 0},
        {"grown", 2000, grow, 2000},
        {"grown from empty", 0, grow, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_server.m_shared.clear();
        m_server.m_log.clear();
        const std::string bytes = RandomBytes(c.size, 20);
        const std::string path = Share("changing.bin", bytes);
        const int32_t announced = int32_t(c.size);

        RawPeer peer;
        Connect(peer);
        ASSERT_TRUE(peer.Send(Wire(true, idRequestFile, {WireValue::Text(path)})));
        const std::string length = Wire(false, idFileLength, {WireValue::Int(announced)});
        ASSERT_EQ(ToHex(peer.Read(length.size())), ToHex(length));
        // Set once the length has been read, so the change falls between the announcement and the
        // first chunk. The lambda refers to the variables of this round and is meant to run within
        // it.
        m_server.m_beforeNextChunk = [&](CRecordingFileServer&) { c.change(path); };
        // Taken from the file before the hook changes it. What is served is a prefix of the
        // original bytes in all the cases, also where the file has grown.
        const std::string served = ReadFile(path).substr(0, c.served);
        ASSERT_TRUE(peer.Send(Wire(false, idRequestChunk, {WireValue::Int(announced)})));
        for (size_t at = 0; at < c.served; at += 1024) {
            const std::string chunk =
                Wire(false, idFileChunk, {WireValue::Bytes(served.substr(at, 1024))});
            ASSERT_EQ(ToHex(peer.Read(chunk.size())), ToHex(chunk)) << "chunk at " << at;
            ASSERT_TRUE(peer.Send(Wire(false, idRequestChunk)));
        }
        // When nothing is served, the end answers the request that carried the announced length
        // and gives it back: the emptied file ends with the value 5000, not 0. After at least one
        // chunk it answers a request without values.
        const std::string end =
            Wire(false, idEndOfFile,
                 c.served == 0 ? std::vector{WireValue::Int(announced)} : std::vector<WireValue>{});
        ASSERT_EQ(ToHex(peer.Read(end.size())), ToHex(end));
        EXPECT_FALSE((m_server.GetOpenFileCount() > 0));
        EXPECT_EQ(m_server.m_log, (std::vector<std::string>{kTextClientConnected, Started(path),
                                                            kTextUploadCompleted}));
        Leave(peer);
    }
}

TEST_F(FileServing, NamesFromTheNetworkAreLoggedAsOneEscapedLine) {
    struct Case {
        std::string name;
        std::string shown;
    };
    // Control bytes become escapes, and a backslash is doubled so that a typed \n differs from a
    // real line break. Valid UTF-8 text stays readable, while stray bytes are shown as hex one by
    // one. The pair c2 9b is valid UTF-8 but encodes a control character, so it is escaped too.
    const Case cases[] = {
        {"\x1b]0;PWNED\a\x1b[2J\nfake-entry", "\\x1b]0;PWNED\\x07\\x1b[2J\\nfake-entry"},
        {"a\r\nThe client is connected.", "a\\r\\nThe client is connected."},
        {"tab\there del\x7f", "tab\\there del\\x7f"},
        {"not\\nan escape", "not\\\\nan escape"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"bad \xff\xc3 utf-8 \xc2\x9b", "bad \\xff\\xc3 utf-8 \\xc2\\x9b"},
    };
    // A shared file whose own name holds a line break is logged the same way.
    const std::string folder = m_dir.path().toStdString() + "/";
    const std::string shared = Share("line\nbreak.bin", "abc");
    RawPeer peer;
    Connect(peer);
    bool first = true;
    std::vector<std::string> log{kTextClientConnected};
    for (const Case& c : cases) {
        // No answer comes back for these names, so the requests are sent without waiting. The
        // download after the loop is handled last, and once it has ended the log holds all the
        // lines before it.
        ASSERT_TRUE(peer.Send(Wire(first, idRequestFile, {WireValue::Text(c.name)})));
        first = false;
        log.push_back(FormatText(kTextFileNotShared, c.shown));
    }
    Download(peer, shared, "abc", false);
    log.push_back(Started(folder + "line\\nbreak.bin"));
    log.push_back(kTextUploadCompleted);
    EXPECT_EQ(m_server.m_log, log);
    Leave(peer);
}

TEST_F(FileServing, LengthIsSentModulo4GiB) {
    const std::string path = PathOf("sparse.bin");
    ASSERT_TRUE(qbxtest::MakeSparseFile(path, (uint64_t(1) << 32) + 3));
    m_server.m_shared.push_back(path);

    RawPeer peer;
    Connect(peer);
    ASSERT_TRUE(
        peer.Send(Wire(true, idRequestFile, {WireValue::Text(path), WireValue::Text("kept")})));
    const std::string length =
        Wire(false, idFileLength, {WireValue::Int(3), WireValue::Text("kept")});
    EXPECT_EQ(ToHex(peer.Read(length.size())), ToHex(length));
    Leave(peer);
    unlink(path.c_str());
}

TEST_F(FileServing, StopTellsTheClientAndClosesTheFile) {
    const std::string bytes = RandomBytes(3000, 13);
    const std::string path = Share("s.bin", bytes);

    RawPeer peer;
    Connect(peer);
    ASSERT_TRUE(peer.Send(Wire(true, idRequestFile, {WireValue::Text(path)})));
    peer.Read(Wire(false, idFileLength, {WireValue::Int(0)}).size());
    ASSERT_TRUE((m_server.GetOpenFileCount() > 0));

    // Called in the middle of a transfer. The client is told first that the server stops and then
    // that it is disconnected, and only after that is the connection closed.
    m_server.StopServer();
    const std::string notices = Wire(false, idServerStopping) + Wire(false, idUserDisconnected);
    EXPECT_EQ(ToHex(peer.Read(notices.size())), ToHex(notices));
    EXPECT_TRUE(peer.WaitForClose());
    EXPECT_FALSE(m_server.IsStarted());
    EXPECT_FALSE((m_server.GetOpenFileCount() > 0));
    // Stopping is not a departure of the client: there is no box and no disconnection line, just
    // the line that the server has stopped.
    EXPECT_TRUE(m_server.m_boxes.empty());
    EXPECT_EQ(m_server.m_log,
              (std::vector<std::string>{kTextClientConnected, Started(path), kTextServerStopped}));
}

} // namespace

// Each client has its transfer of its own: requests that come in turns from
// several clients are each answered from the right file at the right place.
TEST_F(FileServing, SeveralClientsAtOnceEachGetTheirOwnFile) {
    constexpr int kClients = 4;
    std::vector<std::string> bytes, paths;
    for (int i = 0; i < kClients; ++i) {
        // The lengths 3000, 3700, 4400 and 5100 make 3, 4, 5 and 5 chunks. The transfers therefore
        // end in different rounds, and the others must go on after one is finished.
        bytes.push_back(RandomBytes(3000 + 700 * size_t(i), 40 + i));
        paths.push_back(Share("f" + std::to_string(i) + ".bin", bytes.back()));
    }
    RawPeer peers[kClients];
    for (RawPeer& peer : peers)
        Connect(peer);
    ASSERT_EQ(m_server.GetUserCount(), kClients);
    // Requests all the files before any chunk is asked for, so that four files are open at the
    // same time.
    for (int i = 0; i < kClients; ++i) {
        ASSERT_TRUE(peers[i].Send(Wire(true, idRequestFile, {WireValue::Text(paths[i])})));
        const std::string length =
            Wire(false, idFileLength, {WireValue::Int(int32_t(bytes[i].size()))});
        ASSERT_EQ(ToHex(peers[i].Read(length.size())), ToHex(length));
    }
    EXPECT_EQ(m_server.GetOpenFileCount(), size_t(kClients));
    std::vector<size_t> at(kClients, 0);
    std::vector<bool> ended(kClients, false);
    for (int left = kClients; left > 0;) {
        // Goes through the peers in the opposite order to their requests. A server that answered
        // from the file opened last, or in the order of opening, would send the wrong bytes.
        for (int i = kClients - 1; i >= 0; --i) {
            if (ended[i])
                continue;
            ASSERT_TRUE(peers[i].Send(Wire(false, idRequestChunk)));
            // True for the request after the last chunk. The first peer asks at 0, 1024, 2048 and
            // 3072, and as 3072 is past its 3000 bytes, the fourth answer must be the end.
            const bool end = at[i] >= bytes[i].size();
            const std::string answer =
                end ? Wire(false, idEndOfFile)
                    : Wire(false, idFileChunk, {WireValue::Bytes(bytes[i].substr(at[i], 1024))});
            ASSERT_EQ(ToHex(peers[i].Read(answer.size())), ToHex(answer)) << i << " at " << at[i];
            at[i] += 1024;
            if (end) {
                ended[i] = true;
                --left;
            }
        }
    }
    EXPECT_EQ(m_server.GetOpenFileCount(), 0u);
    EXPECT_EQ(std::count(m_server.m_log.begin(), m_server.m_log.end(), kTextUploadCompleted),
              kClients);
    const std::string bye = Wire(false, idUserDisconnected);
    // Leave is not used because it waits for a user count of zero, which is reached only after the
    // last of the four has gone.
    for (RawPeer& peer : peers) {
        ASSERT_TRUE(peer.Send(Wire(false, idClientClosing)));
        ASSERT_EQ(ToHex(peer.Read(bye.size())), ToHex(bye));
    }
    ASSERT_TRUE(SpinUntil([&] { return m_server.GetUserCount() == 0; }));
    EXPECT_EQ(m_server.m_boxes, std::vector<std::string>(kClients, kTextClientClosed));
}

TEST_F(FileServing, AdmissionBoundsForAllAndForOneAddress) {
    struct Case {
        const char* label;
        int maxClients;
        int maxPerAddress;
        int admitted; // of five connections from 127.0.0.1
    };
    // The smaller bound decides: 1 of 8, 3 of 8, and 2 although 256 are allowed in all. Both
    // bounds are set for each case, so none carries over from the one before.
    const Case cases[] = {
        {"one at a time", 1, 8, 1},
        {"three in all", 3, 8, 3},
        {"two from one address", 256, 2, 2},
    };
    Share("x.bin", "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_server.SetMaxClients(c.maxClients);
        m_server.SetMaxUsersPerAddress(c.maxPerAddress);
        RawPeer peers[5];
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(peers[i].Open(m_server.Port()));
            if (i < c.admitted) {
                // Waits for the admission before the next peer connects. Without it several
                // connections could be pending at once and the count would not show which of them
                // was let in.
                ASSERT_TRUE(SpinUntil([&] { return m_server.GetUserCount() == i + 1; }));
            } else {
                // Closed at once, nothing said and nothing logged.
                EXPECT_TRUE(peers[i].WaitForClose(2000)) << i;
                EXPECT_EQ(m_server.GetUserCount(), c.admitted);
            }
        }
        EXPECT_EQ(m_server.m_log,
                  std::vector<std::string>(size_t(c.admitted), kTextClientConnected));
        for (RawPeer& peer : peers)
            peer.Close();
        ASSERT_TRUE(SpinUntil([&] { return m_server.GetUserCount() == 0; }));
        m_server.m_log.clear();
        m_server.m_boxes.clear();
    }
}

// Our own client's offer is answered with the accepted tag, the offset it is
// served from and the whole 64-bit length; the chunks that follow are the
// original protocol's.
TEST_F(FileServing, AnOfferIsAcceptedWithTheFullLength) {
    const std::string bytes = RandomBytes(2500, 12);
    const std::string path = Share("o.bin", bytes);
    RawPeer peer;
    Connect(peer);
    // The request holds the path, the offer tag, the offset as eight bytes and the digest of what
    // the client already has. The offset 0 with no digest asks for the whole file.
    ASSERT_TRUE(peer.Send(Wire(true, idRequestFile,
                               {WireValue::Text(path), WireValue::Text(kOfferTag),
                                WireValue::Bytes(Little64(0)), WireValue::Bytes("")})));
    const std::string accepted =
        Wire(false, idFileLength,
             {WireValue::Int(2500), WireValue::Text(kAcceptedTag), WireValue::Bytes(Little64(0)),
              WireValue::Bytes(Little64(2500))});
    ASSERT_EQ(ToHex(peer.Read(accepted.size())), ToHex(accepted));
    ASSERT_TRUE(peer.Send(Wire(false, idRequestChunk, {WireValue::Int(2500)})));
    const std::string first = Wire(false, idFileChunk, {WireValue::Bytes(bytes.substr(0, 1024))});
    ASSERT_EQ(ToHex(peer.Read(first.size())), ToHex(first));
    Leave(peer);
}

namespace {

// Our client's request for `path` with the offer of a resume from `offset`,
// whose digest is that of `prefix` (no digest when `prefix` is null).
std::string OfferRequest(bool first, const std::string& path, uint64_t offset,
                         const std::string* prefix) {
    std::string digest;
    if (prefix) {
        const CSha256::Digest d = CSha256::Of(*prefix);
        // The digest travels as raw bytes, not as hex text.
        digest.assign(d.begin(), d.end());
    }
    return Wire(first, idRequestFile,
                {WireValue::Text(path), WireValue::Text(kOfferTag),
                 WireValue::Bytes(Little64(offset)), WireValue::Bytes(digest)});
}

// The first value keeps the low 32 bits of the length, where a plain length has them. The length
// is that of the whole file, not of the part still to come: a resume of 5000 bytes from 1024 is
// announced with 1024 and 5000.
std::string Accepted(uint64_t from, uint64_t length) {
    return Wire(false, idFileLength,
                {WireValue::Int(int32_t(uint32_t(length))), WireValue::Text(kAcceptedTag),
                 WireValue::Bytes(Little64(from)), WireValue::Bytes(Little64(length))});
}

// A refusal uses the same message as a length, with 0 in the length's place. The tag after it
// tells it apart from an empty file.
std::string Refused(const std::string& reason) {
    return Wire(false, idFileLength,
                {WireValue::Int(0), WireValue::Text(kErrorTag), WireValue::Text(reason)});
}

TEST_F(FileServing, AResumeIsServedFromItsOffsetOnlyWhenThePrefixIsTheFilesOwn) {
    const std::string bytes = RandomBytes(5000, 21);
    const std::string path = Share("r.bin", bytes);
    const std::string other(1024, 'x');
    const std::string longer = bytes + std::string(6144 - 5000, 'y');
    const std::string prefix1000 = bytes.substr(0, 1000);
    const std::string prefix1024 = bytes.substr(0, 1024);
    const std::string prefix4096 = bytes.substr(0, 4096);
    struct Case {
        const char* label;
        uint64_t offset;
        const std::string* prefix;
        uint64_t from;
    };
    // A resume needs an offset of whole chunks within the file and a matching digest; failing
    // that, the file is served from 0 instead of being refused. 6144 is six whole chunks but lies
    // past the 5000 bytes, and 1000 has the right digest but is no multiple of 1024.
    const Case cases[] = {
        {"fresh", 0, nullptr, 0},
        {"one chunk", 1024, &prefix1024, 1024},
        {"four chunks", 4096, &prefix4096, 4096},
        {"another file's prefix", 1024, &other, 0},
        {"past the file's end", 6144, &longer, 0},
        {"not a whole chunk", 1000, &prefix1000, 0},
        {"no digest", 1024, nullptr, 0},
    };
    RawPeer peer;
    Connect(peer);
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // std::exchange yields the old value and leaves false behind, so the flag is set for the
        // first request of the connection alone.
        ASSERT_TRUE(peer.Send(OfferRequest(std::exchange(first, false), path, c.offset, c.prefix)));
        const std::string accepted = Accepted(c.from, bytes.size());
        ASSERT_EQ(ToHex(peer.Read(accepted.size())), ToHex(accepted));
        // Exactly the requests that what is left allows.
        const uint64_t requests = (bytes.size() - c.from + 1023) / 1024 + 1;
        std::string sent = Wire(false, idRequestChunk, {WireValue::Int(5000)});
        for (uint64_t i = 1; i < requests; ++i)
            sent += Wire(false, idRequestChunk);
        ASSERT_TRUE(peer.Send(sent));
        std::string expected;
        for (size_t at = c.from; at < bytes.size(); at += 1024)
            expected += Wire(false, idFileChunk, {WireValue::Bytes(bytes.substr(at, 1024))});
        // Built from the whole file even when only a part was sent, so the end message is the same
        // for a resumed and a fresh download.
        expected += DigestEnd(bytes);
        ASSERT_EQ(ToHex(peer.Read(expected.size()), 200), ToHex(expected, 200));
        // The same connection goes on to the next case, so the file of this one must be closed
        // before another is asked for.
        ASSERT_TRUE(SpinUntil([&] { return m_server.GetOpenFileCount() == 0; }));
    }
    Leave(peer);
}

TEST_F(FileServing, AnOfferForAFileThatCannotBeServedIsToldWhy) {
    struct Case {
        const char* label;
        std::function<std::string(FileServing&)> prepare; // the path to ask for
        std::string answer;
        const char* line;
    };
    const Case cases[] = {
        {"not shared", [](FileServing&) { return std::string("/etc/hostname"); },
         Refused(kReasonNotShared), kTextFileNotShared},
        {"gone since it was listed",
         [](FileServing& f) {
             const std::string path = f.Share("gone.bin", "gone");
             // The list is taken while the file still exists and the file is removed afterwards,
             // so it is the opening that fails and not the check against the list.
             f.m_server.TakeSharedList();
             unlink(path.c_str());
             return path;
         },
         Refused(kReasonMissing), kTextFileCannotBeOpened},
        {"held by a writer",
         [](FileServing& f) {
             const std::string path = f.Share("held.bin", "held");
             f.m_heldFd = open(path.c_str(), O_RDWR | O_CLOEXEC);
             EXPECT_EQ(flock(f.m_heldFd, LOCK_EX | LOCK_NB), 0);
             return path;
         },
         Refused(kReasonLocked), kTextFileCannotBeOpened},
        {"replaced since it was listed",
         [](FileServing& f) {
             const std::string path = f.Share("swapped.bin", "first");
             const std::string other = f.PathOf("other.bin");
             WriteFile(other, "second");
             f.m_server.TakeSharedList();
             // The rename leaves the path as it was but puts another file behind it. The server
             // must tell this from a file that is merely missing, with a reason and a log line of
             // their own.
             EXPECT_EQ(rename(other.c_str(), path.c_str()), 0);
             return path;
         },
         Refused(kReasonReplaced), kTextFileReplaced},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_server.m_shared.clear();
        m_server.m_log.clear();
        const std::string path = c.prepare(*this);
        RawPeer peer;
        Connect(peer);
        // The chunk request is sent along without waiting for the answer to the offer. After a
        // refusal no file is open, so it must go unanswered.
        ASSERT_TRUE(peer.Send(OfferRequest(true, path, 0, nullptr) + Wire(false, idRequestChunk)));
        ASSERT_EQ(ToHex(peer.Read(c.answer.size())), ToHex(c.answer));
        // Two lines: the connection and the one that explains the refusal. The client's reason and
        // the log's line are separate texts; a missing and a locked file differ for the client but
        // share the line that the file cannot be opened.
        ASSERT_TRUE(SpinUntil([&] { return m_server.m_log.size() == 2; }));
        EXPECT_EQ(m_server.m_log[1], FormatText(c.line, path));
        EXPECT_EQ(m_server.GetOpenFileCount(), 0u);
        // The chunk request got no answer: the next bytes are the farewell.
        Leave(peer);
        if (m_heldFd >= 0)
            close(m_heldFd);
        m_heldFd = -1;
    }
}

TEST_F(FileServing, AReadErrorAfterAnOfferEndsTheFileWithTheReason) {
    const std::string path = Share("unreadable.bin", RandomBytes(1500, 9));
    // Swaps the server's descriptor for a write-only one just before the first chunk, so that the
    // read fails after the offer was accepted with its length.
    m_server.m_beforeNextChunk = [path](CRecordingFileServer& server) {
        const int writeOnly = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        dup2(writeOnly,
             server.GetServedFile(server.m_userManager.m_users.front().m_userId)->m_hFile);
        close(writeOnly);
    };
    RawPeer peer;
    Connect(peer);
    // A plain request would get no answer to the failed read. After an offer the first chunk
    // request is answered by an end message with the reason; the second finds the file closed and
    // must stay unanswered, or Leave would read the wrong bytes.
    ASSERT_TRUE(peer.Send(OfferRequest(true, path, 0, nullptr) +
                          Wire(false, idRequestChunk, {WireValue::Int(1500)}) +
                          Wire(false, idRequestChunk)));
    const std::string answers =
        Accepted(0, 1500) +
        Wire(false, idEndOfFile,
             {WireValue::Int(0), WireValue::Text(kErrorTag), WireValue::Text(kReasonCannotBeRead)});
    ASSERT_EQ(ToHex(peer.Read(answers.size())), ToHex(answers));
    EXPECT_EQ(m_server.GetOpenFileCount(), 0u);
    Leave(peer);
    // Index 2 follows the connection line and the start line, since the upload had begun when the
    // read failed.
    EXPECT_EQ(m_server.m_log.at(2), FormatText(kTextFileCannotBeRead, path));
}

} // namespace

namespace {

// What was listed is what is served: a file put in a listed one's place after
// the list was taken, by a link or a rename, or a folder swapped for a link,
// is refused with a line of its own and no answer.
TEST_F(FileServing, AFileReplacedOrLinkedSinceItWasListedIsNotServed) {
    struct Case {
        const char* label;
        // Changes the disk after the list was taken and before the client asks. The path string
        // stays the same in all the cases; what it leads to is what changes.
        std::function<void(const std::string& path, FileServing& f)> swap;
        bool served;
    };
    const Case cases[] = {
        {"unchanged, only written to",
         [](const std::string& path, FileServing&) {
             // Writing to the file in place keeps it the same file, so new contents alone do not
             // make the server refuse it.
             WriteFile(path, "new bytes in the same file");
         },
         true},
        {"a link to another file",
         [](const std::string& path, FileServing& f) {
             const std::string secret = f.PathOf("secret.bin");
             WriteFile(secret, "secret");
             ASSERT_EQ(unlink(path.c_str()), 0);
             ASSERT_EQ(symlink(secret.c_str(), path.c_str()), 0);
         },
         false},
        {"another file renamed over it",
         [](const std::string& path, FileServing& f) {
             const std::string other = f.PathOf("other.bin");
             WriteFile(other, "other");
             ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
         },
         false},
        {"its folder swapped for a link",
         [](const std::string& path, FileServing& f) {
             // The last part of the path is an ordinary file here. The link sits one level higher,
             // so looking at the file name alone would not notice the swap.
             const std::string folder = f.PathOf("sub");
             const std::string elsewhere = f.PathOf("elsewhere");
             ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
             WriteFile(elsewhere + "/f.bin", "planted");
             ASSERT_EQ(rename(folder.c_str(), f.PathOf("sub.old").c_str()), 0);
             ASSERT_EQ(symlink(elsewhere.c_str(), folder.c_str()), 0);
             (void)path;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears what the previous case left. Files go first because rmdir removes only empty
        // folders, and sub is unlinked separately because it may be a link by now. The results are
        // ignored: most of these names do not exist in a given round, and the mkdir below fails if
        // sub was not cleared.
        for (const char* name : {"sub/f.bin", "sub.old/f.bin", "elsewhere/f.bin", "secret.bin"})
            unlink(PathOf(name).c_str());
        unlink(PathOf("sub").c_str());
        for (const char* name : {"sub", "sub.old", "elsewhere"})
            rmdir(PathOf(name).c_str());
        ASSERT_EQ(mkdir(PathOf("sub").c_str(), 0700), 0);
        m_server.m_shared.clear();
        const std::string path = Share("sub/f.bin", "listed");
        m_server.m_log.clear();
        // Must come after the file is written and before the swap, as this is the moment that
        // fixes which file the path stands for.
        m_server.TakeSharedList();
        c.swap(path, *this);

        RawPeer peer;
        Connect(peer);
        ASSERT_TRUE(peer.Send(Wire(true, idRequestFile, {WireValue::Text(path)})));
        if (c.served) {
            // 26 is the size of the text written by the swap, not the 6 bytes of "listed": the
            // length is taken when the file is requested.
            const std::string length = Wire(false, idFileLength, {WireValue::Int(26)});
            ASSERT_EQ(ToHex(peer.Read(length.size())), ToHex(length));
        } else {
            ASSERT_TRUE(SpinUntil([&] { return m_server.m_log.size() >= 2; }));
            EXPECT_EQ(m_server.m_log.back(), FormatText(kTextFileReplaced, path));
            EXPECT_EQ(m_server.GetOpenFileCount(), 0u);
            // A plain request is refused without an answer, so nothing may be waiting once the log
            // line is there.
            EXPECT_FALSE(peer.HasWaitingBytes());
        }
        Leave(peer);
        m_server.m_boxes.clear();
        // Restarts the server so that the next case begins with a fresh run. The stop line this
        // writes is removed when the next round clears the log.
        m_server.StopServer();
        ASSERT_TRUE(m_server.Start());
    }
}

// However long a name a client sends, its log line stays short.
TEST_F(FileServing, ARequestedNameIsCutInItsLogLine) {
    RawPeer peer;
    Connect(peer);
    const std::string name(200000, 'n');
    ASSERT_TRUE(peer.Send(Wire(true, idRequestFile, {WireValue::Text(name)})));
    ASSERT_TRUE(SpinUntil([&] { return m_server.m_log.size() >= 2; }));
    // The shown part is the first kShownNameBytes bytes, followed by the full size, so the line
    // still tells how long the name was.
    const std::string shown = name.substr(0, kShownNameBytes) + "... (200000 bytes)";
    EXPECT_EQ(m_server.m_log.back(), FormatText(kTextFileNotShared, shown));
    Leave(peer);
}

} // namespace

namespace {

TEST_F(FileServing, OnlyAllowedAddressesAreAdmittedAndRefusalsAreLoggedSparingly) {
    struct Case {
        const char* allow;
        bool admitted;
    };
    // The peers connect from 127.0.0.1. The first range does not cover it; the second entry is a
    // list separated by a comma, of which the later range does, so one matching part is enough.
    const Case cases[] = {{"10.0.0.0/8", false}, {"10.0.0.1, 127.0.0.0/8", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.allow);
        // A new filter for each case, so that the ranges of the first do not stay in force for the
        // second.
        CAddressFilter filter;
        std::string reason;
        ASSERT_TRUE(filter.Add(c.allow, reason)) << reason;
        m_server.SetAllowedClients(filter);
        m_server.m_log.clear();
        RawPeer peers[3];
        for (RawPeer& peer : peers) {
            ASSERT_TRUE(peer.Open(m_server.Port()));
            // An admitted peer is known by the list message that arrives, even though nothing is
            // shared. A refused one is closed without being greeted.
            if (c.admitted)
                ASSERT_TRUE(SpinUntil([&] { return peer.HasWaitingBytes(); }));
            else
                EXPECT_TRUE(peer.WaitForClose(2000));
        }
        if (c.admitted) {
            EXPECT_EQ(m_server.GetUserCount(), 3);
        } else {
            // Three refusals within a second make one line.
            EXPECT_EQ(m_server.m_log,
                      std::vector<std::string>{FormatText(kTextClientNotAllowed, "127.0.0.1")});
        }
        for (RawPeer& peer : peers)
            peer.Close();
        ASSERT_TRUE(SpinUntil([&] { return m_server.GetUserCount() == 0; }));
        m_server.m_boxes.clear();
    }
}

} // namespace

namespace {

// A front end can tell which client each event is about: by its user id and
// its address, also on the departure that a failed send of the list causes.
TEST_F(FileServing, EventsNameTheirClientByIdAndAddress) {
    const std::string path = Share("e.bin", "e");
    RawPeer first, second;
    Connect(first);
    Connect(second);
    Download(second, path, "e", true);
    const std::string bye = Wire(false, idUserDisconnected);
    ASSERT_TRUE(first.Send(Wire(true, idClientClosing)));
    ASSERT_EQ(ToHex(first.Read(bye.size())), ToHex(bye));
    Leave(second);
    RawPeer third;
    ASSERT_TRUE(third.Open(m_server.Port()));
    third.Reset();
    ASSERT_TRUE(SpinUntil([&] { return m_server.m_events.size() >= 8; }));

    // Kind, user id, reason.
    using Seen = std::tuple<EServerEvent, int32_t, int>;
    const std::vector<Seen> expected{
        {EServerEvent::clientConnected, 1, 0},
        {EServerEvent::clientConnected, 2, 0},
        {EServerEvent::uploadStarted, 2, 0},
        {EServerEvent::uploadCompleted, 2, 0},
        {EServerEvent::clientDisconnected, 1, CQBXServer::userClosed},
        {EServerEvent::clientDisconnected, 2, CQBXServer::userClosed},
        {EServerEvent::clientDisconnected, 3, CQBXServer::sendError},
        {EServerEvent::clientConnected, 3, 0},
    };
    std::vector<Seen> seen;
    for (const SServerEvent& event : m_server.m_events) {
        seen.emplace_back(event.kind, event.userId, event.reason);
        EXPECT_EQ(event.address, 0x7F000001u) << ActivityLine(event);
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(m_server.m_events[2].name, path);
    EXPECT_EQ(m_server.m_events[3].name, path);
}

// A front end may wait on a departure's box, whose loop goes on serving:
// the departures meanwhile are each told, and the server comes out whole.
TEST_F(FileServing, DeparturesWhileTheObserverWaitsOnOneAreEachTold) {
    RawPeer first, second, third;
    Connect(first);
    Connect(second);
    Connect(third);
    m_server.m_whileBoxOpen = [&](CRecordingFileServer& server) {
        second.Reset();
        third.Reset();
        EXPECT_TRUE(SpinUntil([&] { return server.GetUserCount() == 0; }));
    };
    first.Reset();
    ASSERT_TRUE(
        SpinUntil([&] { return m_server.GetUserCount() == 0 && !m_server.m_whileBoxOpen; }));
    EXPECT_EQ(m_server.m_boxes, std::vector<std::string>(3, kTextSendError));
    EXPECT_EQ(std::count(m_server.m_log.begin(), m_server.m_log.end(), kTextClientDisconnected), 3);
    RawPeer fourth;
    Connect(fourth);
    Leave(fourth);
    EXPECT_EQ(m_server.m_boxes.size(), 4u);
}

} // namespace
