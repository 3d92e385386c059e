// Several clients on one server at once: real downloads side by side with
// raw clients, hostile ones among them, and connections that come and go by
// the thousand.
#include "Fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace rel {
namespace {

// A raw client of the original protocol, one request at a time, on a thread
// of its own; true when every byte of `original` arrived, in order.
bool RawDownload(RawPeer& peer, const fs::path& original) {
    const std::string expected = ReadFileBytes(original);
    if (!peer.IsOpen() || !peer.ReadMessage())
        return false;
    if (!peer.SendMessage({kIdRequestFile, {WireValue::Text(original.string())}}))
        return false;
    auto length = peer.ReadMessage();
    if (!length || length->id != kIdFileLength)
        return false;
    std::string got;
    for (;;) {
        if (!peer.SendMessage({kIdRequestChunk, {}}))
            return false;
        auto answer = peer.ReadMessage();
        if (!answer)
            return false;
        if (answer->id == kIdEndOfFile)
            break;
        if (answer->id != kIdFileChunk || answer->values.empty())
            return false;
        got += answer->values[0].bytes;
    }
    peer.SendMessage({kIdClientClosing, {}});
    return got == expected;
}

TEST_F(Reliability, EightRealAndEightRawClientsAtOnceEachGetTheirFileWhole) {
    constexpr int kEach = 8;
    std::vector<fs::path> files;
    for (int i = 0; i < 2 * kEach; ++i)
        files.push_back(Share("f" + std::to_string(i) + ".bin", 3 * MiB + 1000 * uint64_t(i)));
    // All of them come from 127.0.0.1.
    auto server = Serve(files, {"--max-per-address", std::to_string(2 * kEach)});
    ASSERT_TRUE(server);

    std::vector<std::unique_ptr<ChildProcess>> gets;
    for (int i = 0; i < kEach; ++i)
        gets.push_back(Get(*server, Downloads("dl" + std::to_string(i)), files[size_t(i)]));
    std::atomic<int> rawWhole{0};
    std::vector<std::thread> raws;
    for (int i = 0; i < kEach; ++i)
        raws.emplace_back([&, i] {
            RawPeer peer;
            rawWhole += peer.Open(server->Port()) && RawDownload(peer, files[size_t(kEach + i)]);
        });
    for (std::thread& raw : raws)
        raw.join();
    EXPECT_EQ(rawWhole, kEach);
    for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(Downloaded(*gets[size_t(i)],
                               Root() / ("dl" + std::to_string(i)) / files[size_t(i)].filename(),
                               files[size_t(i)]));
    EXPECT_TRUE(server->WaitForCount(text::kUploadCompleted, 2 * kEach))
        << server->Proc().Describe();
    EXPECT_TRUE(server->Stop());
}

// A client that vanishes, one that drips a message byte by byte and one
// that asks and never reads cost the others no more than the stall bound.
TEST_F(Reliability, HostileClientsHoldTheOthersNoLongerThanTheStallBound) {
    const fs::path big = Share("big.bin", 24 * MiB);
    auto server = Serve({big}, {"--stall-timeout", "1500"});
    ASSERT_TRUE(server);
    const int port = server->Port();

    WireWriter writer;
    const std::string request = writer.Write({kIdRequestFile, {WireValue::Text(big.string())}});
    RawPeer vanishing, dripping, deaf;
    for (RawPeer* peer : {&vanishing, &dripping, &deaf}) {
        ASSERT_TRUE(peer->Open(port, 4096));
        ASSERT_TRUE(peer->ReadMessage());
    }
    ASSERT_TRUE(vanishing.Send(request));
    vanishing.Reset();
    // Thousands of chunk requests; their answers fill the socket at once.
    std::string asks = request;
    WireWriter deafWriter;
    asks = deafWriter.Write({kIdRequestFile, {WireValue::Text(big.string())}});
    for (int i = 0; i < 20000; ++i)
        asks += deafWriter.Write({kIdRequestChunk, {}});
    ASSERT_TRUE(deaf.Send(asks));
    std::atomic<bool> stop{false};
    // A byte every 400 ms: each well within the stall bound, the whole
    // request never. The pace is the point.
    std::thread drip([&] {
        for (size_t at = 0; at < request.size() && !stop; ++at) {
            dripping.Send(request.substr(at, 1));
            std::this_thread::sleep_for(400ms);
        }
    });

    std::vector<std::unique_ptr<ChildProcess>> gets;
    for (int i = 0; i < 3; ++i)
        gets.push_back(Get(*server, Downloads("dl" + std::to_string(i)), big));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(
            Downloaded(*gets[size_t(i)], Root() / ("dl" + std::to_string(i)) / "big.bin", big));
    stop = true;
    drip.join();
    // The deaf and the dripping one are gone after their stall, with the
    // send and the receive error.
    EXPECT_TRUE(WaitUntil([&] { return server->Proc().CountInStderr(text::kBoxSendError) >= 1; }))
        << server->Proc().Describe();
    EXPECT_TRUE(WaitUntil([&] {
        return server->Proc().CountInStderr(text::kBoxReceiveError) >= 1;
    })) << server->Proc().Describe();
    EXPECT_TRUE(server->Stop());
}

// Every way out frees what a user held: descriptors and memory are back to
// where they were after a thousand rounds of connect, request and leave.
TEST_F(Reliability, AThousandComingsAndGoingsLeaveNothingBehind) {
    const fs::path file = Share("file.bin", 2 * MiB);
    auto server = Serve({file});
    ASSERT_TRUE(server);
    const pid_t pid = server->Proc().Pid();
    auto round = [&](int i) {
        RawPeer peer;
        ASSERT_TRUE(peer.Open(server->Port()));
        ASSERT_TRUE(peer.ReadMessage());
        if (i % 4 != 0) {
            ASSERT_TRUE(peer.SendMessage({kIdRequestFile, {WireValue::Text(file.string())}}));
            ASSERT_TRUE(peer.ReadMessage());
            ASSERT_TRUE(peer.SendMessage({kIdRequestChunk, {}}));
            ASSERT_TRUE(peer.ReadMessage());
        }
        switch (i % 3) {
        case 0:
            peer.SendMessage({kIdClientClosing, {}});
            break;
        case 1:
            peer.ResetOnClose();
            break;
        default:
            break; // a plain close in the middle
        }
    };
    for (int i = 0; i < 50; ++i)
        round(i);
    ASSERT_TRUE(server->WaitForCount(text::kDisconnected, 50, kLongWait));
    const int fdsBefore = CountOpenFds(pid);
    const long rssBefore = VmRssKiB(pid);
    for (int i = 0; i < 1000; ++i)
        round(i);
    ASSERT_TRUE(server->WaitForCount(text::kDisconnected, 1050, kLongWait));
    EXPECT_TRUE(WaitUntil([&] { return CountOpenFds(pid) <= fdsBefore; }));
    const long rssAfter = VmRssKiB(pid);
    Figure("server VmRSS growth over 1,000 rounds", rssAfter - rssBefore, "KiB");
#ifndef QBX_RELIABILITY_ASAN
    EXPECT_LT(rssAfter - rssBefore, 4096) << "per-user state was kept";
#endif
    EXPECT_TRUE(server->Stop());
}

// No single address takes every place: past its share a connection is
// closed before a byte is sent, while another address is still served.
TEST_F(Reliability, OneAddressTakesNoMoreThanItsShare) {
    const fs::path file = Share("file.bin", 300 * KiB);
    auto server = Serve({file}, {"--max-per-address", "8"});
    ASSERT_TRUE(server);
    const pid_t pid = server->Proc().Pid();
    std::vector<std::unique_ptr<RawPeer>> idle;
    for (int i = 0; i < 8; ++i) {
        idle.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(idle.back()->Open(server->Port()));
        ASSERT_TRUE(idle.back()->ReadMessage()) << "the first 8 are admitted";
    }
    const int fds = CountOpenFds(pid);
    for (int i = 0; i < 200; ++i) {
        RawPeer refused;
        ASSERT_TRUE(refused.Open(server->Port()));
        std::string received;
        EXPECT_EQ(refused.ReadUntilClosed(&received, kWait), RawPeer::End::closed);
        EXPECT_EQ(received, "");
    }
    EXPECT_TRUE(WaitUntil([&] { return CountOpenFds(pid) <= fds; }));
    EXPECT_EQ(server->Count(text::kConnected), 8u);
    // Another address of the loopback is served.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    addr.sin_port = htons(uint16_t(server->Port()));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    RawPeer other(fd);
    EXPECT_TRUE(RawDownload(other, file));
    EXPECT_TRUE(server->Stop());
}

} // namespace
} // namespace rel
