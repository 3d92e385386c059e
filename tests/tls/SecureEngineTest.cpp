// The engines over TLS: the same messages and callbacks as in the clear, a
// stream that shows none of them, certificates on both sides, and the gate
// that decides before the first message.
#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "EngineFixture.h"
#include "Relay.h"
#include "ServerThread.h"
#include "TlsTestSupport.h"

using namespace qbxtest;

namespace {
// Both identities are made once for the suite and shared by its tests, which can therefore compare
// the certificate one side saw with the one the other side holds. MakeSecure gives an engine its
// TLS context and, where a test wants one, its gate; the tests call it before they listen or
// connect.
class SecureEngineTest : public EngineFixture {
protected:
    static void SetUpTestSuite() {
        s_server = new CIdentity(MakeTestIdentity());
        s_client = new CIdentity(MakeTestIdentity());
    }
    static void TearDownTestSuite() {
        delete s_server;
        delete s_client;
    }
    // The server takes a maker rather than a gate: it is called with the peer's address and
    // returns a new gate. Without one, the handshake alone admits a client.
    void MakeSecure(RecordingServer& server, CQBXServer::GateMaker gate = nullptr) {
        server.SetSecure(MakeTestContext(CQBXTlsContext::ERole::server, *s_server),
                         std::move(gate));
    }
    // The client's gate is a plain function that runs within OpenConnection; when it returns
    // false, the connection does not open.
    void MakeSecure(RecordingClient& client, CQBXClient::Gate gate = nullptr) {
        client.SetSecure(MakeTestContext(CQBXTlsContext::ERole::client, *s_client),
                         std::move(gate));
    }
    inline static CIdentity* s_server = nullptr;
    inline static CIdentity* s_client = nullptr;
};

// A gate from two functions, for tests.
class TestGate : public CQBXSecureGate {
public:
    // A function has to be set before the engine calls it, as an empty std::function throws. A
    // test may leave out onFrame when its client sends no frame.
    std::function<EVerdict(CQBXTlsSession&)> onHandshake;
    std::function<EVerdict(CQBXTlsSession&, const std::string&)> onFrame;
    EVerdict OnHandshake(CQBXTlsSession& session) override { return onHandshake(session); }
    EVerdict OnFrame(CQBXTlsSession& session, const std::string& frame) override {
        return onFrame(session, frame);
    }
};

// The first value is `size` times `fill`, the second a text such as "marker-1000-secret". The fill
// makes a long run that would stand out in a clear stream, and the marker is there even when the
// size is 0.
CQBXMessage BufferMessage(int32_t id, size_t size, char fill) {
    CQBXMessage message(id);
    const std::string bytes(size, fill);
    message.SetAt(0, bytes.data(), uint32_t(bytes.size()));
    message.Add("marker-" + std::to_string(size) + "-secret");
    return message;
}

TEST_F(SecureEngineTest, MessagesOfEverySizeArriveUnchangedAndNeverShowOnTheWire) {
    // The server is driven through `thread` alone, by Run, Ask or its SpinUntil, while the client
    // lives on the test's own thread, so OpenConnection can wait here without holding up the
    // server.
    ServerThread thread;
    auto& server = *thread.Make<RecordingServer>();
    thread.Run([&] {
        server.EchoMessages();
        MakeSecure(server);
        ASSERT_TRUE(server.StartListening(0));
    });
    // The client connects to the relay's port, not the server's, so all the traffic of both
    // directions is on record.
    Relay relay(server.Port());
    RecordingClient client;
    MakeSecure(client);
    std::vector<std::string> echoed;
    client.onMessage = [&](CQBXMessage& message) { echoed.push_back(Describe(message)); };
    ASSERT_TRUE(client.OpenConnection("127.0.0.1", relay.Port()));

    // Around the record size and well past it (one message over many records).
    const size_t sizes[] = {0, 1, 1000, 16367, 16384, 16385, 300000, 900000};
    // Filled in the order of sending, so the comparison with `echoed` checks order and number as
    // well as content.
    std::vector<std::string> sent;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        const CQBXMessage message = BufferMessage(int32_t(i + 1), sizes[i], char('a' + i));
        sent.push_back(Describe(message));
        ASSERT_TRUE(client.SendMessageToServer(message));
    }
    // Many small ones at once: the server answers them as one batch.
    for (int i = 0; i < 500; ++i) {
        CQBXMessage message(100 + i);
        message.Add("small-" + std::to_string(i) + "-secret");
        sent.push_back(Describe(message));
        ASSERT_TRUE(client.SendMessageToServer(message));
    }
    // 8 sized messages and 500 small ones make 508. The wait is for at least that many, and one
    // too many in hand would then fail the comparison.
    ASSERT_TRUE(SpinUntil([&] { return echoed.size() >= sent.size(); }));
    EXPECT_EQ(echoed, sent);
    client.CloseConnection();
    ASSERT_TRUE(thread.SpinUntil([&] { return server.Has("disconnect 1 reason=1"); }));
    EXPECT_TRUE(thread.Ask<bool>([&] { return server.Has("connect 1"); }));
    // Each message carries a text ending in "-secret", and the server echoes it, so this covers
    // both directions.
    EXPECT_FALSE(relay.Saw("-secret"));
    // 'g' is 'a' + 6, the fill of the 300000-byte message: even a short piece of it in the clear
    // would hold 64 in a row.
    EXPECT_FALSE(relay.Saw(std::string(64, 'g')));
}

