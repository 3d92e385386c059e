// A TLS session whose peer's bytes come one at a time: each step of the
// handshake, and each read of a frame, goes as far as the bytes already there
// allow, keeps what it has for the next call, and is done on the last byte
// and not before, however the peer cut its records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "LeakCheckedTest.h"
#include "QBXTls.h"
#include "TlsTestSupport.h"
#include "WireBytes.h"
#include "platform/Socket.h"

using namespace qbxtest;

namespace {

using Step = qbx::EProgress;
using Frame = qbx::EProgress;

// A socket on one end of a socketpair, for a session without a network.
class CPairSocket : public CSocket {
public:
    explicit CPairSocket(int fd) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        Attach(fd, 0);
    }
};

// Each side's socket is one end of a pair; the test holds the other ends
// and passes the bytes across itself, one at a time.
class TlsSessionTest : public LeakCheckedTest {
protected:
    static void SetUpTestSuite() {
        s_server = new CIdentity(MakeTestIdentity());
        s_client = new CIdentity(MakeTestIdentity());
    }
    static void TearDownTestSuite() {
        delete s_server;
        delete s_client;
    }
    static int MakePair(int& other) {
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        other = ends[1];
        fcntl(other, F_SETFL, fcntl(other, F_GETFL) | O_NONBLOCK);
        return ends[0];
    }
    ~TlsSessionTest() override {
        close(m_clientWire);
        close(m_serverWire);
    }

    // Every byte that the session behind `wire` has sent so far.
    static std::string Sent(int wire) {
        std::string bytes;
        char block[4096];
        for (ssize_t n; (n = recv(wire, block, sizeof block, 0)) > 0;)
            bytes.append(block, size_t(n));
        return bytes;
    }
    static void Give(int wire, char byte) { ASSERT_EQ(send(wire, &byte, 1, MSG_NOSIGNAL), 1); }

    // Both handshakes, each side's bytes handed to the other one at a time
    // and a step taken after each. A step is done only on the last byte its
    // peer sends in the handshake; every step before it wants more.
    void Handshake() {
        ASSERT_EQ(m_client.Advance(), Step::more);
        size_t rounds = 0;
        while (!m_client.IsEstablished() || !m_server.IsEstablished()) {
            ASSERT_LT(++rounds, 10u) << "the handshake goes on and on";
            Pass(m_clientWire, m_serverWire, m_server);
            Pass(m_serverWire, m_clientWire, m_client);
        }
        EXPECT_EQ(Sent(m_clientWire), "");
        EXPECT_EQ(Sent(m_serverWire), "");
    }
    void Pass(int from, int to, CQBXTlsSession& receiver) {
        const std::string bytes = Sent(from);
        for (size_t i = 0; i < bytes.size(); ++i) {
            Give(to, bytes[i]);
            const Step step = receiver.Advance();
            ASSERT_NE(step, Step::failed) << "at byte " << i << " of " << bytes.size();
            if (step == Step::done) {
                EXPECT_EQ(i + 1, bytes.size()) << "done before the last byte";
                return;
            }
        }
    }

    // The frame that `sent` holds, handed to `receiver` a byte at a time:
    // partial at every byte but the last, whole at the last.
    static ::testing::AssertionResult
    TakesFrame(int to, const std::string& sent, CQBXTlsSession& receiver, const std::string& body) {
        for (size_t i = 0; i < sent.size(); ++i) {
            const char byte = sent[i];
            if (send(to, &byte, 1, MSG_NOSIGNAL) != 1)
                return ::testing::AssertionFailure() << "cannot pass byte " << i;
            std::string got;
            const Frame frame = receiver.TryReadFrame(got, 1024);
            const bool last = i + 1 == sent.size();
            if (frame != (last ? Frame::done : Frame::more))
                return ::testing::AssertionFailure()
                       << "byte " << i << " of " << sent.size() << ": "
                       << (frame == Frame::failed     ? "failed"
                           : frame == Frame::done ? "complete"
                                                      : "partial");
            if (last && got != body)
                return ::testing::AssertionFailure() << "the frame holds " << ToHex(got);
        }
        return ::testing::AssertionSuccess();
    }

    inline static CIdentity* s_server = nullptr;
    inline static CIdentity* s_client = nullptr;
    int m_clientWire = -1;
    int m_serverWire = -1;
    CPairSocket m_clientSocket{MakePair(m_clientWire)};
    CPairSocket m_serverSocket{MakePair(m_serverWire)};
    CQBXTlsSession m_client{MakeTestContext(CQBXTlsContext::ERole::client, *s_client),
                            m_clientSocket};
    CQBXTlsSession m_server{MakeTestContext(CQBXTlsContext::ERole::server, *s_server),
                            m_serverSocket};
};

TEST_F(TlsSessionTest, HandshakeFedOneByteAtATimeIsDoneOnItsLastByte) {
    Handshake();
    EXPECT_TRUE(m_client.IsEstablished());
    EXPECT_TRUE(m_server.IsEstablished());
    EXPECT_EQ(m_client.PeerCertificate(), m_server.OwnCertificate());
    EXPECT_EQ(m_server.PeerCertificate(), m_client.OwnCertificate());
}

// However the peer cuts a frame into records, it is whole only with its
// last byte; what follows it in the same record stays for the next read.
TEST_F(TlsSessionTest, FrameFedOneByteAtATimeIsWholeOnlyWithItsLastByte) {
    Handshake();
    const std::string body = "the first words of a secure connection";
    const std::string frame = Dword(uint32_t(body.size())) + body;
    const struct {
        const char* name;
        std::vector<std::string> records;
        std::string after; // read as plain bytes once the frame is taken
    } cases[] = {
        {"in one record", {frame}, ""},
        {"its length in two records", {frame.substr(0, 2), frame.substr(2)}, ""},
        {"its length and its body apart", {frame.substr(0, 4), frame.substr(4)}, ""},
        {"its body in two records", {frame.substr(0, 9), frame.substr(9)}, ""},
        {"a record a byte",
         [&] {
             std::vector<std::string> bytes;
             for (const char c : frame)
                 bytes.emplace_back(1, c);
             return bytes;
         }(),
         ""},
        {"with the first message behind it in its record", {frame + "QBX"}, "QBX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& record : c.records)
            ASSERT_TRUE(m_client.Write(record.data(), record.size()));
        EXPECT_TRUE(TakesFrame(m_serverWire, Sent(m_clientWire), m_server, body));
        if (!c.after.empty()) {
            std::string rest(c.after.size(), '\0');
            EXPECT_EQ(m_server.Read(rest.data(), int(rest.size())), int(rest.size()));
            EXPECT_EQ(rest, c.after);
        }
        EXPECT_FALSE(m_server.HasPending());
    }

    // And the answer the other way.
    ASSERT_TRUE(m_server.WriteFrame("welcome"));
    EXPECT_TRUE(TakesFrame(m_clientWire, Sent(m_serverWire), m_client, "welcome"));
}

} // namespace
