// Peers that announce too much, drip their bytes, keep a signal waiting or
// leave a connect unanswered, and a server out of descriptors: each program
// gives up on the peer at its bound, ends on a signal at once, and a
// well-behaved peer sees what it always saw.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>

#include "Fixture.h"
#include "ProcessProbe.h"
#include "RawPeer.h"

namespace rel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

[[maybe_unused]] constexpr long kSwellBoundKiB = 64 * 1024;
constexpr const char* kInterrupted = "qbxshare: interrupted.";
constexpr const char* kConnectFailed = "qbxshare: The client cannot connect to the server.";
// The window's text for a lost connection, as qbxshare's last line.
const std::string kReceiveFailedLine = "qbxshare: " + std::string(text::kReceiveFailed);

// Blank lines are passed over, so a newline at the end of the output does not hide the last
// message. Text without any line gives an empty string.
std::string LastLine(const std::string& text) {
    std::istringstream in(text);
    std::string last;
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            last = line;
    return last;
}

// The first bytes of a message with id `id` that announces `count` values;
// the values follow separately.
std::string Opening(WireWriter& writer, int32_t id, uint32_t count) {
    // A message without values ends in its count, four zero bytes. They are cut off and replaced
    // by `count`, low byte first: 30000000 is 0x01C9C380 and goes out as 80 C3 C9 01. The writer
    // has to be the connection's own, since the start of a message depends on what the stream has
    // carried before.
    std::string bytes = writer.Write({id, {}});
    bytes.resize(bytes.size() - 4);
    for (int i = 0; i < 4; ++i)
        bytes += char(count >> (8 * i));
    return bytes;
}

// Streams one message of `count` integer values, as fast as the receiver
// takes them, until all went or it stops taking bytes; the bytes sent.
uint64_t SendIntegerMessage(RawPeer& peer, int32_t id, uint32_t count) {
    const std::string opening = Opening(peer.Writer(), id, count);
    if (peer.SendSome(opening) != opening.size())
        return 0;
    // The same block of 8192 values, 73728 bytes, is sent over and over, so even a message of
    // hundreds of megabytes needs little memory here.
    constexpr uint32_t kPerBlock = 8192;
    std::string block;
    // Kind 5 and the number 7 in eight bytes. The length is given because the literal contains
    // zero bytes.
    for (uint32_t i = 0; i < kPerBlock; ++i)
        block += std::string("\x05\x07\x00\x00\x00\x00\x00\x00\x00", 9);
    uint64_t sent = opening.size();
    for (uint32_t done = 0; done < count; done += kPerBlock) {
        // The last block may be sent in part: of 30000000 values 896 remain after 3662 full
        // blocks, which makes 8064 bytes.
        const size_t want = size_t(std::min(kPerBlock, count - done)) * 9;
        const size_t n = peer.SendSome(std::string_view(block).substr(0, want), 2s);
        sent += n;
        // A short count means that the peer stopped taking bytes; going on after it would also
        // break the boundaries between the values.
        if (n != want)
            break;
    }
    return sent;
}

// Sends `bytes` one at a time, `gap` apart, until all went, the peer stops
// taking them or `stop` holds; the bytes sent. The gaps are the point: each
// byte comes well within the stall bound, the whole message does not.
size_t Drip(RawPeer& peer, const std::string& bytes, std::chrono::milliseconds gap,
            const std::function<bool()>& stop) {
    size_t sent = 0;
    while (sent < bytes.size() && !stop()) {
        if (peer.SendSome(std::string_view(bytes).substr(sent, 1), 1s) != 1)
            break;
        ++sent;
        const auto next = Clock::now() + gap;
        // `stop` is asked every 5 ms during the gap, not just between bytes, so the drip ends soon
        // after the peer does. Callers also use it to send a signal part-way.
        while (Clock::now() < next && !stop())
            std::this_thread::sleep_for(5ms);
    }
    return sent;
}

// A file list of `count` paths of `length` bytes each.
WireMessage FileList(int count, size_t length) {
    WireMessage list{kIdFileList, {}};
    for (int i = 0; i < count; ++i) {
        // The number goes first, so the paths differ after being padded with `p`. resize() also
        // shortens, so `length` must leave room for the number: `/srv/9999-` takes ten characters.
        std::string path = "/srv/" + std::to_string(i) + "-";
        path.resize(length, 'p');
        list.values.push_back(WireValue::Text(path));
    }
    return list;
}

