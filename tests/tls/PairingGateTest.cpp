// Pairing inside the secure channel, between the server's gate and the
// client's: what opens the gate, what a replay or a changed byte gets, and
// that nothing of the list leaves before the exchange is confirmed.
#include <filesystem>
#include <gtest/gtest.h>

#include "EngineFixture.h"
#include "PinStore.h"
#include "Relay.h"
#include "SecurePeers.h"
#include "ServerEventText.h"
#include "ServerThread.h"
#include "TempFolder.h"
#include "TlsTestSupport.h"

using namespace qbxtest;
namespace fs = std::filesystem;

namespace {
// The server's gate expects this code in all tests here; a client fails by using another one, such
// as 000000, or by a disturbed exchange.
constexpr const char* kCode = "482193";

// A pairing that the test can watch or tamper with: it sends what `inner`
// would, changed by `alter`, and keeps every message it sent.
class WatchedPairing : public securepeers::IPairing {
public:
    using Alter = std::function<void(size_t index, std::vector<uint8_t>& message)>;
    // Both alter and sent may be empty or null. sent is borrowed, so the vector must outlive the
    // pairing.
    WatchedPairing(std::unique_ptr<IPairing> inner, Alter alter,
                   std::vector<std::vector<uint8_t>>* sent)
        : m_inner(std::move(inner)), m_alter(std::move(alter)), m_sent(sent) {}
    std::vector<uint8_t> Start() override { return Out(m_inner->Start()); }
    EState Receive(const std::vector<uint8_t>& message, std::vector<uint8_t>& reply) override {
        const EState state = m_inner->Receive(message, reply);
        // An empty reply means there is nothing to send: it is neither altered nor recorded and
        // takes no index. The inner state is passed on unchanged even when the reply is altered.
        if (!reply.empty())
            reply = Out(reply);
        return state;
    }

private:
    std::vector<uint8_t> Out(std::vector<uint8_t> message) {
        // The index counts sent messages from zero: the one from Start is 0, the first reply is 1.
        if (m_alter)
            m_alter(m_count, message);
        ++m_count;
        // Recorded after the change, so the list holds what really went out.
        if (m_sent)
            m_sent->push_back(message);
        return message;
    }
    std::unique_ptr<IPairing> m_inner;
    Alter m_alter;
    std::vector<std::vector<uint8_t>>* m_sent;
    size_t m_count = 0;
};

// Sends recorded messages, whatever it hears.
class ReplayedPairing : public securepeers::IPairing {
public:
    explicit ReplayedPairing(std::vector<std::vector<uint8_t>> messages)
        : m_messages(std::move(messages)) {}
    // Needs at least one recorded message; at() throws on an empty list.
    std::vector<uint8_t> Start() override { return m_messages.at(m_next++); }
    EState Receive(const std::vector<uint8_t>&, std::vector<uint8_t>& reply) override {
        if (m_next < m_messages.size())
            reply = m_messages[m_next++];
        // Claims success once everything is sent. With two messages, Start sends the first and the
        // first Receive sends the second and returns confirmed, so the other side alone can stop
        // the replay.
        return m_next == m_messages.size() ? EState::confirmed : EState::waiting;
    }

private:
    std::vector<std::vector<uint8_t>> m_messages;
    size_t m_next = 0;
};

// Runs the server on its own thread and keeps a separate pin file for each side. Tests reach the
// server's state through m_thread, since gates and events run there.
class PairingGateTest : public EngineFixture {
protected:
    void SetUp() override {
        m_server = &*m_thread.Make<RecordingServer>();
        // The list goes out as soon as a client becomes a user, so a client that receives it was
        // admitted and one that was refused must not see the name.
        m_server->onConnect = [this](int32_t userId) {
            CQBXMessage list(1);
            list.Add("secret-file-name");
            m_server->SendMessageToUser(userId, list);
        };
        const CIdentity serverIdentity = MakeTestIdentity();
        m_thread.Run([&] {
            m_server->SetSecure(
                MakeTestContext(CQBXTlsContext::ERole::server, serverIdentity), [this](uint32_t) {
                    // The factory makes a new gate when called, while the pin file and the log are
                    // shared, so what one connection pins is known to later ones.
                    return std::make_unique<CPairedClientGate>(
                        ServerPins(), "127.0.0.1", securepeers::FixedCodePairing(true, kCode),
                        [this](const SServerEvent& event) {
                            m_log.push_back(ActivityLine(event));
                        });
                });
            ASSERT_TRUE(m_server->StartListening(0));
        });
    }
    void TearDown() override {
        // Stopped on the thread that runs it, and before the base class and the members its
        // callbacks use are torn down.
        m_thread.Run([&] { m_server->Stop(); });
        EngineFixture::TearDown();
    }
    std::string ServerPins() const { return m_root + "/server.pins"; }
    std::string ClientPins() const { return m_root + "/client.pins"; }
    size_t PinCount(const std::string& path) const {
        // Reads the file afresh, so it counts what was really stored and not what a gate holds in
        // memory.
        CPinStore store(path);
        std::string error;
        EXPECT_TRUE(store.Load(error)) << error;
        return store.Pins().size();
    }

