// The listener for paired clients and its pairing, against clients written
// from the wire description that connect from addresses of their choice:
// pairing closed until it is opened, open for 2 minutes on a test clock,
// tries counted per address and spent only by a whole first message, and a
// user who pairs at the first try while 64 addresses burn theirs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <thread>

#include "EventLoopWait.h"
#include "LeakCheckedTest.h"
#include "PairedListener.h"
#include "PairingExchange.h"
#include "PairingPeer.h"
#include "PinStore.h"
#include "TlsTestSupport.h"

using namespace qbxtest;

namespace {

using Clock = CPairingCode::Clock;

// What the listener tells, each event with the client it names.
class CRecordingObserver : public IFileServerObserver {
public:
    std::vector<std::string> GetSharedFiles() const override { return {}; }
    void OnServerEvent(const SServerEvent& event) override { m_events.push_back(event); }
    void UpdateControls() override {}

    size_t Count(EServerEvent kind) const {
        return size_t(std::count_if(m_events.begin(), m_events.end(),
                                    [&](const SServerEvent& e) { return e.kind == kind; }));
    }
    std::set<std::string> Names(EServerEvent kind) const {
        std::set<std::string> names;
        for (const SServerEvent& e : m_events)
            if (e.kind == kind)
                names.insert(e.name);
        return names;
    }
    std::vector<EServerEvent> Kinds() const {
        std::vector<EServerEvent> kinds;
        for (const SServerEvent& e : m_events)
            kinds.push_back(e.kind);
        return kinds;
    }
    std::vector<SServerEvent> m_events;
};

// Another code than `code`: each digit one more.
std::string OtherCode(std::string code) {
    for (char& c : code)
        c = char('0' + (c - '0' + 1) % 10);
    return code;
}

std::string Digits(const std::string& shown) {
    return *CPairingCode::Parse(shown);
}

class PairingOpening : public LeakCheckedTest {
protected:
    static void SetUpTestSuite() { s_client = new CIdentity(MakeTestIdentity()); }
    static void TearDownTestSuite() { delete s_client; }

    void SetUp() override {
        // Each test's clients are strangers: no pin of an earlier test's.
        std::remove(CPinStore::PathFor(kProgram).c_str());
        ASSERT_TRUE(m_listener.LoadIdentity());
        ASSERT_TRUE(m_listener.Start(0));
        m_listener.ReportStarted();
        m_port = uint16_t(m_listener.Server().GetListeningPort());
        m_observer.m_events.clear();
    }
    void TearDown() override { m_listener.Stop(true); }