// The server's gate keeps its export and waits; the client sends its own export as a frame; the
// server compares the two, answers "welcome" and opens, and only then does onConnect send the
// first message.
TEST_F(SecureEngineTest, BothSidesSeeTheOthersCertificateAndTheSameExporter) {
    ServerThread thread;
    auto& server = *thread.Make<RecordingServer>();
    std::vector<uint8_t> serverExport;
    std::vector<uint8_t> seenByServer;
    thread.Run([&] {
        MakeSecure(server, [&](uint32_t address) {
            EXPECT_EQ(address, INADDR_LOOPBACK);
            auto gate = std::make_unique<TestGate>();
            gate->onHandshake = [&](CQBXTlsSession& session) {
                seenByServer = session.PeerCertificate();
                EXPECT_EQ(session.OwnCertificate(), s_server->CertificateDer());
                // Label and length have to be the same as in the client's gate, or the two exports
                // would differ although the session is the same.
                EXPECT_TRUE(session.Export("EXPORTER-test", 32, serverExport));
                // Leaves the connection in admission: it is no user yet, and the next frame goes
                // to onFrame.
                return CQBXSecureGate::EVerdict::wait;
            };
            gate->onFrame = [&](CQBXTlsSession& session, const std::string& frame) {
                EXPECT_EQ(frame, std::string(serverExport.begin(), serverExport.end()));
                // Written before the verdict, so it precedes the "listed" message in the stream,
                // where the client's gate expects it.
                session.WriteFrame("welcome");
                return CQBXSecureGate::EVerdict::open;
            };
            return gate;
        });
        server.onConnect = [&](int32_t userId) {
            CQBXMessage hello(7);
            hello.Add("listed");
            server.SendMessageToUser(userId, hello);
        };
        ASSERT_TRUE(server.StartListening(0));
    });
    RecordingClient client;
    std::vector<uint8_t> seenByClient;
    MakeSecure(client, [&](CQBXTlsSession& session) {
        seenByClient = session.PeerCertificate();
        std::vector<uint8_t> exported;
        std::string answer;
        // The order matters: the server's gate answers only after it has the frame, so the client
        // has to write before it reads.
        return session.Export("EXPORTER-test", 32, exported) &&
               session.WriteFrame(std::string(exported.begin(), exported.end())) &&
               session.ReadFrame(answer, 100) && answer == "welcome";
    });
    ASSERT_TRUE(client.OpenConnection("127.0.0.1", server.Port()));
    // The first message came in the same read as the frame, and still arrives.
    ASSERT_TRUE(SpinUntil([&] { return client.Has("message id=7 values=[s:listed]"); }));
    EXPECT_EQ(seenByClient, s_server->CertificateDer());
    client.CloseConnection();
    ASSERT_TRUE(thread.SpinUntil([&] { return server.Has("disconnect 1 reason=1"); }));
    // Read on the server's thread, where the gate wrote it.
    thread.Run([&] { EXPECT_EQ(seenByServer, s_client->CertificateDer()); });
}

