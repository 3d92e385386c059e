// The server engine against raw peers on loopback: ids, admission, the
// control messages as bytes on the wire, batches and pings.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "WireBytes.h"

using namespace qbxtest;

namespace {

class ServerEngineTest : public EngineFixture {};

// The first message on a stream takes a longer form than those after it, so the expected bytes of
// a farewell depend on whether the server has already sent something on that connection. The later
// form is spelled out as raw bytes, which keeps that expectation independent of Wire.
const std::string kStoppingFirst = Wire(true, idServerStopping);
const std::string kDisconnectedFirst = Wire(true, idUserDisconnected);
const std::string kDisconnectedLater = Hex("01 80 FB FF FF FF 00 00 00 00");

TEST_F(ServerEngineTest, UserIdsCountOnAcrossRestartAndRefusalsUseNone) {
    RecordingServer server;
    ASSERT_TRUE(server.StartListening(0));
    auto first = ConnectUser(server, 1);
    auto second = ConnectUser(server, 2);
    // Ids 1 and 2 are used up by the first run. Neither the restart nor the refused connection
    // below may reset or consume one, so the next admitted user has to be 3.
    server.Stop();

    ASSERT_TRUE(server.StartListening(0));
    server.accept = [] { return false; };
    auto refused = RawPeer::Connect(server.Port());
    ASSERT_TRUE(refused);
    EXPECT_TRUE(SpinUntilEnded(*refused)) << "a refused connection must be closed at once";
    EXPECT_EQ(ToHex(refused->Received()), "") << "a refused connection gets no message";
    EXPECT_EQ(refused->Error(), 0);
    EXPECT_EQ(server.GetUserCount(), 0);

    // Without a hook the recording server admits the connection again.
    server.accept = nullptr;
    auto third = ConnectUser(server, 3);
    EXPECT_EQ(server.Events(), (EventLog{"connect 1", "connect 2", "connect 3"}));
}

TEST_F(ServerEngineTest, StartWhileListeningFailsAndKeepsTheOldPort) {
    RecordingServer server;
    ASSERT_TRUE(server.StartListening(0));
    const uint16_t port = server.Port();
    ASSERT_NE(port, 0);

    // Port 0 lets the system choose a port, so this call fails because the engine is already
    // listening, not because the port is taken.
    EXPECT_FALSE(server.StartListening(0));
    EXPECT_TRUE(server.IsStarted());
    EXPECT_EQ(server.Port(), port);
    // A real connection shows that the old listener still serves, which the flags and the port
    // number alone would not prove.
    auto peer = ConnectUser(server, 1);
    EXPECT_EQ(server.GetUserCount(), 1);
}

TEST_F(ServerEngineTest, StartOnAPortThatCannotBeHadFails) {
    struct Case {
        const char* name;
        bool occupied;
        bool occupantOnEveryAddress;
        int32_t port; // when not occupied
    };
    // 65536 is one more than the highest port. Cut down to 16 bits it would become 0, which asks
    // for any free port, and the start would wrongly succeed.
    const Case cases[] = {
        {"a listener on every address holds the port", true, true, 0},
        {"a listener on loopback holds the port", true, false, 0},
        {"the port does not exist", false, false, 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the branch so that the occupant keeps holding the port until the end of
        // the row.
        std::unique_ptr<RawListener> occupant;
        int32_t port = c.port;
        if (c.occupied) {
            occupant = RawListener::Listen(0, c.occupantOnEveryAddress);
            ASSERT_TRUE(occupant);
            port = occupant->Port();
        }
        RecordingServer server;
        EXPECT_FALSE(server.StartListening(port));
        EXPECT_FALSE(server.IsStarted());
        EXPECT_EQ(server.GetListeningPort(), 0u);
        // Stop after a failed start must be harmless and leave the port at -1, the value for an
        // engine that is not listening.
        server.Stop();
        EXPECT_EQ(server.m_port, -1);
        EXPECT_TRUE(server.Events().empty());
    }
}

TEST_F(ServerEngineTest, StopWhenStoppedChangesNothing) {
    RecordingServer server;
    EXPECT_EQ(server.m_port, -1);
    server.Stop();
    EXPECT_EQ(server.m_port, -1);
    EXPECT_FALSE(server.IsStarted());

    ASSERT_TRUE(server.StartListening(0));
    server.Stop();
    server.Stop();
    EXPECT_EQ(server.m_port, -1);
    EXPECT_FALSE(server.IsStarted());
    EXPECT_TRUE(server.Events().empty());
}

TEST_F(ServerEngineTest, ClosingNoticeIsAnsweredOnTheWireAndReportedAsUserClosed) {
    RecordingServer server;
    ASSERT_TRUE(server.StartListening(0));
    auto peer = ConnectUser(server, 1);
    // Sending something first puts the farewell in its later form and shows that data sent earlier
    // still arrives ahead of it.
    CQBXMessage earlier(4);
    earlier.SetAt(0, "\x01\x02\x03", 3);
    ASSERT_TRUE(server.SendMessageToUser(1, earlier));

    // Each direction is a stream of its own, so this is the peer's first message although the
    // server has already sent one.
    ASSERT_TRUE(peer->Send(Wire(true, idClientClosing)));
    ASSERT_TRUE(SpinUntil([&] { return server.Has("disconnect 1 reason=1"); }));
    EXPECT_EQ(server.GetUserCount(), 0);

    ASSERT_TRUE(SpinUntilEnded(*peer));
    EXPECT_EQ(peer->Error(), 0) << "the farewell must not be lost to a reset";
    EXPECT_EQ(ToHex(peer->Received()),
              ToHex(Wire(true, 4, {WireValue::Bytes("\x01\x02\x03")}) + kDisconnectedLater));
    EXPECT_EQ(server.Events(), (EventLog{"connect 1", "disconnect 1 reason=1"}));
}

TEST_F(ServerEngineTest, ClosingNoticeFromAPeerThatResetIsReportedAsSendError) {
    RecordingServer server;
    ASSERT_TRUE(server.StartListening(0));
    auto peer = ConnectUser(server, 1);
    // Users are stored in the order they connected, so index 0 is user 1. The server's own end of
    // the connection is needed to see when the reset has reached it.
    const int serverSide = server.m_userManager.m_users.at(0).m_pSocket->m_hSocket;

    ASSERT_TRUE(peer->Send(Wire(true, idClientClosing)));
    peer->Reset();
    // The reset must have landed before the server reads the notice.
    ASSERT_TRUE(WaitForPeerEnd(serverSide));

    // The notice itself would give reason 1, but the answer to it can no longer be delivered, so
    // the single callback carries reason 2.
    ASSERT_TRUE(SpinUntilEventCount(server.Events(), 2));
    EXPECT_EQ(server.Events(), (EventLog{"connect 1", "disconnect 1 reason=2"}));
    EXPECT_EQ(server.GetUserCount(), 0);
}

TEST_F(ServerEngineTest, SendToAllReachesWorkingUsersAndReportsTheBrokenOneAfterThePass) {
    RecordingServer server;
    ASSERT_TRUE(server.StartListening(0));
    auto first = ConnectUser(server, 1);
    auto second = ConnectUser(server, 2);
    auto third = ConnectUser(server, 3);
    // Index 1 holds user 2, since ids start at 1 and indexes at 0. The broken user sits in the
    // middle, so the pass has to carry on after a failure to reach user 3.
    const int secondServerSide = server.m_userManager.m_users.at(1).m_pSocket->m_hSocket;
    second->Reset();
    ASSERT_TRUE(WaitForPeerEnd(secondServerSide));

    // Start values the callback cannot leave behind, so a callback that never ran fails the checks
    // below.
    int usersAtCallback = -1;
    bool thirdHadItAtCallback = false;
    server.onDisconnect = [&](int32_t, int) {
        usersAtCallback = server.GetUserCount();
        thirdHadItAtCallback = third->HasWaitingBytes();
    };
    CQBXMessage message(2);
    message.SetAt(0, 1000);
    // One failed delivery makes the whole call return false, even though the other two users were
    // served.
    EXPECT_FALSE(server.SendMessageToAllUsers(message));

    EXPECT_EQ(server.Events(),
              (EventLog{"connect 1", "connect 2", "connect 3", "disconnect 2 reason=2"}));
    EXPECT_EQ(usersAtCallback, 2) << "the broken user leaves the table before the callback";
    EXPECT_TRUE(thirdHadItAtCallback) << "the callback comes after the whole pass";
    EXPECT_EQ(server.GetUserCount(), 2);
    // A lookup that finds nothing yields a record with id 0, which no user has because ids start
    // at 1.
    EXPECT_EQ(server.m_userManager.FindUserById(2).m_userId, 0);

    const std::string expected = Wire(true, 2, {WireValue::Int(1000)});
    for (RawPeer* peer : {first.get(), third.get()}) {
        ASSERT_TRUE(SpinUntilReceived(*peer, expected.size()));
        EXPECT_EQ(ToHex(peer->Received()), ToHex(expected));
    }
}

TEST_F(ServerEngineTest, StopTellsEveryUserAndMakesNoCallback) {
    RecordingServer server;
    ASSERT_TRUE(server.StartListening(0));
    const uint16_t port = server.Port();
    auto first = ConnectUser(server, 1);
    auto second = ConnectUser(server, 2);

    // Each user gets two messages, the stopping notice and then the disconnect, the second in its
    // later form. The event log stays as it was, since the caller of Stop already knows that the
    // users are gone.
    server.Stop();
    EXPECT_EQ(server.GetUserCount(), 0);
    EXPECT_FALSE(server.IsStarted());
    EXPECT_EQ(server.Events(), (EventLog{"connect 1", "connect 2"}));
    for (RawPeer* peer : {first.get(), second.get()}) {
        ASSERT_TRUE(SpinUntilEnded(*peer));
        EXPECT_EQ(peer->Error(), 0);
        EXPECT_EQ(ToHex(peer->Received()), ToHex(kStoppingFirst + kDisconnectedLater));
    }
    EXPECT_FALSE(RawPeer::Connect(port)) << "the listening socket is closed";
}

TEST_F(ServerEngineTest, DestroyingAListeningEngineTellsUsersWithoutCallbacks) {
    // The log lives outside the engine so it can still be read after the engine is destroyed, and
    // would show a callback made during destruction.
    EventLog log;
    auto server = std::make_unique<RecordingServer>(&log);
    ASSERT_TRUE(server->StartListening(0));
    auto first = ConnectUser(*server, 1);
    auto second = ConnectUser(*server, 2);

    server.reset();
    EXPECT_EQ(log, (EventLog{"connect 1", "connect 2"}));
    for (RawPeer* peer : {first.get(), second.get()}) {
        ASSERT_TRUE(peer->WaitForEnd());
        EXPECT_EQ(ToHex(peer->Received()), ToHex(kStoppingFirst + kDisconnectedLater));
    }
}

TEST_F(ServerEngineTest, BatchesAreDispatchedInArrivalOrder) {
    struct Case {
        const char* name;
        std::string bytes; // sent with one send, so they arrive together
        EventLog events;   // after "connect 1"
        bool stillConnected;
    };
    // The last two rows send values in the first message so that any left over would turn up in
    // the second. In the last row the count ~0u is FF FF FF FF on the wire, which is -1 as a
    // signed number and must give an empty list rather than a failure or a huge loop.
    const Case cases[] = {
        {"a message, then the closing notice",
         Wire(true, 7, {WireValue::Int(5)}) + Wire(false, idClientClosing),
         {"message 1 id=7 values=[i:5]", "disconnect 1 reason=1"},
         false},
        {"the closing notice, then a message that is still dispatched",
         Wire(true, idClientClosing) + Wire(false, 9),
         {"disconnect 1 reason=1", "message 1 id=9 values=[]"},
         false},
        {"a message without values after one with values",
         Wire(true, 1, {WireValue::Int(5), WireValue::Text("ab")}) + Wire(false, 2),
         {"message 1 id=1 values=[i:5,s:ab]", "message 1 id=2 values=[]"},
         true},
        {"a count of -1 reads as no values",
         Wire(true, 1, {WireValue::Bytes("\x01")}) + kClassReference + Dword(3) + Dword(~0u),
         {"message 1 id=1 values=[b:01]", "message 1 id=3 values=[]"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingServer server;
        ASSERT_TRUE(server.StartListening(0));
        auto peer = ConnectUser(server, 1);
        ASSERT_TRUE(peer->Send(c.bytes));
        // Every row begins with the connect event, so the rows list only what follows it.
        EventLog expected{"connect 1"};
        expected.insert(expected.end(), c.events.begin(), c.events.end());
        ASSERT_TRUE(SpinUntilEventCount(server.Events(), expected.size()));
        EXPECT_EQ(server.Events(), expected);
        EXPECT_EQ(server.GetUserCount(), c.stillConnected ? 1 : 0);
    }
}

TEST_F(ServerEngineTest, ServerPingAnswersAreTimedWithTheTickCount) {
    struct Case {
        const char* name;
        uint32_t tick;
        std::string answer;
        const char* event;
    };
    // The result is the tick count minus the value sent back, in unsigned 32-bit arithmetic. 1250
    // - 1000 gives 250, and a missing value counts as 0, giving 1250. After the wrap, -6 is
    // 0xFFFFFFFA and 10 - 0xFFFFFFFA gives 16. Near the top, -32 is 0xFFFFFFE0 and 0xFFFFFFF0 -
    // 0xFFFFFFE0 gives 16 again.
    const Case cases[] = {
        {"with the time it was sent", 1250, Wire(true, idServerPing, {WireValue::Int(1000)}),
         "ping 1 ms=250"},
        {"without values", 1250, Wire(true, idServerPing), "ping 1 ms=1250"},
        {"after the tick count wrapped", 10, Wire(true, idServerPing, {WireValue::Int(-6)}),
         "ping 1 ms=16"},
        {"near the top of the tick count", 0xFFFFFFF0u,
         Wire(true, idServerPing, {WireValue::Int(-32)}), "ping 1 ms=16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The tick count is fixed before the answer arrives, so the expected milliseconds are
        // exact and do not depend on how long the test takes.
        FixTicks(c.tick);
        RecordingServer server;
        ASSERT_TRUE(server.StartListening(0));
        auto peer = ConnectUser(server, 1);
        ASSERT_TRUE(peer->Send(c.answer));
        ASSERT_TRUE(SpinUntilEventCount(server.Events(), 2));
        EXPECT_EQ(server.Events(), (EventLog{"connect 1", c.event}));
        EXPECT_EQ(server.GetUserCount(), 1);
    }
}

TEST_F(ServerEngineTest, ClientPingIsSentBackUnchanged) {
    // The bytes value is built with an explicit length of 2, because its first byte is zero and
    // would otherwise end the string at length 0.
    const std::string cases[] = {
        Wire(true, idClientPing,
             {WireValue::Int(77), WireValue::Text("x"),
              WireValue::Bytes(std::string("\x00\xff", 2))}),
        Wire(true, idClientPing),
    };
    for (const std::string& ping : cases) {
        SCOPED_TRACE(ToHex(ping));
        RecordingServer server;
        ASSERT_TRUE(server.StartListening(0));
        auto peer = ConnectUser(server, 1);
        ASSERT_TRUE(peer->Send(ping));
        // Both are the first message of their stream, so the bytes match.
        ASSERT_TRUE(SpinUntilReceived(*peer, ping.size()));
        EXPECT_EQ(ToHex(peer->Received()), ToHex(ping));
        // The engine answers a client's ping by itself; the application sees no event for it.
        EXPECT_EQ(server.Events(), (EventLog{"connect 1"}));
    }
}

TEST_F(ServerEngineTest, NestedEventLoopInOnMessageDoesNotReenterTheConnection) {
    RecordingServer server;
    ASSERT_TRUE(server.StartListening(0));
    auto peer = ConnectUser(server, 1);
    server.onMessage = [&](int32_t, CQBXMessage& message) {
        // Only message 1 opens the nested loop; message 2 passes straight through, so the handler
        // does not send again.
        if (message.GetId() != 1)
            return;
        // As a message box would: the next message arrives while a nested
        // loop serves events.
        ASSERT_TRUE(peer->Send(Wire(false, 2)));
        // The second message reaches the socket during these 200 ms. Dispatching it here would run
        // OnMessage inside OnMessage for the same connection, so it has to wait until the outer
        // call has returned.
        SpinFor(200);
    };
    ASSERT_TRUE(peer->Send(Wire(true, 1)));
    ASSERT_TRUE(SpinUntilEventCount(server.Events(), 3));
    EXPECT_EQ(server.Events(),
              (EventLog{"connect 1", "message 1 id=1 values=[]", "message 1 id=2 values=[]"}));
    // A depth of 1 means no OnMessage call ran inside another. The event order alone could not
    // show this, as a nested dispatch would log the same lines.
    EXPECT_EQ(server.deepestMessage, 1);

    // Read notifications are back on for the connection afterwards.
    ASSERT_TRUE(peer->Send(Wire(false, 3)));
    EXPECT_TRUE(SpinUntil([&] { return server.Has("message 1 id=3 values=[]"); }));
}

TEST_F(ServerEngineTest, BytesThatArriveWhileAdmissionIsAskedWaitForTheAdmission) {
    RecordingServer server;
    ASSERT_TRUE(server.StartListening(0));
    // Declared before the hook, which captures it by reference, and filled in before the spin
    // below lets the server ask for admission.
    std::unique_ptr<RawPeer> peer;
    server.accept = [&] {
        // As a question box would, with the peer's first message arriving.
        EXPECT_TRUE(peer->Send(Wire(true, 5, {WireValue::Int(1)})));
        // The peer's bytes are already waiting while this nested loop runs, yet no message may be
        // reported before the user has been admitted and OnConnect called.
        SpinFor(100);
        return true;
    };
    peer = RawPeer::Connect(server.Port());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(SpinUntilEventCount(server.Events(), 2));
    EXPECT_EQ(server.Events(), (EventLog{"connect 1", "message 1 id=5 values=[i:1]"}));

    // A second message shows that reading goes on normally after the bytes that had to wait.
    ASSERT_TRUE(peer->Send(Wire(false, 6)));
    EXPECT_TRUE(SpinUntil([&] { return server.Has("message 1 id=6 values=[]"); }));
}

TEST_F(ServerEngineTest, CallbackThatEndsItsOwnConnectionMidBatch) {
    struct Case {
        const char* name;
        std::function<void(CQBXServer&)> end;
        EventLog events; // after "connect 1"
        std::string farewell;
    };
    // Only DisconnectUser reports the disconnect, and it does so from within the OnMessage call,
    // so that event falls between the two messages. DisconnectAllUsers and Stop make no callback.
    // In each row message 2 is still dispatched, because it arrived in the same batch as message
    // 1. Stop sends its notice first, which puts the disconnect message in its later form.
    const Case cases[] = {
        {"DisconnectUser",
         [](CQBXServer& s) { s.DisconnectUser(1, CQBXServer::userClosed); },
         {"message 1 id=1 values=[]", "disconnect 1 reason=1", "message 1 id=2 values=[]"},
         kDisconnectedFirst},
        {"DisconnectAllUsers",
         [](CQBXServer& s) { s.DisconnectAllUsers(); },
         {"message 1 id=1 values=[]", "message 1 id=2 values=[]"},
         kDisconnectedFirst},
        {"Stop",
         [](CQBXServer& s) { s.Stop(); },
         {"message 1 id=1 values=[]", "message 1 id=2 values=[]"},
         kStoppingFirst + kDisconnectedLater},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingServer server;
        ASSERT_TRUE(server.StartListening(0));
        auto peer = ConnectUser(server, 1);
        // Acting on message 1 alone keeps the connection from being ended a second time when
        // message 2 is dispatched.
        server.onMessage = [&](int32_t, CQBXMessage& message) {
            if (message.GetId() == 1)
                c.end(server);
        };
        ASSERT_TRUE(peer->Send(Wire(true, 1) + Wire(false, 2)));
        EventLog expected{"connect 1"};
        expected.insert(expected.end(), c.events.begin(), c.events.end());
        ASSERT_TRUE(SpinUntilEventCount(server.Events(), expected.size()));
        // The farewell is compared only once the connection has ended, when no further bytes can
        // follow it.
        ASSERT_TRUE(SpinUntilEnded(*peer));
        EXPECT_EQ(server.Events(), expected);
        EXPECT_EQ(ToHex(peer->Received()), ToHex(c.farewell));
        EXPECT_EQ(server.GetUserCount(), 0);
    }
}

TEST_F(ServerEngineTest, OperationsOnAnIdThatNamesNoUserFailAsSendErrors) {
    struct Case {
        const char* name;
        std::function<bool(CQBXServer&)> call;
    };
    const Case cases[] = {
        {"SendMessageToUser",
         [](CQBXServer& s) { return s.SendMessageToUser(42, CQBXMessage(1)); }},
        {"DisconnectUser",
         [](CQBXServer& s) { return s.DisconnectUser(42, CQBXServer::userClosed); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingServer server;
        ASSERT_TRUE(server.StartListening(0));
        auto peer = ConnectUser(server, 1);
        EXPECT_FALSE(c.call(server));
        // The call returns false and also makes a disconnect callback for the id that was asked
        // for, although 42 never connected. Code handling OnDisconnect must therefore cope with
        // ids it has not seen.
        EXPECT_EQ(server.Events(), (EventLog{"connect 1", "disconnect 42 reason=2"}));
        EXPECT_EQ(server.GetUserCount(), 1) << "other users stay untouched";
        // Collects whatever may have arrived, so the empty result shows that the connected user
        // was sent nothing.
        peer->Pump();
        EXPECT_EQ(ToHex(peer->Received()), "");
    }
}

} // namespace