    // One client with an identity of its own through a relay; true when it
    // got as far as the server's first message.
    bool Connect(securepeers::PairingMaker pairing, Relay& relay, std::string& failure) {
        RecordingClient client;
        // Shared with the gate, which writes the reason for a refusal into it while the connection
        // is being opened.
        auto text = std::make_shared<std::string>();
        // A new identity per call makes each client a stranger to the server, even after an
        // earlier one has paired. The client's pin file, however, persists between calls unless a
        // test removes it.
        client.SetSecure(MakeTestContext(CQBXTlsContext::ERole::client, MakeTestIdentity()),
                         MakePinnedServerGate(ClientPins(), "127.0.0.1", std::move(pairing), text));
        const bool opened = client.OpenConnection("127.0.0.1", relay.Port());
        failure = *text;
        // The order matters: without an open connection there is no waiting, and Has is asked only
        // once an event has arrived.
        const bool listed = opened && SpinUntil([&] { return !client.Events().empty(); }) &&
                            client.Has("message id=1 values=[s:secret-file-name]");
        client.CloseConnection();
        return listed;
    }
    static securepeers::PairingMaker Watched(std::string code, WatchedPairing::Alter alter,
                                             std::vector<std::vector<uint8_t>>* sent) {
        // Captures by value because the maker runs later, when these parameters are gone. For sent
        // that copies just the pointer. The binding goes to the inner pairing untouched, so only
        // the messages differ from an honest client's.
        return [=](std::vector<uint8_t> binding) {
            return std::make_unique<WatchedPairing>(
                securepeers::ClientPairing(code)(std::move(binding)), alter, sent);
        };
    }
    std::vector<std::string> Log() {
        // m_log is written on the server's thread, so the copy is made there too.
        return m_thread.Ask<std::vector<std::string>>([this] { return m_log; });
    }

