// Both engines facing peers that vanish, stall, split their messages or send
// bytes that are not messages: each such peer costs only its own connection,
// memory stays bounded, and the engine goes on serving others.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EngineFixture.h"
#include "WireBytes.h"
#include "platform/Exceptions.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC tells of the address sanitizer by a macro of its own, and Clang through __has_feature. The
// second check sits in a nested #if because a compiler without __has_feature could not parse its
// call in the same condition.
#define QBX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QBX_TEST_ASAN 1
#endif
#endif
#ifdef QBX_TEST_ASAN
// Lazy paging would hide an allocation of a peer's announced size from the
// resident-memory check; under the sanitizer such an allocation fails loudly.
extern "C" const char* __asan_default_options() {
    // The sanitizer's runtime calls this hook at start-up, so the limit holds for the whole
    // process. 256 MB leaves room for the 16 MiB payloads of the stall tests, while an allocation
    // of an announced 4 GiB goes over it.
    return "max_allocation_size_mb=256";
}
#endif

using namespace qbxtest;

namespace {

// Given to an engine as its stall timeout in tests whose peer goes silent or stops reading, so
// that each such case ends within a fraction of a second instead of after the engine's own
// default.
constexpr int kStallMs = 300;
// 64 MiB, or 67108864 bytes. The bad inputs send about 10 KB at most but announce up to 4 GiB, so
// growth beyond this means that memory followed the announcement and not the bytes.
constexpr int64_t kMemoryBound = 64 << 20;

// The farewell as a peer receives it when it is the first message the server sends on that
// connection. Comparing with it works only where no echo went out before.
const std::string kDisconnectedFirst = Wire(true, idUserDisconnected);

// On the server reason=3 stands for a failed read and reason=2 for a failed send, as the stall and
// notification tests below pin down. Either is accepted here because a vanished peer may be
// noticed by either operation. The client numbers its reasons differently: 4 for receiving, 3 for
// sending.
bool IsReadOrSendError(const std::string& event, const std::string& prefix) {
    return event == prefix + "reason=3" || event == prefix + "reason=2";
}

struct BadInput {
    const char* name;
    std::string bytes;
    // A peer that stays also lets the test look at what the engine sent back. Where its bytes are
    // merely incomplete, nothing but the stall timeout can end the connection.
    bool closeAfter; // else the peer stays, silent
};

// Both engines are run against this same list. Each row needs a fresh connection, since the bytes
// are meant to be the first the engine reads from it.
std::vector<BadInput> BadInputs() {
    // What follows a class record: the id 1 and a count of 0 values. With this valid rest, the row
    // can fail only by its class part. The announced name lengths are right too: 0B 00 is 11, the
    // length of "CQBXMessagf", and 40 00 is 64.
    const std::string body = Dword(1) + Dword(0);
    // A valid start that promises one value, so that a row can go straight to that value's type
    // byte and length. In the eight-byte text length the last eight bytes are little-endian: 00 00
    // 00 80 00 00 00 00 is 2^31, just one above the limit in the row's name.
    const std::string oneValue = kClassRecord + Dword(1) + Dword(1);
    const std::string whole = Wire(true, 1, {WireValue::Text("abc")});
    // Every byte of this half is valid, so the engine cannot reject it by content. It has to give
    // up because the connection ended or because the rest did not come in time.
    const std::string half = whole.substr(0, whole.size() / 2);
    return {
        {"text instead of a message", "GET / HTTP/1.0\r\n\r\n", false},
        // More than one receive takes: the rest still waits on the socket.
        {"a long run of text instead of a message", std::string(10000, 'G'), false},
        {"a wrong class name", Hex("FF FF 01 00 0B 00") + "CQBXMessagf" + body, false},
        {"a class name of 64 bytes", Hex("FF FF 01 00 40 00") + std::string(64, 'C') + body, false},
        {"an object tag", Hex("01 00") + body, false},
        {"a class index beyond the records", Hex("02 80") + body, false},
        {"an eight-byte text length beyond 2^31-1",
         oneValue + Hex("0A FF FF FF FF FF FF FF 00 00 00 80 00 00 00 00"), false},
        {"a count of 2^31-1, then close", kClassRecord + Dword(1) + Dword(0x7FFFFFFF), true},
        {"a bytes value announcing 4 GiB, then close", oneValue + Hex("0B FF FF FF FF") + "abc",
         true},
        {"a text announcing 2^32-2 bytes, then close",
         oneValue + Hex("0A FF FF FF FF FE FF FF FF") + "abc", true},
        {"a bytes value announcing 4 GiB, then silence", oneValue + Hex("0B FF FF FF FF") + "abc",
         false},
        {"half a message, then close", half, true},
        {"half a message, then silence", half, false},
    };
}

// Measures the peak of resident memory over a stretch of a test.
class MemoryWatch {
public:
    // Members are initialised in the order of their declaration, so the current size is taken
    // before the peak is reset. Create the watch after the connection is set up, so that earlier
    // allocations are not charged to the input.
    MemoryWatch() : m_nBefore(ResidentBytes()), m_bReset(ResetPeakResident()) {}
    // Call this once the input has been dealt with. Where the peak could not be reset, the check
    // is skipped, because the peak might then stem from an earlier test.
    void ExpectBounded() const {
        if (m_bReset) {
            EXPECT_LT(PeakResidentBytes() - m_nBefore, kMemoryBound)
                << "memory must follow the bytes that arrived";
        }
    }

private:
    int64_t m_nBefore;
    bool m_bReset;
};

// Sends `bytes` from another thread in two parts, the second once the engine
// on the test's thread has read the first (at `engineFd`, its end of the
// connection): it meets the first part alone.
class SplitWriter {
public:
    // The thread takes over the bytes but holds the peer by reference, so the peer must outlive
    // the writer. The engine reads while the test's thread spins, so the test has to spin while
    // the writer exists for the second part to follow.
    SplitWriter(RawPeer& peer, int engineFd, std::string bytes, size_t cut)
        : m_thread([&peer, engineFd, bytes = std::move(bytes), cut] {
              peer.Send(bytes.substr(0, cut));
              WaitUntilRead(peer.Fd(), engineFd);
              peer.Send(bytes.substr(cut));
          }) {}
    SplitWriter(const SplitWriter&) = delete;
    SplitWriter& operator=(const SplitWriter&) = delete;
    // Joining here makes the end of the scope the point where both parts are sent. It also covers
    // an early return from a failed ASSERT, since destroying a thread that is still joinable would
    // terminate the program.
    ~SplitWriter() { m_thread.join(); }

private:
    std::thread m_thread;
};

// One value each of integer, text and bytes, so that the cuts below can fall into different kinds
// of fields.
const std::string kSplitMessage =
    Wire(true, 6, {WireValue::Int(-7), WireValue::Text("split"), WireValue::Bytes("\x01\x02")});
// How the recording engines print the message above. The server puts "message 1 " before it, with
// the user's number, and the client just "message ".
const char* const kSplitDescribed = "id=6 values=[i:-7,s:split,b:0102]";
// Inside the tag, inside the first five bytes, at the end of the class
// record, inside the integer, inside the bytes, before the last byte.
const size_t kCuts[] = {1, 3, 4, 5, 17, 30, 45, kSplitMessage.size() - 1};

class ServerFaultTest : public EngineFixture {
protected:
    // A well-behaved client is admitted (so the bad one is gone) and served.
    static void ExpectCleanClientServed(RecordingServer& server, int32_t userId) {
        // A real client engine and not a raw peer, so this covers admission, reading and echoing
        // in full. The server must have been set to admit one at a time and to echo, or the checks
        // below prove nothing or fail.
        RecordingClient clean;
        ASSERT_TRUE(clean.OpenConnection("127.0.0.1", server.Port()));
        // userId is the number the server gives next: the bad peer was user 1, so callers pass 2.
        // With one admitted at a time, this event appears only after the bad peer's place was
        // freed.
        ASSERT_TRUE(SpinUntil([&] { return server.Has("connect " + std::to_string(userId)); }))
            << "the next client was not admitted";
        CQBXMessage hello(3);
        hello.Add("hello");
        ASSERT_TRUE(clean.SendMessageToServer(hello));
        EXPECT_TRUE(SpinUntil([&] { return clean.Has("message id=3 values=[s:hello]"); }));
        clean.CloseConnection();
        // Waiting for the count to reach zero shows that an ordinary departure still works after
        // the bad one.
        EXPECT_TRUE(SpinUntil([&] { return server.GetUserCount() == 0; }));
    }
};

TEST_F(ServerFaultTest, PeerThatGoesAwayIsRemovedAndTheNextIsAdmitted) {
    struct Case {
        const char* name;
        std::string before; // sent before going away
        std::function<void(RawPeer&)> goAway;
        EventLog messages; // reported before the disconnect
        // True only for the peer that shut down just its sending side. It can still read, so the
        // server's farewell reaches it.
        bool farewellArrives;
    };
    const Case cases[] = {
        {"closes", "", [](RawPeer& p) { p.Close(); }, {}, false},
        {"resets", "", [](RawPeer& p) { p.Reset(); }, {}, false},
        {"sends a message, then closes",
         Wire(true, 8),
         [](RawPeer& p) { p.Close(); },
         {"message 1 id=8 values=[]"},
         false},
        {"shuts down its sending side", "", [](RawPeer& p) { p.ShutDownSend(); }, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingServer server;
        server.AdmitOneAtATime();
        server.EchoMessages();
        ASSERT_TRUE(server.StartListening(0));
        auto peer = ConnectUser(server, 1);
        if (!c.before.empty()) {
            ASSERT_TRUE(peer->Send(c.before));
            // The echo is read, so the close below is not turned into a reset.
            ASSERT_TRUE(SpinUntilReceived(*peer, c.before.size()));
        }
        c.goAway(*peer);
        // "connect 1" and the disconnect make two, plus the messages between them: 3 for the peer
        // that sends a message first, otherwise 2.
        const size_t expected = 2 + c.messages.size();
        ASSERT_TRUE(SpinUntilEventCount(server.Events(), expected));
        // The wait above may end with more events than asked for, so the exact count is checked on
        // its own. A second disconnect for the same user would show here.
        ASSERT_EQ(server.Events().size(), expected);
        for (size_t i = 0; i < c.messages.size(); ++i)
            EXPECT_EQ(server.Events()[1 + i], c.messages[i]);
        EXPECT_PRED2(IsReadOrSendError, server.Events().back(), "disconnect 1 ");
        EXPECT_EQ(server.GetUserCount(), 0);
        if (c.farewellArrives) {
            // A half-closed peer leaves the server able to send, so the loss can show only on the
            // read side and the reason is exact.
            EXPECT_EQ(server.Events().back(), "disconnect 1 reason=3");
            ASSERT_TRUE(SpinUntilEnded(*peer));
            EXPECT_EQ(ToHex(peer->Received()), ToHex(kDisconnectedFirst));
        }
        ExpectCleanClientServed(server, 2);
    }
}

TEST_F(ServerFaultTest, BadInputCostsOnlyThatConnection) {
    for (const BadInput& c : BadInputs()) {
        SCOPED_TRACE(c.name);
        RecordingServer server;
        // Without the short bound, the rows that stay silent in mid-message would hold the
        // connection for the default time.
        server.SetStallTimeoutMs(kStallMs);
        server.AdmitOneAtATime();
        server.EchoMessages();
        ASSERT_TRUE(server.StartListening(0));
        auto peer = ConnectUser(server, 1);
        {
            const MemoryWatch memory;
            ASSERT_TRUE(peer->Send(c.bytes));
            if (c.closeAfter)
                peer->Close();
            // The two events are the connect and the disconnect. The memory check has to follow
            // them, since only then has the engine finished with the bytes.
            ASSERT_TRUE(SpinUntilEventCount(server.Events(), 2));
            memory.ExpectBounded();
        }
        EXPECT_EQ(server.Events().size(), 2u) << "no message may come of bad bytes";
        EXPECT_PRED2(IsReadOrSendError, server.Events().back(), "disconnect 1 ");
        if (!c.closeAfter) {
            // The peer is still there to receive, so the failure must come from reading, and the
            // looser check above is narrowed to reason=3.
            EXPECT_EQ(server.Events().back(), "disconnect 1 reason=3");
            ASSERT_TRUE(SpinUntilEnded(*peer));
            // On Linux, closing a socket with unread input sends a reset, which can destroy a
            // farewell still on its way. The long run of text leaves such input behind, so this
            // check shows that the peer still gets an orderly end.
            EXPECT_EQ(peer->Error(), 0);
            EXPECT_EQ(ToHex(peer->Received()), ToHex(kDisconnectedFirst));
        }
        ExpectCleanClientServed(server, 2);
    }
}

TEST_F(ServerFaultTest, PeerThatStopsReadingFailsTheSendAfterTheStallBound) {
    RecordingServer server;
    server.SetStallTimeoutMs(kStallMs);
    server.AdmitOneAtATime();
    server.EchoMessages();
    ASSERT_TRUE(server.StartListening(0));
    auto peer = ConnectUser(server, 1, 4096);
    // 16 MiB, meant to be far more than the socket buffers hold. If it fitted, the send would
    // succeed although the peer reads nothing.
    const std::string payload(16 << 20, 'x');
    CQBXMessage big(4);
    big.SetAt(0, payload.data(), uint32_t(payload.size()));

    // The send itself waits out the stall bound. When it returns false the user is already removed
    // and reported, which is why the next checks follow without spinning.
    EXPECT_FALSE(server.SendMessageToUser(1, big));
    EXPECT_EQ(server.Events(), (EventLog{"connect 1", "disconnect 1 reason=2"}));
    EXPECT_EQ(server.GetUserCount(), 0);
    ExpectCleanClientServed(server, 2);
}

TEST_F(ServerFaultTest, MessageSplitWithAPauseIsDeliveredWhole) {
    for (size_t cut : kCuts) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        RecordingServer server;
        ASSERT_TRUE(server.StartListening(0));
        auto peer = ConnectUser(server, 1);
        {
            // The writer needs the server's own descriptor of this connection to see when the
            // first part has been read. User 1 is the sole user, so it is at index 0.
            const SplitWriter writer(*peer, server.m_userManager.m_users.at(0).m_pSocket->m_hSocket,
                                     kSplitMessage, cut);
            ASSERT_TRUE(SpinUntilEventCount(server.Events(), 2));
        }
        // Checked after the writer has been joined, so both parts were sent. A parser that started
        // afresh at the second part would report a disconnect or another message here.
        EXPECT_EQ(server.Events(),
                  (EventLog{"connect 1", std::string("message 1 ") + kSplitDescribed}));
        EXPECT_EQ(server.GetUserCount(), 1);
    }
}

TEST_F(ServerFaultTest, ReadNotificationCarryingAnErrorEndsTheConnection) {
    RecordingServer server;
    ASSERT_TRUE(server.StartListening(0));
    auto peer = ConnectUser(server, 1);
    // The error is passed in by hand while the connection itself is sound. That is why the
    // farewell can still be sent and is expected below.
    EXPECT_FALSE(server.ProcessReceive(server.m_userManager.m_users.at(0).m_pSocket, ECONNRESET));
    EXPECT_EQ(server.Events(), (EventLog{"connect 1", "disconnect 1 reason=3"}));
    ASSERT_TRUE(SpinUntilEnded(*peer));
    EXPECT_EQ(ToHex(peer->Received()), ToHex(kDisconnectedFirst));
}

TEST_F(ServerFaultTest, PingEchoThatCannotBeSentIsReportedAsSendError) {
    RecordingServer server;
    ASSERT_TRUE(server.StartListening(0));
    auto peer = ConnectUser(server, 1);
    const int serverSide = server.m_userManager.m_users.at(0).m_pSocket->m_hSocket;
    ASSERT_TRUE(peer->Send(Wire(true, idClientPing, {WireValue::Int(1)})));
    peer->Reset();
    // The reset must have arrived before the engine runs. Otherwise the echo could still go out,
    // and the loss would show later as a failed read.
    ASSERT_TRUE(WaitForPeerEnd(serverSide));

    ASSERT_TRUE(SpinUntilEventCount(server.Events(), 2));
    // The ping was received before the reset and is still read, so it is its echo that fails:
    // reason=2 and not 3.
    EXPECT_EQ(server.Events(), (EventLog{"connect 1", "disconnect 1 reason=2"}));
    EXPECT_EQ(server.GetUserCount(), 0);
}

class ClientFaultTest : public EngineFixture {
protected:
    // The engine that lost a connection opens a new one and is served.
    static void ExpectServedAgain(RecordingClient& client) {
        // Uses the same client object on a new server, so state left from the lost connection,
        // such as a half-read message, would spoil this exchange.
        RecordingServer server;
        server.EchoMessages();
        ASSERT_TRUE(server.StartListening(0));
        // The log still holds the events of the lost connection. Opening adds none, so the echo
        // must be the next entry.
        const size_t before = client.Events().size();
        ASSERT_TRUE(client.OpenConnection("127.0.0.1", server.Port()));
        CQBXMessage hello(3);
        hello.Add("again");
        ASSERT_TRUE(client.SendMessageToServer(hello));
        ASSERT_TRUE(SpinUntilEventCount(client.Events(), before + 1));
        EXPECT_EQ(client.Events().back(), "message id=3 values=[s:again]");
        client.CloseConnection();
    }
};

TEST_F(ClientFaultTest, ServerThatGoesAwayIsReportedAsReceiveFailed) {
    struct Case {
        const char* name;
        std::function<void(RawPeer&)> goAway;
    };
    const Case cases[] = {
        {"closes", [](RawPeer& p) { p.Close(); }},
        {"resets", [](RawPeer& p) { p.Reset(); }},
        {"shuts down its sending side", [](RawPeer& p) { p.ShutDownSend(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto listener = RawListener::Listen();
        RecordingClient client;
        auto peer = Open(client, *listener);
        c.goAway(*peer);
        ASSERT_TRUE(SpinUntilEventCount(client.Events(), 1));
        // All three endings look alike to the client. The half-closed peer could still receive,
        // but the client gives up as soon as the stream ends.
        EXPECT_EQ(client.Events(), (EventLog{"disconnect reason=4"}));
        EXPECT_FALSE(client.IsConnected());
        ExpectServedAgain(client);
    }
}

TEST_F(ClientFaultTest, BadInputEndsTheConnectionAsReceiveFailed) {
    for (const BadInput& c : BadInputs()) {
        SCOPED_TRACE(c.name);
        auto listener = RawListener::Listen();
        RecordingClient client;
        client.SetStallTimeoutMs(kStallMs);
        auto peer = Open(client, *listener);
        {
            const MemoryWatch memory;
            ASSERT_TRUE(peer->Send(c.bytes));
            if (c.closeAfter)
                peer->Close();
            // A client logs nothing on connecting, so one event is the whole story here, where the
            // server test waits for two.
            ASSERT_TRUE(SpinUntilEventCount(client.Events(), 1));
            memory.ExpectBounded();
        }
        EXPECT_EQ(client.Events(), (EventLog{"disconnect reason=4"}));
        EXPECT_FALSE(client.IsConnected());
        if (!c.closeAfter) {
            ASSERT_TRUE(SpinUntilEnded(*peer));
            // Here the two engines differ: after a failed read the server still sends its
            // farewell, while the client just closes.
            EXPECT_EQ(ToHex(peer->Received()), "") << "a failed read sends no notice";
        }
        ExpectServedAgain(client);
    }
}

TEST_F(ClientFaultTest, DataErrorFromACallbackEndsTheConnectionAsReceiveFailed) {
    struct Case {
        const char* name;
        // Runs inside the message callback, so the exception passes through the engine's receive
        // code before anything can handle it.
        std::function<void()> raise;
    };
    const Case cases[] = {
        {"a file error (a download that cannot be written)",
         [] { throw CFileException(CFileException::diskFull, ENOSPC); }},
        {"an archive error", [] { throw CArchiveException(CArchiveException::endOfFile); }},
        {"memory that cannot be had", [] { throw std::bad_alloc(); }},
        {"an invalid argument", [] { throw CInvalidArgException(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto listener = RawListener::Listen();
        RecordingClient client;
        auto peer = Open(client, *listener);
        // Throws for id 1 alone. Message 2 would be logged without trouble if it were handed on,
        // so its absence from the log is evidence.
        client.onMessage = [&](CQBXMessage& message) {
            if (message.GetId() == 1)
                c.raise();
        };
        // The message behind the failing one is never handed on.
        ASSERT_TRUE(peer->Send(Wire(true, 1) + Wire(false, 2)));
        // The message is logged before the callback throws, so both it and the disconnect are
        // expected.
        ASSERT_TRUE(SpinUntilEventCount(client.Events(), 2));
        EXPECT_EQ(client.Events(), (EventLog{"message id=1 values=[]", "disconnect reason=4"}));
        EXPECT_FALSE(client.IsConnected());
        ASSERT_TRUE(SpinUntilEnded(*peer));
        EXPECT_EQ(ToHex(peer->Received()), "") << "a failed read sends no notice";
    }
}

TEST_F(ClientFaultTest, ProgrammingErrorFromACallbackIsNoFailedReceive) {
    auto listener = RawListener::Listen();
    RecordingClient client;
    auto peer = Open(client, *listener);
    // std::logic_error is none of the data errors listed in the test above, so the engine must let
    // it through instead of turning it into a lost connection.
    client.onMessage = [](CQBXMessage&) { throw std::logic_error("a broken invariant"); };
    ASSERT_TRUE(peer->Send(Wire(true, 1)));
    // Read here rather than from the event loop, which no exception may cross.
    EXPECT_THROW(client.ProcessReceive(0), std::logic_error);
    EXPECT_EQ(client.Events(), (EventLog{"message id=1 values=[]"}));
    // The exception leaves the connection open. Clearing the callback and closing by hand then
    // gives reason=0, the ordinary end and not a failure.
    EXPECT_TRUE(client.IsConnected());
    client.onMessage = nullptr;
    client.CloseConnection();
    EXPECT_EQ(client.Events().back(), "disconnect reason=0");
}

TEST_F(ClientFaultTest, ServerThatStopsReadingFailsTheSendAfterTheStallBound) {
    auto listener = RawListener::Listen(0, false, 4096);
    RecordingClient client;
    client.SetStallTimeoutMs(kStallMs);
    auto peer = Open(client, *listener);
    const std::string payload(16 << 20, 'x');
    CQBXMessage big(4);
    big.SetAt(0, payload.data(), uint32_t(payload.size()));

    EXPECT_FALSE(client.SendMessageToServer(big));
    // For the client a failed send is reason=3, the number the server uses for a failed read.
    EXPECT_EQ(client.Events(), (EventLog{"disconnect reason=3"}));
    EXPECT_FALSE(client.IsConnected());
    ExpectServedAgain(client);
}

TEST_F(ClientFaultTest, MessageSplitWithAPauseIsDeliveredWhole) {
    for (size_t cut : kCuts) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        auto listener = RawListener::Listen();
        RecordingClient client;
        auto peer = Open(client, *listener);
        {
            const SplitWriter writer(*peer, client.Descriptor(), kSplitMessage, cut);
            ASSERT_TRUE(SpinUntilEventCount(client.Events(), 1));
        }
        EXPECT_EQ(client.Events(), (EventLog{std::string("message ") + kSplitDescribed}));
        EXPECT_TRUE(client.IsConnected());
    }
}

TEST_F(ClientFaultTest, PingEchoThatCannotBeSentIsReportedAsSendFailed) {
    auto listener = RawListener::Listen();
    RecordingClient client;
    auto peer = Open(client, *listener);
    // Taken while the connection is open, since the wait below needs the client's end of it.
    const int clientSide = client.Descriptor();
    // Both messages go out in one piece, so the second may already be in the engine's buffer when
    // the echo of the ping fails. It must still not be dispatched.
    ASSERT_TRUE(peer->Send(Wire(true, idServerPing, {WireValue::Int(1)}) + Wire(false, 2)));
    peer->Reset();
    ASSERT_TRUE(WaitForPeerEnd(clientSide));

    ASSERT_TRUE(SpinUntilEventCount(client.Events(), 1));
    SpinFor(50); // the message behind the ping, if wrongly dispatched, would show now
    EXPECT_EQ(client.Events(), (EventLog{"disconnect reason=3"}));
    EXPECT_FALSE(client.IsConnected());
}

TEST_F(ClientFaultTest, ReadNotificationCarryingAnErrorEndsTheConnection) {
    auto listener = RawListener::Listen();
    RecordingClient client;
    auto peer = Open(client, *listener);
    // As on the server, the error is handed in while the connection is intact. The client reports
    // it as a failed receive but, unlike the server, sends no farewell.
    EXPECT_FALSE(client.ProcessReceive(ECONNRESET));
    EXPECT_EQ(client.Events(), (EventLog{"disconnect reason=4"}));
    EXPECT_FALSE(client.IsConnected());
    ASSERT_TRUE(peer->WaitForEnd());
    EXPECT_EQ(ToHex(peer->Received()), "");
}

} // namespace
