// Peers that die, disks that fill, files that vanish, peers that stall: the
// server frees its only place and goes on serving, the client keeps what it
// wrote and says why it stopped.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>

#include "Fixture.h"
#include "RawPeer.h"

namespace rel {
namespace {

using ::testing::HasSubstr;

// Large enough that a download is still running when the fault is made.
constexpr uint64_t kBigSize = 32 * MiB + 321;

TEST_F(Reliability, KilledClientFreesTheServerForTheNextClient) {
    // With a window the dead client leaves requests behind in the server's
    // socket, to be read after the peer is gone.
    const char* const windows[] = {"1", "64"};
    const fs::path big = Share("big.bin", kBigSize);
    // Far beyond every wait of the test: a server that waited on the dead
    // client's connection would not take the next one in time.
    constexpr auto kStall = 4 * kLongWait;
    for (const char* window : windows) {
        SCOPED_TRACE(std::string("window ") + window);
        auto server = Serve({big}, {"--stall-timeout", std::to_string(kStall.count())});
        ASSERT_TRUE(server);
        const fs::path folder = Downloads(std::string("dl-") + window);
        const fs::path copy = folder / "big.bin";
        // What arrives waits as the .part; the name is taken only by a whole copy.
        const fs::path part = folder / "big.bin.part";

        auto first = Get(*server, folder, big, {"--window", window});
        ASSERT_TRUE(Underway(*first, part, long(MiB)));
        first->Signal(SIGKILL);
        const auto killedAt = Clock::now();
        ASSERT_TRUE(first->WaitExit());

        ASSERT_TRUE(server->WaitForCount(text::kDisconnected, 1)) << server->Proc().Describe();
        const auto departed = Clock::now();
        fs::remove(part);
        auto second = Get(*server, folder, big, {"--window", window});
        ASSERT_TRUE(server->WaitForCount(text::kConnected, 2)) << server->Proc().Describe();
        const auto admitted = Clock::now();

        const std::string row = std::string(", window ") + window;
        Figure("killed client's departure logged after" + row, Milliseconds(departed - killedAt),
               "ms");
        Figure("next client admitted after, its start-up included" + row,
               Milliseconds(admitted - killedAt), "ms");
        EXPECT_LT(admitted - killedAt, kStall);
        EXPECT_TRUE(Downloaded(*second, copy, big));
        EXPECT_TRUE(server->Proc().Running());
        EXPECT_TRUE(server->Stop());
    }
}

// Ends the server under a running download, once by a signal it cannot handle and once by one it
// can. The client must fail with exit code 1 both times and keep what arrived; only its message
// differs.
TEST_F(Reliability, ServerEndingMidDownloadLeavesAClosedPrefix) {
    struct Case {
        const char* name;
        int signal;
        const char* clientText;
        // Gates the checks on the server's own exit. A process ended by SIGKILL can neither choose
        // an exit code nor log a last line.
        bool serverStopsCleanly;
    };
    const Case cases[] = {
        {"server killed", SIGKILL, text::kReceiveFailed, false},
        {"server stopped", SIGTERM, text::kServerStoppedRunning, true},
    };
    const fs::path big = Share("big.bin", kBigSize);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = Serve({big});
        ASSERT_TRUE(server);
        // The signal number keeps the cases apart: on Linux the folders are dl-9 and dl-15, so the
        // second download cannot meet the first one's partial file.
        const fs::path folder = Downloads(std::string("dl-") + std::to_string(c.signal));
        // What arrives waits as the .part; the name is taken only by a whole copy.
        const fs::path copy = folder / "big.bin.part";
        auto get = Get(*server, folder, big);
        ASSERT_TRUE(Underway(*get, copy, long(MiB)));

        server->Proc().Signal(c.signal);
        ASSERT_TRUE(get->WaitExit()) << get->Describe();
        EXPECT_EQ(get->ExitCode(), 1) << get->Describe();
        EXPECT_THAT(get->Output(), HasSubstr(c.clientText));
        Figure(std::string("partial file kept, ") + c.name, FileSize(copy), "bytes");
        // A size below the full one shows the signal landed during the transfer and not after it.
        EXPECT_LT(FileSize(copy), long(kBigSize));
        EXPECT_TRUE(IsPrefixOf(copy, big));
        // A lock left on the partial file would mean that the ended client, or something it
        // started, still held it.
        EXPECT_TRUE(IsUnlocked(copy));
        // A size of -1 stands for a missing file: an incomplete download must not appear under the
        // final name.
        EXPECT_EQ(FileSize(folder / "big.bin"), -1);

        ASSERT_TRUE(server->Proc().WaitExit()) << server->Proc().Describe();
        if (c.serverStopsCleanly) {
            EXPECT_EQ(server->Proc().ExitCode(), 0) << server->Proc().Describe();
            EXPECT_EQ(server->Count(text::kServerStopped), 1u);
        }
    }
}

// A limit on file size plays the part of the full disk, so no real file system has to be filled.
// The shared file is 1048909 bytes and the limit 300000, so the write must fail partway. With
// chunks of 1024 bytes, 292 whole ones make 299008 and leave room for only 992 bytes of the next.
TEST_F(Reliability, FullDiskKeepsThePartialFileAndFreesTheServer) {
    const fs::path file = Share("one-mib.bin", MiB + 333);
    auto server = Serve({file});
    ASSERT_TRUE(server);
    // Not a multiple of the chunk size: the last write is cut inside a chunk.
    constexpr rlim_t kLimit = 300000;
    const fs::path full = Downloads("full");
    auto get = Get(*server, full, file, {}, kLimit);
    ASSERT_TRUE(get->WaitExit(kLongWait)) << get->Describe();
    // Writing past a file size limit raises SIGXFSZ, which by default ends the process. The client
    // has to survive it and report the failed write as an ordinary error.
    EXPECT_EQ(get->TermSignal(), 0) << "ended by a signal" << get->Describe();
    EXPECT_EQ(get->ExitCode(), 1) << get->Describe();
    EXPECT_THAT(get->Output(), HasSubstr(text::kReceiveFailed));
    const fs::path partial = full / "one-mib.bin.part";
    Figure("partial file kept under a file size limit of 300000", FileSize(partial), "bytes");
    // Both bounds matter: something must have been kept, and nothing may lie beyond the limit.
    EXPECT_GT(FileSize(partial), 0);
    EXPECT_LE(FileSize(partial), (long long)kLimit);
    EXPECT_TRUE(IsPrefixOf(partial, file));

    // The server has one place, so the next client starts only once the failed one is logged as
    // gone.
    ASSERT_TRUE(server->WaitForCount(text::kDisconnected, 1)) << server->Proc().Describe();
    const fs::path roomy = Downloads("roomy");
    auto next = Get(*server, roomy, file);
    EXPECT_TRUE(Downloaded(*next, roomy / "one-mib.bin", file));
    EXPECT_TRUE(server->Stop());
}

// The client must find out that it cannot create its target before it asks for the file. The
// server should therefore see a connection and a departure, with no upload between them.
TEST_F(Reliability, UnwritableTargetSendsNoRequest) {
    const fs::path file = Share("report.txt", 5000);
    auto server = Serve({file});
    ASSERT_TRUE(server);
    // The suite runs as root in CI, so permission bits stop nothing: these
    // fail for root as well.
    const fs::path plain = Root() / "plain";
    // A regular file cannot have entries below it, so creating plain/sub fails for any user.
    WriteFileBytes(plain, "not a folder");
    const fs::path occupied = Downloads("occupied");
    // A folder already holding the temporary name cannot be opened for writing as a file.
    fs::create_directory(occupied / "report.txt.part");
    struct Case {
        const char* name;
        fs::path folder;
        fs::path target;
    };
    const Case cases[] = {
        {"folder below a regular file", plain / "sub", plain / "sub" / "report.txt"},
        {"the .part's name taken by a folder", occupied, occupied / "report.txt"},
        {"folder on a file system that takes no new files", "/proc", "/proc/report.txt"},
    };
    // One server handles all cases and its log keeps growing, so each case waits for a total one
    // higher than the last.
    size_t departures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto get = Get(*server, c.folder, file);
        ASSERT_TRUE(get->WaitExit()) << get->Describe();
        EXPECT_EQ(get->ExitCode(), 1) << get->Describe();
        EXPECT_THAT(get->Output(), HasSubstr(text::kCreateFailed));
        // A request sent before the leave notice would be logged before the
        // departure: one connection, handled in order.
        ASSERT_TRUE(server->WaitForCount(text::kDisconnected, ++departures))
            << server->Proc().Describe();
        EXPECT_EQ(server->Count(text::UploadStarted(file.string())), 0u);
        EXPECT_EQ(FileSize(c.target), -1);
    }
    // The failed attempts must leave both obstacles as they were, neither filling the folder nor
    // overwriting the regular file.
    EXPECT_TRUE(fs::is_empty(occupied / "report.txt.part"));
    EXPECT_EQ(ReadFileBytes(plain), "not a folder");

