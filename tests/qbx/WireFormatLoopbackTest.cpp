// Messages over a real TCP connection on loopback, read with plain blocking
// calls: TCP may split and join the bytes anywhere.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "EventLoopWait.h"
#include "LeakCheckedTest.h"
#include "QBXMessage.h"
#include "TestStreams.h"
#include "platform/Archive.h"
#include "platform/Exceptions.h"
#include "platform/Socket.h"
#include "platform/SocketFile.h"

namespace {
using qbxtest::kWaitMs;

// A connected pair on 127.0.0.1 with a store archive on one end and a load
// archive on the other.
class Loopback : public qbxtest::LeakCheckedTest {
protected:
    // Connects and accepts on one thread: the kernel completes the handshake from the listen
    // queue, so Connect can return before Accept is called.
    void SetUp() override {
        ASSERT_TRUE(m_listener.Create(0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port stays 0, so the kernel picks a free port, which GetSockName then reads back for
        // the sender.
        ASSERT_EQ(::bind(m_listener.m_hSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_TRUE(m_listener.Listen());
        std::string host;
        uint32_t port = 0;
        ASSERT_TRUE(m_listener.GetSockName(host, port));

        ASSERT_TRUE(m_sender.Create());
        ASSERT_TRUE(m_sender.Connect("127.0.0.1", port));
        // Bounds the wait: a connection that never arrives fails the test after kWaitMs instead of
        // hanging it in Accept.
        pollfd pfd{m_listener.m_hSocket, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, kWaitMs), 1);
        ASSERT_TRUE(m_listener.Accept(m_receiver));

        m_sendFile = std::make_unique<CSocketFile>(&m_sender);
        m_receiveFile = std::make_unique<CSocketFile>(&m_receiver);
        m_out = std::make_unique<CArchive>(m_sendFile.get(), CArchive::store);
        m_in = std::make_unique<CArchive>(m_receiveFile.get(), CArchive::load);
    }
    // Each archive was built on a raw pointer to its file, so both archives must go before the
    // files do.
    void TearDown() override {
        m_out.reset();
        m_in.reset();
        m_sendFile.reset();
        m_receiveFile.reset();
    }

    // Serialize is not const, hence the copy. Without the Flush, bytes could stay in the archive's
    // buffer while the receiver waits for them.
    void Send(const CQBXMessage& message) {
        CQBXMessage copy = message;
        copy.Serialize(*m_out);
        m_out->Flush();
    }

    CSocket m_listener;
    CSocket m_sender;
    CSocket m_receiver;
    std::unique_ptr<CSocketFile> m_sendFile;
    std::unique_ptr<CSocketFile> m_receiveFile;
    std::unique_ptr<CArchive> m_out;
    std::unique_ptr<CArchive> m_in;
};

TEST_F(Loopback, MessagesInARowArriveUnchanged) {
    std::vector<CQBXMessage> sent;
    sent.emplace_back(0);
    sent.back().Add("/srv/share/a.txt");
    sent.back().Add(std::string(300, 'p'));
    sent.emplace_back(2);
    sent.back().SetAt(0, 123456789);
    std::string chunk(1024, '\0');
    // 13 shares no factor with 256, so the pattern takes each byte value, zero included, once per
    // 256 bytes: i = 20 gives 260, stored as 4.
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = char(i * 13);
    sent.emplace_back(4);
    sent.back().SetAt(0, chunk.data(), uint32_t(chunk.size()));
    // Larger than the archive's buffer, so it leaves in several hand-overs.
    std::string large(16000, 'L');
    sent.emplace_back(-3);
    // Index 2 is set before index 1, and index 0 is never set, so the message also covers values
    // filled out of order.
    sent.back().SetAt(2, large.data(), uint32_t(large.size()));
    sent.back().SetAt(1, -1);
    sent.back().Add(std::string(66000, 't'));
    sent.emplace_back(5);
    sent.emplace_back(3);
    sent.back().SetAt(0, nullptr, 0);

    // Everything is sent before anything is read, on this one thread, so the socket buffers must
    // hold the whole run, about 83 KB. Much larger messages could block here for good.
    for (const CQBXMessage& m : sent)
        Send(m);
    // Ends the stream, so the extra read below meets end of file instead of waiting.
    m_sender.ShutDown();

    for (const CQBXMessage& expected : sent) {
        CQBXMessage got;
        got.Serialize(*m_in);
        EXPECT_TRUE(SameMessage(got, expected)) << Describe(got);
    }
    // Leftover bytes here would mean that a message was read short of its end.
    EXPECT_TRUE(m_in->IsBufferEmpty());
    CQBXMessage after;
    try {
        after.Serialize(*m_in);
        ADD_FAILURE() << "read a message after the peer closed";
    } catch (const CArchiveException& e) {
        EXPECT_EQ(e.m_cause, CArchiveException::endOfFile);
    }
}

// A peer that closes inside the eight bytes of an integer.
TEST_F(Loopback, PeerClosingInsideAMessageIsEndOfFile) {
    // Only E8 03 arrives of the integer's eight bytes; six are missing.
    const std::vector<uint8_t> part = HexBytes(
        "FF FF 01 00 0B 00 43 51 42 58 4D 65 73 73 61 67 65 02 00 00 00 01 00 00 00 05 E8 03");
    // Goes straight to the socket, since Send writes whole messages only.
    ASSERT_EQ(m_sender.Send(part.data(), int(part.size())), int(part.size()));
    m_sender.ShutDown();
    CQBXMessage got;
    try {
        got.Serialize(*m_in);
        ADD_FAILURE() << "a cut message was read";
    } catch (const CArchiveException& e) {
        EXPECT_EQ(e.m_cause, CArchiveException::endOfFile);
    }
}
} // namespace