TEST_F(SecureEngineTest, RefusingGateLetsNoMessageThrough) {
    ServerThread thread;
    auto& server = *thread.Make<RecordingServer>();
    thread.Run([&] {
        // Would send a message to any client that became a user; the empty event list at the end
        // shows that none did.
        server.onConnect = [&](int32_t userId) {
            server.SendMessageToUser(userId, CQBXMessage(7));
        };
        MakeSecure(server, [&](uint32_t) {
            auto gate = std::make_unique<TestGate>();
            // The frame is written before the refusal and still reaches the client, which is how a
            // gate can tell a peer why it is turned away.
            gate->onHandshake = [](CQBXTlsSession& session) {
                session.WriteFrame("no");
                return CQBXSecureGate::EVerdict::refuse;
            };
            return gate;
        });
        ASSERT_TRUE(server.StartListening(0));
    });
    RecordingClient client;
    std::string answer;
    MakeSecure(client, [&](CQBXTlsSession& session) {
        // The read itself succeeds and leaves "no" in `answer`; the comparison is what makes this
        // gate false.
        return session.ReadFrame(answer, 100) && answer == "yes";
    });
    EXPECT_FALSE(client.OpenConnection("127.0.0.1", server.Port()));
    EXPECT_EQ(answer, "no");
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(client.GetLastError(), 0) << "a refusing gate is no failure of the socket";
    // The server must be done with the connection before its events are looked at; an empty list
    // any earlier would prove nothing.
    EXPECT_TRUE(thread.SpinUntil([&] { return server.GetAdmittingCount() == 0; }));
    EXPECT_TRUE(thread.Ask<bool>([&] { return server.Events().empty(); }));
}

TEST_F(SecureEngineTest, PlainPeersAndSecurePeersDoNotMix) {
    // Plain bytes at the secure port: no handshake, no user.
    RecordingServer secureServer;
    MakeSecure(secureServer);
    ASSERT_TRUE(secureServer.StartListening(0));
    auto raw = RawPeer::Connect(secureServer.Port());
    ASSERT_TRUE(raw);
    // A well-formed message of the plain protocol, sent where the server expects a ClientHello.
    ASSERT_TRUE(raw->SendMessage(WireMessage{5, {}}));
    EXPECT_TRUE(SpinUntilEnded(*raw));
    EXPECT_TRUE(secureServer.Events().empty());

    // A secure client at a plain port fails to open, whoever speaks first.
    ServerThread thread;
    auto& plainServer = *thread.Make<RecordingServer>();
    thread.Run([&] {
        // Makes the plain server speak first: its message reaches the client in the middle of the
        // handshake and must not come out as a message.
        plainServer.onConnect = [&](int32_t userId) {
            plainServer.SendMessageToUser(userId, CQBXMessage(3));
        };
        ASSERT_TRUE(plainServer.StartListening(0));
    });
    RecordingClient client;
    MakeSecure(client);
    client.SetStallTimeoutMs(2000);
    EXPECT_FALSE(client.OpenConnection("127.0.0.1", plainServer.Port()));
    EXPECT_FALSE(client.Has("message id=3 values=[]"));
    EXPECT_NE(client.GetLastError(), 0) << "a handshake that failed keeps why";
}

TEST_F(SecureEngineTest, StoppingWithConnectionsInTheirHandshakeClosesThem) {
    RecordingServer server;
    MakeSecure(server);
    ASSERT_TRUE(server.StartListening(0));
    auto silent = RawPeer::Connect(server.Port());
    ASSERT_TRUE(silent);
    // Without this wait, Stop could run before the server has taken the connection, and there
    // would be no handshake to break off.
    ASSERT_TRUE(SpinUntil([&] { return server.GetAdmittingCount() == 1; }));
    server.Stop();
    // Checked without spinning: the count has to be 0 by the time Stop returns.
    EXPECT_EQ(server.GetAdmittingCount(), 0u);
    EXPECT_TRUE(SpinUntilEnded(*silent));
}