TEST_F(Reliability, OversizedMessageCutsTheClientOffAndTheNextIsServed) {
    const fs::path small = Share("small.bin", 1025);
    auto server = Serve({small});
    ASSERT_TRUE(server);
    const pid_t pid = server->Proc().Pid();

    RawPeer peer;
    ASSERT_TRUE(peer.Open(server->Port()));
    // The server sends a message first; having read it, the peer is known to be served, and the
    // memory taken as idle includes the connection.
    ASSERT_TRUE(peer.ReadMessage());
    const long idle = VmRssKiB(pid);
    // VmHWM is the highest value since it was last reset, so without the reset memory used earlier
    // would count as the message's.
    const bool peakReset = ResetPeakRss(pid);

    // 270 MB on the wire, were it all taken.
    constexpr uint32_t kValues = 30000000;
    const auto start = Clock::now();
    const uint64_t sent = SendIntegerMessage(peer, 7, kValues);
    ASSERT_TRUE(server->WaitForCount(text::kDisconnected, 1)) << server->Proc().Describe();
    const auto dropped = Clock::now() - start;
    // Read before the next client is served, so that its download cannot add to the figure.
    const long peak = PeakRssKiB(pid);
    EXPECT_TRUE(WaitUntil([&] {
        return server->Proc().CountInStderr(text::kBoxReceiveError) == 1;
    })) << server->Proc().Describe();
    peer.Close();

    const fs::path folder = Downloads("dl");
    auto get = Get(*server, folder, small);
    EXPECT_TRUE(Downloaded(*get, folder / "small.bin", small));
    const auto served = Clock::now() - start;

    Figure("bytes of the 270 MB message sent before the cut", (long long)sent, "bytes");
    Figure("oversized message's sender dropped after", Milliseconds(dropped), "ms");
    Figure("next client served to the end after", Milliseconds(served), "ms");
    Figure("server VmRSS idle", idle, "KiB");
    Figure("server VmHWM under the oversized message", peak, "KiB");
    EXPECT_LT(sent, uint64_t(kValues) * 9) << "the server took the whole message";
#ifndef QBX_RELIABILITY_ASAN
    // AddressSanitizer adds memory of its own, so the limit applies to plain builds alone. It is
    // far below the 270 MB that the message holds on the wire.
    if (peakReset)
        EXPECT_LT(peak - idle, kSwellBoundKiB);
    else
        std::cout << "peak memory left out: /proc/PID/clear_refs cannot be written\n";
#else
    (void)peakReset;
    std::cout << "memory check left out under AddressSanitizer\n";
#endif
    EXPECT_TRUE(server->Stop());
}

TEST_F(Reliability, ServerBoundIsSettable) {
    // Requests stay far below a bound of 2000 bytes; a long path does not.
    const fs::path small = Share("small.bin", 5000);
    auto server = Serve({small}, {"--max-message", "2000"});
    ASSERT_TRUE(server);
    const fs::path folder = Downloads("dl");
    auto get = Get(*server, folder, small);
    EXPECT_TRUE(Downloaded(*get, folder / "small.bin", small));
    // The first disconnect is that of the good client; waiting for it makes the second one below
    // the raw peer's.
    ASSERT_TRUE(server->WaitForCount(text::kDisconnected, 1)) << server->Proc().Describe();

    RawPeer peer;
    ASSERT_TRUE(peer.Open(server->Port()));
    ASSERT_TRUE(peer.ReadMessage());
    // The path alone, 3000 bytes, is over the bound of 2000.
    ASSERT_TRUE(peer.SendMessage({kIdRequestFile, {WireValue::Text(std::string(3000, 'n'))}}));
    ASSERT_TRUE(server->WaitForCount(text::kDisconnected, 2)) << server->Proc().Describe();
    EXPECT_TRUE(WaitUntil([&] {
        return server->Proc().CountInStderr(text::kBoxReceiveError) == 1;
    })) << server->Proc().Describe();
    EXPECT_TRUE(server->Stop());
}