    const fs::path good = Downloads("good");
    auto get = Get(*server, good, file);
    EXPECT_TRUE(Downloaded(*get, good / "report.txt", file));
    EXPECT_TRUE(server->Stop());
}

// Holds an exclusive lock on a file for as long as it lives.
class ExclusiveLock {
public:
    // An flock lock does not depend on the open mode, so read-only access is enough for an
    // exclusive one. O_CLOEXEC keeps a program started later from inheriting the descriptor, which
    // would hold the lock beyond this object's life.
    explicit ExclusiveLock(const fs::path& path) : m_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        // LOCK_NB makes a file that is already locked fail at once instead of hanging the test. A
        // constructor has no result to return, so the failure is recorded and the test runs on.
        if (m_fd < 0 || flock(m_fd, LOCK_EX | LOCK_NB) != 0)
            ADD_FAILURE() << "cannot lock " << path;
    }
    // Closing the descriptor gives up the lock; after a failed open there is nothing to close.
    ~ExclusiveLock() {
        if (m_fd >= 0)
            close(m_fd);
    }
    // A copy would close the same descriptor a second time and could release the lock early.
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
    int m_fd;
};

// Sends a request that cannot be served and a good one back to back on one connection. The bad one
// must get no answer, only a log line, so the first reply has to belong to the good file.
TEST_F(Reliability, UnservableFileIsLoggedAndTheServerGoesOn) {
    struct Case {
        const char* name;
        // Spoils `victim` after the list was sent; returns the name to ask for.
        std::function<std::string(const fs::path& victim, std::unique_ptr<ExclusiveLock>&)> spoil;
    };
    const fs::path stranger = Root() / "not-shared.bin";
    // The file exists and is readable, so its absence from the shared list is the only reason to
    // refuse it.
    WritePatternFile(stranger, 2048, 99);
    const Case cases[] = {
        {"removed",
         [](const fs::path& v, auto&) {
             fs::remove(v);
             return v.string();
         }},
        {"replaced by a folder",
         [](const fs::path& v, auto&) {
             fs::remove(v);
             fs::create_directory(v);
             return v.string();
         }},
        {"locked by a writer",
         [](const fs::path& v, auto& lock) {
             // The lock goes into the caller's variable and so outlives this call, staying held
             // until the end of that case's loop pass.
             lock = std::make_unique<ExclusiveLock>(v);
             return v.string();
         }},
        {"not in the shared list", [&](const fs::path&, auto&) { return stranger.string(); }},
    };
    const fs::path good = Share("good.bin", 3000);
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Its own length, so an answer for it cannot pass for the good one's.
        const fs::path victim = Share("victim-" + std::to_string(++row) + ".bin", 2048);
        auto server = Serve({victim, good});
        ASSERT_TRUE(server);

        RawPeer peer;
        ASSERT_TRUE(peer.Open(server->Port()));
        const auto list = peer.ReadMessage();
        ASSERT_TRUE(list);
        ASSERT_EQ(list->id, kIdFileList);
        ASSERT_EQ(list->values.size(), 2u);
        EXPECT_EQ(list->values[0].bytes, victim.string());

        std::unique_ptr<ExclusiveLock> lock;
        const std::string asked = c.spoil(victim, lock);
        ASSERT_TRUE(peer.SendMessage({kIdRequestFile, {WireValue::Text(asked)}}));
        ASSERT_TRUE(peer.SendMessage({kIdRequestFile, {WireValue::Text(good.string())}}));
        const auto length = peer.ReadMessage();
        ASSERT_TRUE(length) << server->Proc().Describe();
        ASSERT_EQ(length->id, kIdFileLength);
        ASSERT_EQ(length->values.size(), 1u);
        // 3000 is the good file's length. The victim and the stranger both have 2048 bytes, so an
        // answer for either would show here.
        EXPECT_EQ(length->values[0].integer, 3000);

        // The unservable request was handled before the answer to the next.
        const std::string log = server->Proc().Stdout();
        EXPECT_EQ(server->Count(text::UploadStarted(asked)), 0u) << log;
        // Counts occurrences of the path and not lines, so naming it twice within one line fails
        // as well.
        size_t naming = 0;
        for (size_t at = log.find(asked); at != std::string::npos; at = log.find(asked, at + 1))
            ++naming;
        EXPECT_EQ(naming, 1u) << "one line names the unservable file\n" << log;

        ASSERT_TRUE(peer.SendMessage({kIdRequestChunk, {WireValue::Int(3000)}}));
        const auto chunk = peer.ReadMessage();
        ASSERT_TRUE(chunk);
        ASSERT_EQ(chunk->id, kIdFileChunk);
        ASSERT_EQ(chunk->values.size(), 1u);
        // The 3000-byte file does not fit in one chunk; the first carries bytes 0 to 1023.
        EXPECT_EQ(chunk->values[0].bytes, ReadFileBytes(good).substr(0, 1024));
        // The raw peer leaves properly so that the real client below finds the place free.
        ASSERT_TRUE(peer.SendMessage({kIdClientClosing, {}}));
        ASSERT_TRUE(server->WaitForCount(text::kDisconnected, 1)) << server->Proc().Describe();

        const fs::path folder = Downloads("dl-" + std::to_string(row));
        auto get = Get(*server, folder, good);
        EXPECT_TRUE(Downloaded(*get, folder / "good.bin", good));
        EXPECT_TRUE(server->Stop());
    }
}