TEST_F(SecureEngineTest, SilentConnectionsAreBoundedInNumber) {
    RecordingServer server;
    MakeSecure(server);
    server.SetListenBacklog(128);
    ASSERT_TRUE(server.StartListening(0));
    // Holds the peers open until the end of the test; a peer released early would hang up and free
    // its place.
    std::vector<std::unique_ptr<RawPeer>> silent;
    for (size_t i = 0; i < CQBXServer::kMaxAdmitting; ++i) {
        silent.push_back(RawPeer::Connect(server.Port()));
        ASSERT_TRUE(silent.back());
        // Waiting after each connect makes sure that it was taken and counted, so the loop ends
        // with exactly kMaxAdmitting in admission.
        ASSERT_TRUE(SpinUntil([&] { return server.GetAdmittingCount() == i + 1; }));
    }
    // One more while all are within their deadline: closed at once, the
    // others stay.
    auto extra = RawPeer::Connect(server.Port());
    ASSERT_TRUE(extra);
    EXPECT_TRUE(SpinUntilEnded(*extra));
    // Still at the limit, so the extra connection was the one closed and did not push out an older
    // one.
    EXPECT_EQ(server.GetAdmittingCount(), CQBXServer::kMaxAdmitting);
}

// A client of OpenSSL's own, on a blocking socket, to see what the server
// offers beyond what our client asks.
struct RawTlsClient {
    // Made with the object, so a test can limit the context's versions before it calls Connect.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = nullptr;
    int fd = -1;
    int tickets = 0;
    // Safe at any stage of Connect: both OpenSSL calls accept null, and fd is -1 until there is a
    // socket.
    ~RawTlsClient() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        if (fd >= 0)
            close(fd);
    }
    bool Connect(uint16_t port, const CIdentity& identity) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        // Bounds the blocking reads to 5 seconds each, so a server that does not answer cannot
        // hold the thread for good.
        timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return false;
        // OpenSSL calls the callback for new sessions on a client only in this mode, which is off
        // by default; without it `tickets` would stay 0 whatever the server sent.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
        SSL_CTX_sess_set_new_cb(ctx, [](SSL* s, SSL_SESSION*) {
            ++static_cast<RawTlsClient*>(SSL_get_app_data(s))->tickets;
            // 0 says that the callback kept no reference, so OpenSSL goes on owning the session.
            return 0;
        });
        BIO* in = BIO_new_mem_buf(identity.CertificatePem().data(), -1);
        X509* certificate = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
        BIO_free(in);
        in = BIO_new_mem_buf(identity.KeyPem().data(), -1);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
        BIO_free(in);
        SSL_CTX_use_certificate(ctx, certificate);
        SSL_CTX_use_PrivateKey(ctx, key);
        X509_free(certificate);
        EVP_PKEY_free(key);
        ssl = SSL_new(ctx);
        // Has to come before SSL_connect, as the ticket callback finds its object through it. It
        // stores `this`, so the object must stay where it is.
        SSL_set_app_data(ssl, this);
        SSL_set_fd(ssl, fd);
        return SSL_connect(ssl) == 1;
    }
};