    ServerThread m_thread;
    RecordingServer* m_server = nullptr;
    std::vector<std::string> m_log;
    qbxtest::CTempFolder m_folder{"qbx-pairing"};
    const std::string m_root = m_folder.Str();
};

TEST_F(PairingGateTest, RightCodeOpensAndPinsBothWrongCodeFailsBothAndShowsNoName) {
    Relay relay(m_server->Port());
    std::string failure;
    EXPECT_FALSE(Connect(securepeers::ClientPairing("000000"), relay, failure));
    EXPECT_EQ(failure, kTextPairingFailed);
    // The client may give up first. Once no connection is being admitted, the server has finished
    // with this one and its log and pins can be compared.
    ASSERT_TRUE(m_thread.SpinUntil([&] { return m_server->GetAdmittingCount() == 0; }));
    EXPECT_EQ(Log(), std::vector<std::string>{kTextPairingFailed});
    EXPECT_FALSE(relay.Saw("secret-file-name"));
    EXPECT_EQ(PinCount(ServerPins()), 0u);
    EXPECT_EQ(PinCount(ClientPins()), 0u);

    // The same server accepts the right code after one wrong try, and now both files gain a pin.
    EXPECT_TRUE(Connect(securepeers::ClientPairing(kCode), relay, failure)) << failure;
    EXPECT_EQ(PinCount(ServerPins()), 1u);
    EXPECT_EQ(PinCount(ClientPins()), 1u);
    EXPECT_EQ(Log().back(), "Paired with the client at 127.0.0.1.");
}

TEST_F(PairingGateTest, ReplayedOrChangedExchangeFails) {
    Relay relay(m_server->Port());
    std::vector<std::vector<uint8_t>> recorded;
    std::string failure;
    ASSERT_TRUE(Connect(Watched(kCode, nullptr, &recorded), relay, failure)) << failure;
    // The cases below address messages 0 and 1, so the exchange must have exactly these two from
    // the client.
    ASSERT_EQ(recorded.size(), 2u);
    // Only the honest client is known; a replay must not add another.
    ASSERT_EQ(PinCount(ServerPins()), 1u);
    // Starts the client's side from nothing, so the count of 0 at the end proves that no failed
    // case pinned the server.
    fs::remove(ClientPins());

    struct Case {
        std::string what;
        securepeers::PairingMaker pairing;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"the recorded messages replayed on a new connection",
         [recorded](std::vector<uint8_t>) { return std::make_unique<ReplayedPairing>(recorded); }});
    // One changed byte in each part of each message the client sends.
    for (size_t index : {0u, 1u})
        for (size_t at : {size_t(0), size_t(1), size_t(20), recorded[index].size() - 1}) {
            static std::vector<std::string> names;
            names.push_back("message " + std::to_string(index + 1) + " byte " + std::to_string(at));
            cases.push_back(
                {names.back().c_str(), Watched(
                                           kCode,
                                           [index, at](size_t i, std::vector<uint8_t>& message) {
                                               // Flipping the lowest bit guarantees a different
                                               // byte, which writing a fixed value would not. The
                                               // other message goes out unchanged.
                                               if (i == index)
                                                   message.at(at) ^= 0x01;
                                           },
                                           nullptr)});
        }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Relay watched(m_server->Port());
        EXPECT_FALSE(Connect(c.pairing, watched, failure));
        EXPECT_EQ(failure, kTextPairingFailed);
        EXPECT_FALSE(watched.Saw("secret-file-name"));
        // Lets the server finish with this connection before the next case starts, so that they
        // don't overlap.
        ASSERT_TRUE(m_thread.SpinUntil([&] { return m_server->GetAdmittingCount() == 0; }));
    }
    EXPECT_EQ(PinCount(ServerPins()), 1u);
    EXPECT_EQ(PinCount(ClientPins()), 0u);
    // The honest client's visit accounts for both events; one more would mean that a failed case
    // had got past the gate.
    EXPECT_TRUE(m_thread.Ask<bool>([&] { return m_server->Events().size() == 2; }))
        << "only the honest client was ever a user";
}
// A relay in the middle that terminates TLS on both legs, each with a
// certificate of its own, and passes the pairing frames on unchanged.
class MiddleGate : public CQBXSecureGate {
public:
    MiddleGate(uint16_t serverPort, std::shared_ptr<CQBXTlsContext> asClient)
        : m_port(serverPort), m_context(std::move(asClient)) {}
    EVerdict OnHandshake(CQBXTlsSession&) override {
        // Connects to the real server while the client's handshake is being handled, so this
        // gate's thread is blocked until the upstream handshake ends.
        if (!m_socket.Create(0) || !m_socket.Connect("127.0.0.1", m_port))
            return EVerdict::refuse;
        m_upstream = std::make_unique<CQBXTlsSession>(m_context, m_socket);
        return m_upstream->Handshake() ? EVerdict::wait : EVerdict::refuse;
    }
    EVerdict OnFrame(CQBXTlsSession& session, const std::string& frame) override {
        std::string reply;
        // Works in lockstep: one frame up, one answer of at most 4096 bytes back. If any step
        // fails the client is refused.
        if (!m_upstream->WriteFrame(frame) || !m_upstream->ReadFrame(reply, 4096) ||
            !session.WriteFrame(reply))
            return EVerdict::refuse;
        // Counted after the full round trip, so a count of 1 means that an answer of the server
        // reached the client's leg.
        ++relayed;
        return reply == "O" ? EVerdict::open : EVerdict::wait;
    }
    // Static because the gates are made inside the server's factory, where the test has no hold on
    // them. It outlives a test and so has to be reset before use.
    inline static int relayed = 0;

private:
    uint16_t m_port;
    std::shared_ptr<CQBXTlsContext> m_context;
    // Must be declared before m_upstream, whose session uses it: members are destroyed in reverse,
    // so the session goes first.
    CSocket m_socket;
    std::unique_ptr<CQBXTlsSession> m_upstream;
};

TEST_F(PairingGateTest, RelayPassingTheExchangeBetweenTwoChannelsPairsNeitherSide) {
    // Needs a thread of its own: the gate blocks waiting for the real server, which could not
    // answer if both shared one.
    ServerThread middleThread;
    auto& middle = *middleThread.Make<RecordingServer>();
    const uint16_t serverPort = m_server->Port();
    const CIdentity own = MakeTestIdentity();
    MiddleGate::relayed = 0;
    middleThread.Run([&] {
        middle.SetSecure(MakeTestContext(CQBXTlsContext::ERole::server, own), [&](uint32_t) {
            return std::make_unique<MiddleGate>(
                serverPort, MakeTestContext(CQBXTlsContext::ERole::client, own));
        });
        ASSERT_TRUE(middle.StartListening(0));
    });
    Relay relay(middle.Port());
    std::string failure;
    // The code is right and the frames are unchanged, yet it must fail: client and server sit at
    // the ends of two different TLS sessions, and the pairing is tied to the session it runs in.
    EXPECT_FALSE(Connect(securepeers::ClientPairing(kCode), relay, failure));
    EXPECT_EQ(failure, kTextPairingFailed);
    // Without this the test would also pass if the middle had failed to connect and nothing had
    // been relayed.
    EXPECT_GE(middleThread.Ask<int>([] { return MiddleGate::relayed; }), 1)
        << "the server's answer went through the middle";
    ASSERT_TRUE(m_thread.SpinUntil([&] { return m_server->GetAdmittingCount() == 0; }));
    EXPECT_EQ(PinCount(ServerPins()), 0u);
    EXPECT_EQ(PinCount(ClientPins()), 0u);
    EXPECT_FALSE(relay.Saw("secret-file-name"));
    // The factory refers to serverPort and own on this stack, so the middle server is stopped
    // before they go out of scope.
    middleThread.Run([&] { middle.Stop(); });
}
} // namespace