// Peers that stop sending inside a message, or stop reading, must be dropped and the place given
// to an ordinary client. A single server goes through all the cases, so its counts of departures
// and error boxes add up from one to the next.
TEST_F(Reliability, StalledPeerIsDroppedAfterTheStallBound) {
    // One byte more than a chunk, so the follow-up download needs a second chunk holding a single
    // byte.
    const fs::path small = Share("small.bin", 1025);
    const fs::path big = Share("big.bin", kBigSize);
    constexpr int kStallMs = 500;
    auto server = Serve({small, big}, {"--stall-timeout", std::to_string(kStallMs)});
    ASSERT_TRUE(server);

    WireWriter fresh;
    const std::string request = fresh.Write({kIdRequestFile, {WireValue::Text(small.string())}});
    struct Case {
        const char* name;
        bool readsNothing;       // never reads: the server's sends stall
        std::string openingMove; // a whole message first, answered before the stall
        std::string cut;         // then these bytes of a message and silence
        const char* boxText;
    };
    WireWriter transfer;
    // Both messages come from one writer in the order they are sent, so the cut chunk request
    // continues the stream that the opening move began. Keep this order when adding cases.
    const std::string opening = transfer.Write({kIdRequestFile, {WireValue::Text(big.string())}});
    const std::string chunkRequest = transfer.Write({kIdRequestChunk, {}});
    const Case cases[] = {
        {"silent after 3 bytes", false, "", request.substr(0, 3), text::kBoxReceiveError},
        {"silent inside the class record", false, "", request.substr(0, 12),
         text::kBoxReceiveError},
        {"silent inside a chunk request during a transfer", false, opening,
         chunkRequest.substr(0, 6), text::kBoxReceiveError},
        {"never reads while the server sends", true, "", "", text::kBoxSendError},
    };
    size_t departures = 0;
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer;
        // A small window, so a peer that reads nothing soon stops the sends.
        const int receiveBuffer = c.readsNothing ? 4096 : 0;
        ASSERT_TRUE(peer.Open(server->Port(), receiveBuffer));
        // Three cases expect the same box text on the same server, so only the increase over this
        // count tells whether the current case raised one.
        const size_t boxesBefore = server->Proc().CountInStderr(c.boxText);
        Clock::time_point stalledAt;
        if (c.readsNothing) {
            // Pipelined requests whose answers (about 16 MiB) cannot all fit
            // in the socket buffers of both ends.
            WireWriter writer;
            // 16384 requests at 1024 bytes each ask for 16777216 bytes, about half of the big
            // file, so the server does not run out of data to send before it stalls.
            std::string flood = writer.Write({kIdRequestFile, {WireValue::Text(big.string())}});
            for (int i = 0; i < 16384; ++i)
                flood += writer.Write({kIdRequestChunk, {}});
            stalledAt = Clock::now();
            // The result is not checked: once the server's own sends block it may stop reading,
            // and part of the flood may never be accepted.
            peer.SendSome(flood, kWait);
        } else {
            ASSERT_TRUE(peer.ReadMessage()); // the file list
            if (!c.openingMove.empty()) {
                // Having the length reply in hand proves the transfer has begun, so the silence
                // that follows falls inside it.
                ASSERT_EQ(peer.SendSome(c.openingMove), c.openingMove.size());
                const auto length = peer.ReadMessage();
                ASSERT_TRUE(length);
                ASSERT_EQ(length->id, kIdFileLength);
            }
            ASSERT_EQ(peer.SendSome(c.cut), c.cut.size());
            stalledAt = Clock::now();
        }
        ASSERT_TRUE(server->WaitForCount(text::kDisconnected, ++departures))
            << server->Proc().Describe();
        const auto droppedAfter = Clock::now() - stalledAt;
        Figure(std::string("stalled peer dropped after, ") + c.name, Milliseconds(droppedAfter),
               "ms");
        // The box follows the log line.
        EXPECT_TRUE(WaitUntil([&] {
            return server->Proc().CountInStderr(c.boxText) > boxesBefore;
        })) << server->Proc().Describe();
        // The wait above accepts any increase; this check demands exactly one box for each stalled
        // peer.
        EXPECT_EQ(server->Proc().CountInStderr(c.boxText), boxesBefore + 1);

        std::string received;
        const RawPeer::End end = peer.ReadUntilClosed(&received, kWait);
        // How the connection ended does not matter, only that it did. For the peer that never
        // read, this also drains what was already on its way.
        EXPECT_NE(end, RawPeer::End::timedOut) << "the server kept the stalled connection";
        if (!c.readsNothing) {
            // Its farewell came last, then the end of the stream.
            WireReader& reader = peer.Reader();
            reader.Feed(received);
            WireMessage m, last{};
            // Stops at the first result that is not a whole message, leaving the final complete
            // one in last.
            while (reader.Next(m) == WireReader::complete)
                last = m;
            EXPECT_EQ(last.id, kIdUserDisconnected);
        }
        peer.Close();

        const fs::path folder = Downloads("dl-" + std::to_string(++row));
        auto get = Get(*server, folder, small);
        EXPECT_TRUE(Downloaded(*get, folder / "small.bin", small));
        // Each case adds two departures, the stalled peer's and this client's: the first case
        // waits for 1 and 2, the fourth for 7 and 8. Waiting here also frees the place before the
        // next raw peer connects.
        ASSERT_TRUE(server->WaitForCount(text::kDisconnected, ++departures))
            << server->Proc().Describe();
    }
    EXPECT_TRUE(server->Stop());
}

} // namespace
} // namespace rel