TEST_F(Reliability, OversizedFileListCutsTheServerOff) {
    RawListener listener;
    ASSERT_TRUE(listener.OpenOnLowPort());
    auto list = StartList(Logs(), listener.Port());
    RawPeer server;
    ASSERT_TRUE(listener.Accept(server)) << list->Describe();
    // Connected and waiting for the list: as small as it gets.
    ASSERT_TRUE(WaitUntil([&] {
        return BlockedInAWait(list->Pid(), [&] { return !server.HasWaitingBytes(); });
    })) << list->Describe();
    const long idle = VmRssKiB(list->Pid());
    const bool peakReset = ResetPeakRss(list->Pid());

    // 540 MB on the wire, were it all taken.
    constexpr uint32_t kValues = 60000000;
    const auto start = Clock::now();
    const uint64_t sent = SendIntegerMessage(server, kIdFileList, kValues);
    ASSERT_TRUE(list->WaitExit(kLongWait)) << list->Describe();
    const auto ended = Clock::now() - start;
    EXPECT_EQ(list->ExitCode(), 1) << list->Describe();
    EXPECT_EQ(LastLine(list->Stderr()), kReceiveFailedLine) << list->Describe();

    Figure("bytes of the 540 MB list sent before the cut", (long long)sent, "bytes");
    Figure("client gave the oversized list up after", Milliseconds(ended), "ms");
    Figure("client VmRSS idle", idle, "KiB");
    Figure("client peak RSS under the oversized list", list->MaxRssKiB(), "KiB");
    EXPECT_LT(sent, uint64_t(kValues) * 9) << "the client took the whole list";
#ifndef QBX_RELIABILITY_ASAN
    if (peakReset)
        EXPECT_LT(list->MaxRssKiB() - idle, kSwellBoundKiB);
    else
        std::cout << "peak memory left out: /proc/PID/clear_refs cannot be written\n";
#else
    (void)peakReset;
    std::cout << "memory check left out under AddressSanitizer\n";
#endif
}

TEST_F(Reliability, HostNameIsLookedUpAndConnected) {
    // The lookup runs apart from the waiting thread; its answer must still
    // reach the connect.
    RawListener listener;
    ASSERT_TRUE(listener.OpenOnLowPort());
    auto list = StartList(Logs(), listener.Port(), {"--timeout", "5"}, "localhost");
    RawPeer server;
    ASSERT_TRUE(listener.Accept(server)) << list->Describe();
    ASSERT_TRUE(server.SendMessage(FileList(2, 20)));
    ASSERT_TRUE(list->WaitExit()) << list->Describe();
    EXPECT_EQ(list->ExitCode(), 0) << list->Describe();
    EXPECT_EQ(list->Stdout(),
              FileList(2, 20).values[0].bytes + "\n" + FileList(2, 20).values[1].bytes + "\n");
}

