// Load from hostile peers: a crowd of short-lived connections while one
// client downloads, and peers that send without pause. The download goes on
// undisturbed, the server gives back every descriptor and the memory the
// crowd cost it, and a flood neither swells a program nor keeps it from
// its stop.
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string_view>

#include "Fixture.h"
#include "RawPeer.h"

namespace rel {
namespace {

enum class Move { closeAtOnce, resetAtOnce, halfThenClose, halfThenReset, awaitRefusal };
constexpr Move kMoves[] = {Move::closeAtOnce, Move::resetAtOnce, Move::halfThenClose,
                           Move::halfThenReset, Move::awaitRefusal};

TEST_F(Reliability, ConnectionStormDuringALargeDownload) {
    constexpr int kConnections = 1000;
    // Fewer at once than the listening backlog, so no connect has to wait
    // for a retransmitted handshake.
    constexpr int kBurst = 4;

    const fs::path big = Share("big.bin", 64 * MiB);
    // One client at a time, so that every one of the crowd must be refused.
    auto server = Serve({big}, {"--max-clients", "1"});
    ASSERT_TRUE(server);
    const pid_t pid = server->Proc().Pid();
    const int fdsBefore = CountOpenFds(pid);
    const long rssBefore = VmRssKiB(pid);
    ASSERT_GT(fdsBefore, 0);
    ASSERT_GT(rssBefore, 0);

    const fs::path folder = Downloads("dl");
    const auto downloadStart = Clock::now();
    auto get = Get(*server, folder, big);
    ASSERT_TRUE(server->WaitForCount(text::UploadStarted(big.string()), 1))
        << server->Proc().Describe();

    WireWriter writer;
    const std::string half =
        writer.Write({kIdRequestFile, {WireValue::Text(big.string())}}).substr(0, 7);
    int refused = 0, admitted = 0, failedConnects = 0;
    const auto stormStart = Clock::now();
    for (int first = 0; first < kConnections; first += kBurst) {
        RawPeer peers[kBurst];
        for (int i = 0; i < kBurst; ++i)
            failedConnects += !peers[i].Open(server->Port());
        for (int i = 0; i < kBurst; ++i) {
            RawPeer& peer = peers[i];
            if (!peer.IsOpen())
                continue;
            switch (kMoves[(first + i) % std::size(kMoves)]) {
            case Move::closeAtOnce:
                break;
            case Move::resetAtOnce:
                peer.ResetOnClose();
                break;
            case Move::halfThenClose:
                peer.SendSome(half);
                break;
            case Move::halfThenReset:
                peer.SendSome(half);
                peer.ResetOnClose();
                break;
            case Move::awaitRefusal: {
                std::string received;
                const auto end = peer.ReadUntilClosed(&received, kWait, true);
                if (end == RawPeer::End::data)
                    ++admitted;
                else if (received.empty() && end != RawPeer::End::timedOut)
                    ++refused;
                break;
            }
            }
            peer.Close();
        }
    }
    const auto stormTime = Clock::now() - stormStart;
    const bool downloadOutlastedStorm = get->Running();

    EXPECT_TRUE(Downloaded(*get, folder / "big.bin", big));
    const auto downloadTime = Clock::now() - downloadStart;
    EXPECT_EQ(failedConnects, 0);
    if (downloadOutlastedStorm) {
        // One client at a time: every one of the crowd was turned away.
        EXPECT_EQ(admitted, 0);
        EXPECT_EQ(refused, kConnections / int(std::size(kMoves)));
    }
    ASSERT_TRUE(server->WaitForCount(text::kDisconnected, 1 + size_t(admitted)))
        << server->Proc().Describe();

    // Closing what the crowd left may take the server a moment.
    WaitUntil([&] { return CountOpenFds(pid) <= fdsBefore; });
    const int fdsAfter = CountOpenFds(pid);
    const long rssAfter = VmRssKiB(pid);
    Figure("storm of 1000 connections took", Milliseconds(stormTime), "ms");
    Figure("64 MiB download took", Milliseconds(downloadTime), "ms");
    Figure("download still running when the storm ended", downloadOutlastedStorm, "(1 = yes)");
    Figure("crowd connections seen refused", refused, "");
    Figure("server descriptors before", fdsBefore, "");
    Figure("server descriptors after", fdsAfter, "");
    Figure("server VmRSS before", rssBefore, "KiB");
    Figure("server VmRSS after", rssAfter, "KiB");
    EXPECT_EQ(fdsAfter, fdsBefore);
#ifndef QBX_RELIABILITY_ASAN
    constexpr long kRssMarginKiB = 2048;
    EXPECT_LE(rssAfter - rssBefore, kRssMarginKiB);
#else
    // The sanitizer keeps freed memory in quarantine: its figure, not ours.
    std::cout << "memory check left out under AddressSanitizer\n";
#endif
    EXPECT_TRUE(server->Stop());
}

#ifndef QBX_RELIABILITY_ASAN
constexpr long kSwellBoundKiB = 64 * 1024;
#else
// Only keeps the machine safe: the sanitizer's quarantine swells anyway.
constexpr long kSwellBoundKiB = 1024 * 1024;
#endif

// Messages that the other side ignores, after one of 25 bytes: each of
// exactly 4096 bytes, so that no message ends where one of the receiver's
// 4 KiB reads does, and each 9-byte value costs the reader many times its
// size. `writer` has already written the stream's first message.
std::string MisalignedFlood(WireWriter& writer, std::string& opening) {
    opening = writer.Write({7, {WireValue::Bytes(std::string(10, 'x'))}});
    const std::string wide = writer.Write({7, std::vector<WireValue>(454, WireValue::Int(0))});
    std::string flood;
    for (int i = 0; i < 64; ++i)
        flood += wide;
    return wide.size() == 4096 && opening.size() == 25 ? flood : std::string();
}

struct FloodResult {
    uint64_t sentBytes = 0;
    long peakRssKiB = 0;
    bool signalled = false;
    bool ended = false; // the flooded program ended after its signal
    Clock::duration endedAfter{};
};

// Floods `peer` with `flood` over and over; once 64 MiB have gone, signals
// `target` and goes on flooding until it ends, ten seconds pass, or its
// memory swells past the bound.
FloodResult FloodUntilEnded(RawPeer& peer, const std::string& flood, ChildProcess& target,
                            int signal) {
    FloodResult r;
    const long before = VmRssKiB(target.Pid());
    r.peakRssKiB = before;
    size_t offset = 0;
    std::optional<Clock::time_point> signalledAt;
    while (target.Running()) {
        const size_t n = peer.SendSome(std::string_view(flood).substr(offset), 100ms);
        r.sentBytes += n;
        offset = (offset + n) % flood.size();
        r.peakRssKiB = std::max(r.peakRssKiB, VmRssKiB(target.Pid()));
        if (r.peakRssKiB - before > kSwellBoundKiB)
            break;
        if (!signalledAt && r.sentBytes >= 64 * MiB) {
            target.Signal(signal);
            signalledAt = Clock::now();
        }
        if (n == 0 && !signalledAt)
            break; // dropped before the signal was even sent
        if (signalledAt && Clock::now() - *signalledAt > kWait)
            break;
    }
    r.signalled = signalledAt.has_value();
    r.ended = r.signalled && !target.Running();
    if (r.signalled)
        r.endedAfter = Clock::now() - *signalledAt;
    else
        target.Signal(signal);
    return r;
}

TEST_F(Reliability, FloodingPeerNeitherStarvesNorSwellsTheServer) {
    const fs::path small = Share("small.bin", 1025);
    auto server = Serve({small});
    ASSERT_TRUE(server);
    const long rssBefore = VmRssKiB(server->Proc().Pid());

    RawPeer peer;
    ASSERT_TRUE(peer.Open(server->Port()));
    ASSERT_TRUE(peer.ReadMessage());
    WireWriter writer;
    const std::string first = writer.Write({7, {}});
    std::string opening;
    const std::string flood = MisalignedFlood(writer, opening);
    ASSERT_FALSE(flood.empty());
    // Sent whole, so the first reads of the server already fall out of step.
    const std::string start = first + opening + flood;
    ASSERT_EQ(peer.SendSome(start), start.size());

    const FloodResult r = FloodUntilEnded(peer, flood, server->Proc(), SIGTERM);
    peer.Close();
    Figure("flood sent to the server", (long long)(r.sentBytes / MiB), "MiB");
    Figure("server VmRSS before the flood", rssBefore, "KiB");
    Figure("server VmRSS peak during the flood", r.peakRssKiB, "KiB");
    Figure("server stopped after SIGTERM under the flood", Milliseconds(r.endedAfter), "ms");
    EXPECT_TRUE(r.signalled) << "the server dropped the flooding peer before its stop";
    EXPECT_TRUE(r.ended) << "the flood kept the server from its stop";
#ifndef QBX_RELIABILITY_ASAN
    EXPECT_LE(r.peakRssKiB - rssBefore, kSwellBoundKiB);
#endif
    ASSERT_TRUE(server->Proc().WaitExit()) << server->Proc().Describe();
    EXPECT_EQ(server->Proc().ExitCode(), 0) << server->Proc().Describe();
    EXPECT_EQ(server->Count(text::kServerStopped), 1u);
}

TEST_F(Reliability, FloodingServerCannotDeafenTheClient) {
    RawListener listener;
    ASSERT_TRUE(listener.OpenOnLowPort());
    auto get = StartGet(Logs(), listener.Port(), Downloads("dl"), "a.bin");
    RawPeer server;
    ASSERT_TRUE(listener.Accept(server)) << get->Describe();
    ASSERT_TRUE(server.SendMessage({kIdFileList, {WireValue::Text("/srv/a.bin")}}));
    const auto request = server.ReadMessage();
    ASSERT_TRUE(request) << get->Describe();
    ASSERT_EQ(request->id, kIdRequestFile);
    std::string opening;
    const std::string flood = MisalignedFlood(server.Writer(), opening);
    ASSERT_FALSE(flood.empty());
    // Sent whole, so the first reads of the client already fall out of step.
    const std::string start = opening + flood;
    ASSERT_EQ(server.SendSome(start), start.size());

    // Interrupting is the user's way out of a server that never answers.
    const FloodResult r = FloodUntilEnded(server, flood, *get, SIGINT);
    server.Close();
    Figure("flood sent to the client", (long long)(r.sentBytes / MiB), "MiB");
    Figure("client ended after SIGINT under the flood", Milliseconds(r.endedAfter), "ms");
    EXPECT_TRUE(r.signalled) << get->Describe();
    EXPECT_TRUE(r.ended) << "the flood kept the client from its interruption";
    ASSERT_TRUE(get->WaitExit()) << get->Describe();
    EXPECT_EQ(get->ExitCode(), 130) << get->Describe();
}

} // namespace
} // namespace rel