TEST_F(SecureEngineTest, OnlyTls13AndNoTicketToResumeWith) {
    RecordingServer server;
    server.onConnect = [&](int32_t userId) {
        CQBXMessage hello(7);
        hello.Add("x");
        server.SendMessageToUser(userId, hello);
    };
    MakeSecure(server);
    ASSERT_TRUE(server.StartListening(0));
    const uint16_t port = server.Port();
    {
        RawTlsClient old;
        // Leaves the two sides no version in common, so the handshake itself has to fail.
        SSL_CTX_set_max_proto_version(old.ctx, TLS1_2_VERSION);
        // Starts as the opposite of what is expected, so only the thread's own result can pass the
        // check below.
        bool connected = true;
        std::atomic<bool> done{false};
        // Connect blocks, while the server is served by this thread inside SpinUntil; on one
        // thread the two would wait for each other.
        std::thread peer([&] {
            connected = old.Connect(port, *s_client);
            done = true;
        });
        EXPECT_TRUE(SpinUntil([&] { return done.load(); }));
        // `connected` is a plain bool: it is read only after the join, which orders the thread's
        // write before it.
        peer.join();
        EXPECT_FALSE(connected);
        EXPECT_EQ(server.GetAdmittingCount(), 0u);
    }
    RawTlsClient current;
    bool connected = false;
    char first[64] = {};
    int got = 0;
    std::thread peer([&] {
        connected = current.Connect(port, *s_client);
        // The message proves the server is past the point where it would
        // have sent a ticket.
        got = connected ? SSL_read(current.ssl, first, sizeof first) : 0;
    });
    ASSERT_TRUE(SpinUntil([&] { return server.Has("connect 1"); }));
    peer.join();
    EXPECT_TRUE(connected);
    EXPECT_GT(got, 0);
    EXPECT_EQ(SSL_version(current.ssl), TLS1_3_VERSION);
    // In TLS 1.3 tickets follow the handshake and a client handles them while it reads, so the
    // count means something only after the SSL_read above.
    EXPECT_EQ(current.tickets, 0);
    EXPECT_EQ(SSL_session_reused(current.ssl), 0);
}
// A connection that stops before it is a user goes at its deadline by the
// server's own clock, though no other connection comes to sweep it out.
TEST_F(SecureEngineTest, ConnectionThatStopsInItsAdmissionIsDroppedAtItsDeadline) {
    constexpr int kStallMs = 1000;
    // Each case uses one of the two clients. The peer is declared within the loop, so its socket
    // stays open until that case's checks are over.
    struct Peer {
        std::unique_ptr<RawPeer> raw;
        RawTlsClient tls;
    };
    struct Case {
        const char* name;
        // Starts the peer; answers the descriptor whose end the test waits for.
        std::function<int(Peer& peer, uint16_t port, const bool& gateAsked)> start;
    };
    // Three depths of an admission: no byte sent, a handshake begun, and a handshake finished with
    // the gate still waiting. The same deadline has to end each of them.
    const Case cases[] = {
        {"says nothing",
         [](Peer& peer, uint16_t port, const bool&) {
             peer.raw = RawPeer::Connect(port);
             return peer.raw ? peer.raw->Fd() : -1;
         }},
        {"stops inside its handshake",
         [](Peer& peer, uint16_t port, const bool&) {
             // The header announces 00 F0 = 240 bytes and one is sent, so the server is left
             // waiting for the other 239.
             peer.raw = RawPeer::Connect(port);
             // The header of a ClientHello's record and one byte of it.
             return peer.raw && peer.raw->Send(Hex("16 03 01 00 F0 01")) ? peer.raw->Fd() : -1;
         }},
        {"stops at the gate after its handshake",
         [](Peer& peer, uint16_t port, const bool& gateAsked) {
             // Connect blocks until the server has answered, so it runs aside while SpinUntil
             // serves the server here. The gate runs on this thread too, which is why `gateAsked`
             // can be a plain bool.
             std::thread handshake([&peer, port] { peer.tls.Connect(port, *s_client); });
             const bool asked = SpinUntil([&] { return gateAsked; });
             // After the join the thread no longer touches peer.tls, so its fd can be read.
             handshake.join();
             return asked ? peer.tls.fd : -1;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingServer server;
        bool gateAsked = false;
        // The first two cases never finish a handshake, so this gate is asked in the third one
        // alone.
        MakeSecure(server, [&](uint32_t) {
            auto gate = std::make_unique<TestGate>();
            gate->onHandshake = [&](CQBXTlsSession&) {
                gateAsked = true;
                // Keeps the finished handshake in admission, as the client sends no frame that
                // could bring another verdict.
                return CQBXSecureGate::EVerdict::wait;
            };
            gate->onFrame = [](CQBXTlsSession&, const std::string&) {
                return CQBXSecureGate::EVerdict::refuse;
            };
            return gate;
        });
        server.SetStallTimeoutMs(kStallMs);
        ASSERT_TRUE(server.StartListening(0));
        Peer peer;
        const int fd = c.start(peer, server.Port(), gateAsked);
        ASSERT_GE(fd, 0);
        // The count has to reach 1 first: the wait for 0 on the next line would otherwise be met
        // before the connection was even taken.
        ASSERT_TRUE(SpinUntil([&] { return server.GetAdmittingCount() == 1; }));
        EXPECT_TRUE(SpinUntil([&] { return server.GetAdmittingCount() == 0; }));
        // The count shows the server's side only; this shows that the peer's socket was really
        // closed as well.
        EXPECT_TRUE(WaitForPeerEnd(fd));
        EXPECT_TRUE(server.Events().empty());
    }
}
} // namespace