TEST_F(Reliability, LargeFileListArrivesWholeWithinTheBound) {
    // 10,000 paths of 200 bytes: about 2 MB on the wire, 3 MB in the reader.
    const WireMessage files = FileList(10000, 200);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool whole;
    };
    const Case cases[] = {
        {"default bound", {}, true},
        {"bound of 1 MB", {"--max-message", "1000000"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawListener listener;
        ASSERT_TRUE(listener.OpenOnLowPort());
        auto list = StartList(Logs(), listener.Port(), c.args);
        RawPeer server;
        ASSERT_TRUE(listener.Accept(server)) << list->Describe();
        server.SendMessage(files);
        ASSERT_TRUE(list->WaitExit(kLongWait)) << list->Describe();
        if (c.whole) {
            EXPECT_EQ(list->ExitCode(), 0) << list->Describe();
            std::string expected;
            for (const WireValue& v : files.values)
                expected += v.bytes + "\n";
            EXPECT_EQ(list->Stdout(), expected);
        } else {
            EXPECT_EQ(list->ExitCode(), 1) << list->Describe();
            EXPECT_EQ(list->Stdout(), "");
            EXPECT_EQ(LastLine(list->Stderr()), kReceiveFailedLine) << list->Describe();
        }
    }
}

TEST_F(Reliability, DrippedMessageEndsAtTheStallBoundInTotal) {
    // Every byte comes well within the stall bound; the whole message would
    // take about 30 s.
    constexpr int kStallMs = 1500;
    constexpr auto kGap = 250ms;
    const std::string stall = std::to_string(kStallMs);
    const fs::path small = Share("small.bin", 1025);
    std::string path = small.string();

    {
        SCOPED_TRACE("server");
        auto server = Serve({small}, {"--stall-timeout", stall});
        ASSERT_TRUE(server);
        RawPeer peer;
        ASSERT_TRUE(peer.Open(server->Port()));
        ASSERT_TRUE(peer.ReadMessage());
        WireWriter writer;
        const std::string request =
            writer.Write({kIdRequestFile, {WireValue::Text(path + std::string(100, 'x'))}});
        const auto start = Clock::now();
        const size_t dripped =
            Drip(peer, request, kGap, [&] { return server->Count(text::kDisconnected) > 0; });
        ASSERT_TRUE(server->WaitForCount(text::kDisconnected, 1)) << server->Proc().Describe();
        const auto dropped = Clock::now() - start;
        Figure("dripping client dropped after", Milliseconds(dropped), "ms");
        Figure("bytes dripped of the request's", (long long)dripped, "bytes");
        EXPECT_LT(dripped, request.size());
        EXPECT_TRUE(WaitUntil([&] {
            return server->Proc().CountInStderr(text::kBoxReceiveError) == 1;
        })) << server->Proc().Describe();
        peer.Close();
        const fs::path folder = Downloads("dl");
        auto get = Get(*server, folder, small);
        EXPECT_TRUE(Downloaded(*get, folder / "small.bin", small));
        EXPECT_TRUE(server->Stop());
    }
    {
        SCOPED_TRACE("client");
        RawListener listener;
        ASSERT_TRUE(listener.OpenOnLowPort());
        auto list = StartList(Logs(), listener.Port(), {"--stall-timeout", stall});
        RawPeer server;
        ASSERT_TRUE(listener.Accept(server)) << list->Describe();
        const std::string bytes = server.Writer().Write(FileList(1, 120));
        const auto start = Clock::now();
        const size_t dripped = Drip(server, bytes, kGap, [&] { return !list->Running(); });
        ASSERT_TRUE(list->WaitExit()) << list->Describe();
        const auto ended = Clock::now() - start;
        Figure("client gave a dripping server up after", Milliseconds(ended), "ms");
        EXPECT_LT(dripped, bytes.size());
        EXPECT_EQ(list->ExitCode(), 1) << list->Describe();
        EXPECT_EQ(LastLine(list->Stderr()), kReceiveFailedLine) << list->Describe();
    }
}

TEST_F(Reliability, SignalEndsTheServerWhileItWaitsOnAPeer) {
    const fs::path small = Share("small.bin", 1025);
    const fs::path big = Share("big.bin", 32 * MiB);
    struct Case {
        const char* name;
        bool reads; // false: the peer never reads, so the server's sends wait
    };
    const Case cases[] = {{"peer drips a request", true}, {"peer never reads", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The default stall bound: only the signal can end these waits soon.
        auto server = Serve({small, big});
        ASSERT_TRUE(server);
        RawPeer peer;
        ASSERT_TRUE(peer.Open(server->Port(), c.reads ? 0 : 4096));
        std::optional<Clock::time_point> signalled;
        if (c.reads) {
            ASSERT_TRUE(peer.ReadMessage());
            WireWriter writer;
            const std::string request =
                writer.Write({kIdRequestFile, {WireValue::Text(big.string())}});
            const auto start = Clock::now();
            Drip(peer, request, 100ms, [&] {
                if (!signalled && Clock::now() - start > 600ms) {
                    server->Proc().Signal(SIGTERM);
                    signalled = Clock::now();
                }
                return !server->Proc().Running();
            });
        } else {
            WireWriter writer;
            std::string flood = writer.Write({kIdRequestFile, {WireValue::Text(big.string())}});
            for (int i = 0; i < 16384; ++i)
                flood += writer.Write({kIdRequestChunk, {}});
            peer.SendSome(flood, 1s); // ends once the server no longer reads
            // The server's answers fill the peer's window: its sends wait.
            ASSERT_TRUE(WaitUntil([&] {
                const auto toPeer = TcpSocket(uint16_t(server->Port()), peer.LocalPort());
                return toPeer && toPeer->sendQueue > 0 && BlockedInAWait(server->Proc().Pid());
            })) << server->Proc().Describe();
            signalled = Clock::now();
            server->Proc().Signal(SIGTERM);
        }
        ASSERT_TRUE(signalled);
        ASSERT_TRUE(server->Proc().WaitExit()) << server->Proc().Describe();
        const auto took = Clock::now() - *signalled;
        Figure(std::string("server ended after SIGTERM, ") + c.name, Milliseconds(took), "ms");
        EXPECT_EQ(server->Proc().ExitCode(), 0) << server->Proc().Describe();
        EXPECT_EQ(LastLine(server->Proc().Stdout()), text::kServerStopped)
            << server->Proc().Describe();
    }
}

TEST_F(Reliability, SignalEndsTheClientWhileTheServerDrips) {
    const int endings[] = {SIGTERM, SIGINT};
    for (int signal : endings) {
        SCOPED_TRACE(strsignal(signal));
        RawListener listener;
        ASSERT_TRUE(listener.OpenOnLowPort());
        auto get =
            StartGet(Logs(), listener.Port(), Downloads("dl-" + std::to_string(signal)), "a.bin");
        RawPeer server;
        ASSERT_TRUE(listener.Accept(server)) << get->Describe();
        const std::string bytes = server.Writer().Write(FileList(1, 200));
        const auto start = Clock::now();
        std::optional<Clock::time_point> signalled;
        Drip(server, bytes, 100ms, [&] {
            if (!signalled && Clock::now() - start > 500ms) {
                get->Signal(signal);
                signalled = Clock::now();
            }
            return !get->Running();
        });
        ASSERT_TRUE(signalled);
        ASSERT_TRUE(get->WaitExit()) << get->Describe();
        const auto took = Clock::now() - *signalled;
        Figure(std::string("client ended after ") + strsignal(signal) + " while the server drips",
               Milliseconds(took), "ms");
        EXPECT_EQ(get->ExitCode(), 128 + signal) << get->Describe();
        EXPECT_EQ(LastLine(get->Stderr()), kInterrupted) << get->Describe();
        EXPECT_THAT(get->Stderr(), Not(HasSubstr(text::kReceiveFailed)));
    }
}

// A host whose listen queue is full: a listener that never accepts, with
// connections enough to fill its queue. Further connects wait.
class FullListenQueue {
public:
    bool Fill() {
        if (!m_listener.OpenOnLowPort(0))
            return false;
        for (int i = 0; i < 4; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return false;
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(uint16_t(m_listener.Port()));
            connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            m_fds.push_back(fd);
        }
        // A connection waits to be accepted, more than a backlog of 0 holds.
        return WaitUntil([&] {
            const auto listening = TcpSocket(uint16_t(m_listener.Port()), 0);
            return listening && listening->state == STcpSocket::listen &&
                   listening->receiveQueue >= 1;
        });
    }
    ~FullListenQueue() {
        for (int fd : m_fds)
            close(fd);
    }
    int Port() const { return m_listener.Port(); }
    // Whether the socket on `localPort` is one of those that fill the queue.
    // A program started meanwhile holds them too until its exec closes them.
    bool IsFiller(uint16_t localPort) const {
        for (int fd : m_fds) {
            sockaddr_in addr{};
            socklen_t length = sizeof addr;
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0 &&
                ntohs(addr.sin_port) == localPort)
                return true;
        }
        return false;
    }

private:
    RawListener m_listener;
    std::vector<int> m_fds;
};

TEST_F(Reliability, ConnectingToAFullListenQueueEndsInTime) {
    struct Case {
        const char* name;
        const char* command;
        std::vector<std::string> args;
        int signal; // 0: none, the time-out ends it
        const char* says;
    };
    const Case cases[] = {
        {"list --timeout 1", "list", {"--timeout", "1"}, 0, kConnectFailed},
        {"get --timeout 1", "get", {"--timeout", "1"}, 0, kConnectFailed},
        {"list, SIGINT", "list", {}, SIGINT, kInterrupted},
        {"get, SIGTERM", "get", {}, SIGTERM, kInterrupted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FullListenQueue host;
        ASSERT_TRUE(host.Fill());
        auto program = std::string(c.command) == "list"
                           ? StartList(Logs(), host.Port(), c.args)
                           : StartGet(Logs(), host.Port(), Downloads("dl"), "a.bin", c.args);
        const auto start = Clock::now();
        Clock::time_point from = start;
        if (c.signal) {
            // Its connect is on its way, and waits.
            ASSERT_TRUE(WaitUntil([&] {
                for (const STcpSocket& s : TcpSocketsOf(program->Pid()))
                    if (s.state == STcpSocket::synSent && s.remotePort == host.Port() &&
                        !host.IsFiller(s.localPort))
                        return true;
                return false;
            })) << program->Describe();
            ASSERT_TRUE(program->Running()) << program->Describe();
            from = Clock::now();
            program->Signal(c.signal);
        }
        ASSERT_TRUE(program->WaitExit()) << program->Describe();
        const auto took = Clock::now() - from;
        Figure(std::string("gave up connecting to a full listen queue, ") + c.name,
               Milliseconds(took), "ms");
        EXPECT_EQ(program->ExitCode(), c.signal ? 128 + c.signal : 1) << program->Describe();
        EXPECT_THAT(program->Stderr(), HasSubstr(c.says));
        if (c.signal)
            EXPECT_EQ(LastLine(program->Stderr()), kInterrupted) << program->Describe();
        else
            EXPECT_THAT(program->Stderr(), Not(HasSubstr(kInterrupted)));
    }
}

TEST_F(Reliability, OutOfDescriptorsTheServerPausesAcceptingAndServesOn) {
    constexpr const char* kPaused = "Out of file descriptors: new connections wait.";
    const fs::path file = Share("file.bin", 64 * KiB + 7);
    auto server = Serve({file}, {"--max-clients", "1"});
    ASSERT_TRUE(server);
    const pid_t pid = server->Proc().Pid();

    // The served client, with the file open on the server.
    RawPeer served;
    ASSERT_TRUE(served.Open(server->Port()));
    ASSERT_TRUE(served.ReadMessage());
    ASSERT_TRUE(served.SendMessage({kIdRequestFile, {WireValue::Text(file.string())}}));
    const auto length = served.ReadMessage();
    ASSERT_TRUE(length);
    ASSERT_EQ(length->id, kIdFileLength);

    // One client at a time: a second one is turned away while descriptors
    // last. (Its socket is also the first that the server destroys, which
    // the sanitizers' checks must see once while they can still open a pipe.)
    {
        RawPeer refused;
        ASSERT_TRUE(refused.Open(server->Port()));
        std::string received;
        EXPECT_EQ(refused.ReadUntilClosed(&received, kWait), RawPeer::End::closed);
        EXPECT_EQ(received, "");
    }

    // No descriptor left for another connection.
    const int limit = LowestFreeFd(pid);
    ASSERT_GT(limit, 0);
    const rlimit low{rlim_t(limit), rlim_t(limit)};
    rlimit old{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &low, &old), 0) << strerror(errno);

    RawPeer waiting;
    ASSERT_TRUE(waiting.Open(server->Port()));
    ASSERT_TRUE(server->WaitForCount(kPaused, 1)) << server->Proc().Describe();
    // A server that spins on its listener burns the processor meanwhile:
    // the time is what is measured here.
    const long long cpuBefore = CpuMs(pid);
    std::this_thread::sleep_for(5s);
    const long long cpu = CpuMs(pid) - cpuBefore;
    Figure("server CPU over 5 s out of descriptors", cpu, "ms");
    EXPECT_LT(cpu, 1000) << "the server spins on its listener";
    EXPECT_EQ(server->Count(kPaused), 1u) << server->Proc().Describe();
    EXPECT_EQ(server->Count(text::kConnected), 1u);

    // The served client goes on undisturbed.
    const std::string content = ReadFileBytes(file);
    std::string copy;
    for (uint32_t asked = 0; copy.size() < content.size(); asked += 1024) {
        ASSERT_TRUE(served.SendMessage({kIdRequestChunk, {WireValue::Int(int32_t(asked))}}));
        const auto chunk = served.ReadMessage();
        ASSERT_TRUE(chunk) << server->Proc().Describe();
        if (chunk->id == kIdEndOfFile)
            break;
        ASSERT_EQ(chunk->id, kIdFileChunk);
        ASSERT_EQ(chunk->values.size(), 1u);
        copy += chunk->values[0].bytes;
    }
    EXPECT_EQ(copy, content);
    ASSERT_TRUE(served.SendMessage({kIdClientClosing, {}}));
    ASSERT_TRUE(server->WaitForCount(text::kDisconnected, 1)) << server->Proc().Describe();

    // Its descriptors freed, the waiting connection is taken and served.
    const auto list = waiting.ReadMessage(kWait);
    ASSERT_TRUE(list) << server->Proc().Describe();
    EXPECT_EQ(list->id, kIdFileList);
    // The list leaves before the line is written.
    EXPECT_TRUE(server->WaitForCount(text::kConnected, 2)) << server->Proc().Describe();
    EXPECT_EQ(server->Count(text::kConnected), 2u);
    EXPECT_EQ(server->Count(kPaused), 1u);
    prlimit(pid, RLIMIT_NOFILE, &old, nullptr);
    EXPECT_TRUE(server->Stop());
}

} // namespace
} // namespace rel
