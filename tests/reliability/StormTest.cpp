// A crowd of short-lived connections while one client downloads: the
// download goes on undisturbed and the server gives back every descriptor
// and the memory that the crowd cost it.
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string_view>

#include "Fixture.h"
#include "RawPeer.h"

#if defined(__SANITIZE_ADDRESS__)
#define QBX_RELIABILITY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QBX_RELIABILITY_ASAN 1
#endif
#endif

namespace rel {
namespace {

using ::testing::HasSubstr;

enum class Move { closeAtOnce, resetAtOnce, halfThenClose, halfThenReset, awaitRefusal };
constexpr Move kMoves[] = {Move::closeAtOnce, Move::resetAtOnce, Move::halfThenClose,
                           Move::halfThenReset, Move::awaitRefusal};

TEST_F(Reliability, ConnectionStormDuringALargeDownload) {
    constexpr int kConnections = 1000;
    // Fewer at once than the listening backlog, so no connect has to wait
    // for a retransmitted handshake.
    constexpr int kBurst = 4;

    const fs::path big = Share("big.bin", 64 * MiB);
    auto server = Serve({big});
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
            failedConnects += !peers[i].Connect(server->Port());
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
                peer.Send(half);
                break;
            case Move::halfThenReset:
                peer.Send(half);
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

TEST_F(Reliability, FloodingPeerNeitherStarvesNorSwellsTheServer) {
    const fs::path small = Share("small.bin", 1025);
    auto server = Serve({small});
    ASSERT_TRUE(server);
    const pid_t pid = server->Proc().Pid();
    const long rssBefore = VmRssKiB(pid);
#ifndef QBX_RELIABILITY_ASAN
    constexpr long kSwellBoundKiB = 64 * 1024;
#else
    // Only keeps the machine safe: the sanitizer's quarantine swells anyway.
    constexpr long kSwellBoundKiB = 1024 * 1024;
#endif

    RawPeer peer;
    ASSERT_TRUE(peer.Connect(server->Port()));
    ASSERT_TRUE(peer.ReadMessage());
    // Messages that the server ignores, of exactly 4096 bytes after a first
    // one of 25: no message ends where one of the server's 4 KiB reads does,
    // and every 9-byte value costs the reader many times its size.
    WireWriter writer;
    const std::string opening = writer.Write({7, {}});
    const std::string wide = writer.Write({7, std::vector<WireValue>(454, WireValue::Integer(0))});
    ASSERT_EQ(wide.size(), 4096u);
    std::string flood;
    for (int i = 0; i < 64; ++i)
        flood += wide;
    ASSERT_EQ(peer.Send(opening), opening.size());

    uint64_t sent = 0;
    size_t offset = 0;
    long peak = rssBefore;
    std::optional<Clock::time_point> stopAsked;
    while (server->Proc().Running()) {
        const size_t n = peer.Send(std::string_view(flood).substr(offset), 100ms);
        sent += n;
        offset = (offset + n) % flood.size();
        peak = std::max(peak, VmRssKiB(pid));
        if (peak - rssBefore > kSwellBoundKiB)
            break;
        if (!stopAsked && sent >= 64 * MiB) {
            server->Proc().Signal(SIGTERM);
            stopAsked = Clock::now();
        }
        if (n == 0 && !stopAsked)
            break; // dropped before the stop was even asked for
        if (stopAsked && Clock::now() - *stopAsked > kWait)
            break;
    }
    const bool stoppedUnderFlood = !server->Proc().Running();
    const auto stopTime = stopAsked ? Clock::now() - *stopAsked : Clock::duration();
    peer.Close();
    if (!stopAsked)
        server->Proc().Signal(SIGTERM);

    Figure("flood sent", (long long)(sent / MiB), "MiB");
    Figure("server VmRSS before the flood", rssBefore, "KiB");
    Figure("server VmRSS peak during the flood", peak, "KiB");
    Figure("server stopped after SIGTERM under the flood", Milliseconds(stopTime), "ms");
    EXPECT_TRUE(stopAsked) << "the server dropped the flooding peer before its stop";
    EXPECT_TRUE(stoppedUnderFlood) << "the flood kept the server from its stop";
#ifndef QBX_RELIABILITY_ASAN
    EXPECT_LE(peak - rssBefore, kSwellBoundKiB);
#endif
    ASSERT_TRUE(server->Proc().WaitExit()) << server->Proc().Describe();
    EXPECT_EQ(server->Proc().ExitCode(), 0) << server->Proc().Describe();
    EXPECT_EQ(server->Count(text::kServerStopped), 1u);
}

} // namespace
} // namespace rel