    // Runs `attempt` on a thread of its own while this thread serves the
    // listener.
    template <typename T> T Run(std::function<T()> attempt) {
        std::future<T> done = std::async(std::launch::async, std::move(attempt));
        EXPECT_TRUE(SpinUntil(
            [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return done.get();
    }
    EPairingEnd Pair(const std::string& source, const std::string& code) {
        return Run<EPairingEnd>([&] { return CPairingPeer(*s_client, source).Pair(m_port, code); });
    }
    EPairingEnd SendRaw(const std::string& source, const std::string& bytes, bool hangUp) {
        return Run<EPairingEnd>(
            [&] { return CPairingPeer(*s_client, source).SendRaw(m_port, bytes, hangUp); });
    }
    // Opens pairing; the code it told.
    std::string Open() {
        const size_t told = m_observer.Count(EServerEvent::pairingCode);
        m_listener.OpenPairing();
        EXPECT_EQ(m_observer.Count(EServerEvent::pairingCode), told + 1);
        EXPECT_EQ(m_observer.m_events.back().kind, EServerEvent::pairingCode);
        return Digits(m_observer.m_events.back().name);
    }
    // Until the listener has no connection in admission: whatever a peer
    // that hung up left behind is done with.
    bool Settled() {
        return SpinUntil([&] { return m_listener.Server().GetAdmittingCount() == 0; });
    }

    inline static CIdentity* s_client = nullptr;
    // The pairing's clock: the steady clock, moved on by the test.
    Clock::duration m_moved{};
    CRecordingObserver m_observer;
    static constexpr const char* kProgram = "qbxshare-pairing-test";
    CPairedListener m_listener{kProgram, m_observer, [this] { return Clock::now() + m_moved; }};
    uint16_t m_port = 0;
};

TEST_F(PairingOpening, ClosedUntilOpenedThenOpenForTwoMinutesOfItsClock) {
    EXPECT_FALSE(m_listener.IsPairingOpen());
    EXPECT_EQ(Pair("127.0.0.2", "482193"), EPairingEnd::notOpen);
    EXPECT_EQ(m_observer.Names(EServerEvent::pairingNotOpen), std::set<std::string>{"127.0.0.2"});

    const std::string first = Open();
    EXPECT_EQ(m_listener.PairingCodeShown(), first.substr(0, 3) + " " + first.substr(3));
    EXPECT_LE(m_listener.PairingTimeLeft(), CPairingCode::kOpenFor);
    EXPECT_GT(m_listener.PairingTimeLeft(), CPairingCode::kOpenFor - std::chrono::seconds(10));
    m_moved += std::chrono::minutes(2) - std::chrono::seconds(1);
    EXPECT_EQ(Pair("127.0.0.2", OtherCode(first)), EPairingEnd::failed) << "still open";
    EXPECT_EQ(m_observer.Count(EServerEvent::pairingFailed), 1u);
    EXPECT_EQ(m_observer.Count(EServerEvent::pairingClosed), 0u);

    // Past its time it closes, told without any client.
    m_moved += std::chrono::seconds(1);
    ASSERT_TRUE(SpinUntil([&] { return m_observer.Count(EServerEvent::pairingClosed) == 1; }));
    EXPECT_FALSE(m_listener.IsPairingOpen());
    EXPECT_EQ(m_listener.PairingCodeShown(), "");
    EXPECT_EQ(Pair("127.0.0.3", first), EPairingEnd::notOpen);

    // Opened again: a new code, which pairs one client and closes.
    const std::string second = Open();
    EXPECT_NE(second, first);
    EXPECT_EQ(Pair("127.0.0.3", second), EPairingEnd::paired);
    ASSERT_TRUE(Settled());
    const std::vector<EServerEvent> kinds = m_observer.Kinds();
    const auto pairedAt = std::find(kinds.begin(), kinds.end(), EServerEvent::clientPaired);
    ASSERT_NE(pairedAt, kinds.end());
    ASSERT_NE(pairedAt + 1, kinds.end());
    EXPECT_EQ(pairedAt[1], EServerEvent::pairingClosed) << "closed right after the pairing's line";
    EXPECT_EQ(Pair("127.0.0.4", second), EPairingEnd::notOpen);
}

TEST_F(PairingOpening, OpeningAgainWhileOpenKeepsTheCodeAndGivesTheTimeAndTriesAgain) {
    const std::string code = Open();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Pair("127.0.0.2", OtherCode(code)), EPairingEnd::failed);
    EXPECT_EQ(Pair("127.0.0.2", code), EPairingEnd::failed);
    EXPECT_EQ(m_observer.Count(EServerEvent::pairingTriesSpent), 1u);
    m_moved += std::chrono::minutes(1);

    EXPECT_EQ(Open(), code);
    EXPECT_GT(m_listener.PairingTimeLeft(), CPairingCode::kOpenFor - std::chrono::seconds(10));
    m_moved += std::chrono::seconds(90);
    EXPECT_EQ(Pair("127.0.0.2", code), EPairingEnd::paired) << "the tries and the time are new";
}

// What a peer can send before its first message is whole, or instead of
// it: none of it is a guess, so none takes a try of its address.
TEST_F(PairingOpening, OnlyAWholeFirstMessageSpendsATryOfItsAddressOnly) {
    const std::string code = Open();
    CPairingExchange client(CPairingExchange::ERole::client, OtherCode(code),
                            std::vector<uint8_t>(96, 7));
    const std::vector<uint8_t> share = client.Start();
    ASSERT_TRUE(CPairingExchange::IsClientShare(share));
    const std::string frame = CPairingPeer::PairingFrame(share);
    std::vector<uint8_t> tagFirst(65, 0x5a);
    tagFirst[0] = 3;
    std::vector<uint8_t> longer = share;
    longer.push_back(0);
    const struct {
        const char* what;
        std::string bytes;
        bool hangUp;
        EPairingEnd answer;
    } cases[] = {
        {"the handshake alone", "", true, EPairingEnd::broken},
        {"a frame cut short, then the end", frame.substr(0, frame.size() - 5), true,
         EPairingEnd::broken},
        {"a frame's length alone, then the end", frame.substr(0, 4), true, EPairingEnd::broken},
        {"an empty pairing frame", CPairingPeer::Frame("P"), false, EPairingEnd::failed},
        {"a share one byte short",
         CPairingPeer::PairingFrame(std::vector<uint8_t>(share.begin(), share.end() - 1)), false,
         EPairingEnd::failed},
        {"a share one byte long", CPairingPeer::PairingFrame(longer), false, EPairingEnd::failed},
        {"the client's tag first", CPairingPeer::PairingFrame(tagFirst), false,
         EPairingEnd::failed},
        {"a refusal", CPairingPeer::PairingFrame({4}), false, EPairingEnd::failed},
        {"a hello of a client not paired", CPairingPeer::Frame("H"), false, EPairingEnd::notOpen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SendRaw("127.0.0.2", c.bytes, c.hangUp), c.answer);
        ASSERT_TRUE(Settled());
    }
    EXPECT_EQ(m_observer.Count(EServerEvent::pairingTriesSpent), 0u);

    // The three tries are all still there, and then spent.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Pair("127.0.0.2", OtherCode(code)), EPairingEnd::failed) << "try " << i;
    EXPECT_EQ(m_observer.Count(EServerEvent::pairingTriesSpent), 0u);
    EXPECT_EQ(Pair("127.0.0.2", code), EPairingEnd::failed);
    EXPECT_EQ(m_observer.Names(EServerEvent::pairingTriesSpent),
              std::set<std::string>{"127.0.0.2"});
    // Another address has its own, and the code was never replaced.
    EXPECT_EQ(Pair("127.0.0.20", code), EPairingEnd::paired);
    EXPECT_EQ(m_observer.Count(EServerEvent::pairingCode), 1u);
}

// 64 addresses keep pairing with wrong codes as fast as the server answers;
// once every one has spent its tries, and while they go on, the user types
// the code shown and pairs at the first try.
TEST_F(PairingOpening, TheUserPairsAtTheFirstTryWhileSixtyFourAddressesBurnTheirs) {
    constexpr int kAddresses = 64;
    constexpr int kThreads = 8;
    const std::string code = Open();
    const std::string wrong = OtherCode(code);
    std::atomic<bool> stop{false};
    std::atomic<int> attempts{0};
    std::atomic<int> paired{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> attackers;
    for (int t = 0; t < kThreads; ++t)
        attackers.emplace_back([&, t] {
            for (int round = 0; !stop; ++round) {
                const int host = 2 + t * (kAddresses / kThreads) + round % (kAddresses / kThreads);
                CPairingPeer peer(*s_client, "127.0.0." + std::to_string(host));
                if (peer.Pair(m_port, wrong) == EPairingEnd::paired)
                    ++paired;
                ++attempts;
            }
            ++finished;
        });
    // Every attacking address has been refused for want of tries.
    const bool allSpent = SpinUntil(
        [&] { return m_observer.Names(EServerEvent::pairingTriesSpent).size() == kAddresses; },
        60000);
    const int beforeUser = attempts;
    const EPairingEnd user = allSpent ? Pair("127.0.0.1", code) : EPairingEnd::broken;
    const int afterUser = attempts;
    // ... and the attack was still going once the user was done.
    const bool wentOn = SpinUntil([&] { return attempts > afterUser + kThreads; });
    stop = true;
    // The server answers their last tries meanwhile.
    EXPECT_TRUE(SpinUntil([&] { return finished == kThreads; }));
    for (std::thread& attacker : attackers)
        attacker.join();
    ASSERT_TRUE(allSpent) << m_observer.Names(EServerEvent::pairingTriesSpent).size();
    EXPECT_EQ(user, EPairingEnd::paired) << PairingEndName(user);
    EXPECT_GT(afterUser, beforeUser) << "the attack ran while the user paired";
    EXPECT_TRUE(wentOn);
    // The attacker's guesses in this opening: 3 per address, no more.
    EXPECT_EQ(m_observer.Count(EServerEvent::pairingFailed), size_t(3 * kAddresses));
    EXPECT_EQ(paired, 0);
    EXPECT_EQ(m_observer.Count(EServerEvent::pairingCode), 1u) << "the code shown stayed";
    EXPECT_EQ(m_observer.Names(EServerEvent::clientPaired), std::set<std::string>{"127.0.0.1"});
    ASSERT_TRUE(Settled());
}

} // namespace
