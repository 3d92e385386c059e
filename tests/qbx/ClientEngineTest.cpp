// The client engine against raw servers on loopback: connecting and closing,
// the control messages as bytes on the wire, batches and callbacks that close.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "EngineFixture.h"
#include "WireBytes.h"

using namespace qbxtest;

namespace {

// The leading true stands for the first message in one direction of a connection; later ones in
// that direction are built with false. A notice that follows an echo is therefore Wire(false,
// idClientClosing).
const std::string kClosingFirst = Wire(true, idClientClosing);

class ClientEngineTest : public EngineFixture {};

TEST_F(ClientEngineTest, OpenWhileConnectedClosesTheOldConnectionFirst) {
    auto listener = RawListener::Listen();
    RecordingClient client;
    auto old = Open(client, *listener);

    // No CloseConnection comes before this call: OpenConnection itself sends the notice on the old
    // connection and reports reason 0 before it returns.
    ASSERT_TRUE(client.OpenConnection("127.0.0.1", listener->Port()));
    EXPECT_EQ(client.Events(), (EventLog{"disconnect reason=0"}));
    EXPECT_TRUE(client.IsConnected());
    ASSERT_TRUE(old->WaitForEnd());
    // No error means that the old connection ended in order and not by a reset, which could have
    // cost the server the notice.
    EXPECT_EQ(old->Error(), 0);
    EXPECT_EQ(ToHex(old->Received()), ToHex(kClosingFirst));

    auto fresh = listener->Accept();
    ASSERT_TRUE(fresh);
    // A new connection starts its own stream, so its message is again built as a first one.
    // Reading state kept from the old connection would break here.
    ASSERT_TRUE(fresh->Send(Wire(true, 3)));
    EXPECT_TRUE(SpinUntil([&] { return client.Has("message id=3 values=[]"); }));
}

TEST_F(ClientEngineTest, OpenToAPortWhereNothingListensFails) {
    struct Case {
        const char* name;
        bool connectedBefore;
        EventLog events;
    };
    const Case cases[] = {
        {"from no connection", false, {}},
        {"from a connection, which is closed first", true, {"disconnect reason=0"}},
    };
    // Both cases aim at this port; the listener in the loop merely supplies the earlier
    // connection.
    ClosedPort dead;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto listener = RawListener::Listen();
        RecordingClient client;
        std::unique_ptr<RawPeer> old;
        if (c.connectedBefore)
            old = Open(client, *listener);
        EXPECT_FALSE(client.OpenConnection("127.0.0.1", dead.Port()));
        EXPECT_FALSE(client.IsConnected());
        EXPECT_EQ(client.m_pStream, nullptr);
        // The old connection is given up before the new one is tried, so a failed attempt does not
        // bring it back. Nothing is reported for the attempt itself: the false result is the sole
        // sign of it.
        EXPECT_EQ(client.Events(), c.events);
        EXPECT_FALSE(client.SendMessageToServer(CQBXMessage(1)));
        EXPECT_EQ(client.Events(), c.events);
    }
}

TEST_F(ClientEngineTest, ClosingNoticeThatCannotBeSentIsReportedOnlyAsSendFailed) {
    auto listener = RawListener::Listen();
    RecordingClient client;
    auto peer = Open(client, *listener);
    // Taken while the connection still exists, because the wait below needs the descriptor itself.
    const int clientSide = client.Descriptor();
    peer->Reset();
    // The reset must have landed before the notice is written.
    ASSERT_TRUE(WaitForPeerEnd(clientSide));

    // The failed write of the notice reports reason 3 and ends the connection. CloseConnection
    // must then not add its usual reason 0, or the owner would hear of one connection's end twice.
    client.CloseConnection();
    EXPECT_EQ(client.Events(), (EventLog{"disconnect reason=3"}));
    EXPECT_FALSE(client.IsConnected());
}

TEST_F(ClientEngineTest, CloseWithoutAConnectionWritesNothingAndReportsNothing) {
    RecordingClient client;
    client.CloseConnection();
    EXPECT_TRUE(client.Events().empty());

    auto listener = RawListener::Listen();
    auto peer = Open(client, *listener);
    client.CloseConnection();
    // The repeated close finds no connection, so it adds neither an event nor a second notice.
    client.CloseConnection();
    EXPECT_FALSE(client.SendMessageToServer(CQBXMessage(1)));
    EXPECT_EQ(client.Events(), (EventLog{"disconnect reason=0"}));
    ASSERT_TRUE(peer->WaitForEnd());
    EXPECT_EQ(ToHex(peer->Received()), ToHex(kClosingFirst)) << "one notice, nothing after it";
}

TEST_F(ClientEngineTest, WhatTheServerSendsIsHandledByItsId) {
    struct Case {
        const char* name;
        std::string bytes; // in one send, so they arrive together
        EventLog events;
        bool stillConnected;
        // What the server then receives: when still connected, up to and
        // including the notice of a CloseConnection made by the test.
        std::string answer;
        // A ping time is this tick count minus the value sent, in 32-bit arithmetic that wraps:
        // 1250 - 1000 = 250, and 1250 - (-1240) = 2490 for a ping from before the wrap. With
        // 0xFFFFFFF0, which is -16 as a signed number, -16 - (-32) = 16. A ping without a value
        // counts as sent at 0 and gives 1250.
        uint32_t tick = 1250;
    };
    // The rows in which the server ends the connection expect an empty answer: the client sends no
    // notice to a server that has already said goodbye, and drops the bytes behind that message.
    const Case cases[] = {
        {"stopping, with more bytes behind it",
         Wire(true, idServerStopping) + Wire(false, 5, {WireValue::Int(1)}),
         {"disconnect reason=2"},
         false,
         ""},
        {"disconnected", Wire(true, idUserDisconnected), {"disconnect reason=1"}, false, ""},
        {"the closing notice is an ordinary message",
         Wire(true, idClientClosing),
         {"message id=-4 values=[]"},
         true,
         kClosingFirst},
        {"a server ping comes back unchanged",
         Wire(true, idServerPing, {WireValue::Int(1000), WireValue::Text("abc")}),
         {},
         true,
         Wire(true, idServerPing, {WireValue::Int(1000), WireValue::Text("abc")}) +
             Wire(false, idClientClosing)},
        {"a client ping with the time it was sent",
         Wire(true, idClientPing, {WireValue::Int(1000)}),
         {"ping ms=250"},
         true,
         kClosingFirst},
        {"a client ping without values",
         Wire(true, idClientPing),
         {"ping ms=1250"},
         true,
         kClosingFirst},
        {"a client ping sent before the tick count wrapped",
         Wire(true, idClientPing, {WireValue::Int(-1240)}),
         {"ping ms=2490"},
         true,
         kClosingFirst},
        {"a client ping near the top of the tick count",
         Wire(true, idClientPing, {WireValue::Int(-32)}),
         {"ping ms=16"},
         true,
         kClosingFirst,
         0xFFFFFFF0u},
        {"two messages together, each with only its own values",
         Wire(true, 1, {WireValue::Int(5), WireValue::Text("ab")}) + Wire(false, 2),
         {"message id=1 values=[i:5,s:ab]", "message id=2 values=[]"},
         true,
         kClosingFirst},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock is fixed before the connection opens, so the ping times come out exact.
        FixTicks(c.tick);
        auto listener = RawListener::Listen();
        RecordingClient client;
        auto peer = Open(client, *listener);
        ASSERT_TRUE(peer->Send(c.bytes));
        if (c.events.empty()) // the echo: all of the answer but the 10-byte notice
            ASSERT_TRUE(SpinUntilReceived(*peer, c.answer.size() - 10));
        else
            ASSERT_TRUE(SpinUntilEventCount(client.Events(), c.events.size()));
        EXPECT_EQ(client.IsConnected(), c.stillConnected);
        // Runs for the disconnected rows too, where it must change nothing. In the others it puts
        // the notice at the end of the answer.
        client.CloseConnection();
        EventLog expected = c.events;
        if (c.stillConnected)
            expected.push_back("disconnect reason=0");
        EXPECT_EQ(client.Events(), expected);
        // Comparing after the end of the stream also catches bytes sent after the expected ones.
        ASSERT_TRUE(SpinUntilEnded(*peer));
        EXPECT_EQ(ToHex(peer->Received()), ToHex(c.answer));
    }
}

TEST_F(ClientEngineTest, CallbackThatClosesEndsTheBatch) {
    struct Case {
        const char* name;
        std::string bytes;
        bool closeInOnMessage;
        bool reopen; // to a second listener, from inside the callback
        EventLog events;
        std::string oldAnswer;
    };
    const Case cases[] = {
        {"OnMessage closes",
         Wire(true, 1) + Wire(false, 2),
         true,
         false,
         {"message id=1 values=[]", "disconnect reason=0"},
         kClosingFirst},
        {"OnMessage closes and connects again",
         Wire(true, 1) + Wire(false, 2),
         true,
         true,
         {"message id=1 values=[]", "disconnect reason=0"},
         kClosingFirst},
        {"OnDisconnect connects again",
         Wire(true, idUserDisconnected) + Wire(false, 2),
         false,
         true,
         {"disconnect reason=1"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto listener = RawListener::Listen();
        auto second = RawListener::Listen();
        RecordingClient client;
        auto peer = Open(client, *listener);
        // Allows one reopening. Message 3 on the new connection runs onMessage again, which in the
        // closing rows closes that connection too; without the flag it would then connect once
        // more.
        bool reopened = false;
        auto reopen = [&] {
            if (c.reopen && !reopened)
                reopened = client.OpenConnection("127.0.0.1", second->Port());
        };
        client.onMessage = [&](CQBXMessage&) {
            if (c.closeInOnMessage && client.IsConnected()) {
                client.CloseConnection();
                reopen();
            }
        };
        client.onDisconnect = [&](long reason) {
            // CloseConnection inside onMessage also lands here, with reason 0. In those rows
            // onMessage does the reopening, so this callback leaves it alone.
            if (!c.closeInOnMessage && reason == CQBXClient::removedByServer)
                reopen();
        };
        ASSERT_TRUE(peer->Send(c.bytes));
        ASSERT_TRUE(SpinUntilEventCount(client.Events(), c.events.size()));
        ASSERT_TRUE(SpinUntilEnded(*peer));
        SpinFor(50); // a second message, if wrongly dispatched, would show now
        EXPECT_EQ(client.Events(), c.events);
        EXPECT_EQ(ToHex(peer->Received()), ToHex(c.oldAnswer));
        // The rest of the old batch must neither reach the new connection nor close it once the
        // callback has returned.
        EXPECT_EQ(client.IsConnected(), c.reopen);
        if (c.reopen) {
            auto fresh = second->Accept();
            ASSERT_TRUE(fresh);
            ASSERT_TRUE(fresh->Send(Wire(true, 3)));
            EXPECT_TRUE(SpinUntil([&] { return client.Has("message id=3 values=[]"); }));
        }
    }
}

TEST_F(ClientEngineTest, DestroyingAConnectedEngineSendsTheNoticeWithoutCallbacks) {
    auto listener = RawListener::Listen();
    // The log is declared outside and before the client, so it can still be read once the client
    // is gone.
    EventLog log;
    auto client = std::make_unique<RecordingClient>(&log);
    auto peer = Open(*client, *listener);
    // The destructor still writes the notice but must not report it: by then the derived part that
    // receives the callbacks is already destroyed.
    client.reset();
    EXPECT_TRUE(log.empty());
    ASSERT_TRUE(peer->WaitForEnd());
    EXPECT_EQ(ToHex(peer->Received()), ToHex(kClosingFirst));
}

TEST_F(ClientEngineTest, NestedEventLoopInOnMessageDoesNotReenterTheConnection) {
    auto listener = RawListener::Listen();
    RecordingClient client;
    auto peer = Open(client, *listener);
    client.onMessage = [&](CQBXMessage& message) {
        if (message.GetId() != 1)
            return;
        // Message 2 arrives while the handler of message 1 is still running, and the nested loop
        // gives the engine 200 ms in which it could wrongly start on it.
        ASSERT_TRUE(peer->Send(Wire(false, 2)));
        SpinFor(200);
    };
    ASSERT_TRUE(peer->Send(Wire(true, 1)));
    // Message 2 is held back, not lost: it is delivered once the first handler has returned.
    ASSERT_TRUE(SpinUntilEventCount(client.Events(), 2));
    EXPECT_EQ(client.Events(), (EventLog{"message id=1 values=[]", "message id=2 values=[]"}));
    EXPECT_EQ(client.deepestMessage, 1);

    // Shows that the connection still reacts to new data after the nested loop.
    ASSERT_TRUE(peer->Send(Wire(false, 3)));
    EXPECT_TRUE(SpinUntil([&] { return client.Has("message id=3 values=[]"); }));
}

TEST_F(ClientEngineTest, ServerEngineAndClientEngineTalkInOneProcess) {
    RecordingServer server;
    server.EchoMessages();
    // Port 0 lets the system choose a free port, which server.Port() then tells.
    ASSERT_TRUE(server.StartListening(0));
    RecordingClient client;
    ASSERT_TRUE(client.OpenConnection("127.0.0.1", server.Port()));
    CQBXMessage message(3);
    // The values go to the indexes 0, 1 and 2 in turn: Add appends at 1, and SetAt(2) writes just
    // past the end. The bytes come with their length, as they are no text.
    message.SetAt(0, 5);
    message.Add("abc");
    message.SetAt(2, "\x01\x02\x03", 3);
    ASSERT_TRUE(client.SendMessageToServer(message));
    // Both engines live on this thread, so the waiting loop has to drive the server's echo as well
    // as the client's receiving.
    ASSERT_TRUE(SpinUntil([&] { return client.Events().size() == 1; }));
    EXPECT_EQ(client.Events(), (EventLog{"message id=3 values=[i:5,s:abc,b:010203]"}));

    client.CloseConnection();
    // The server hears of the close later, through its own events. The two sides number their
    // reasons separately: the same close is 0 for the client and 1 for the server.
    ASSERT_TRUE(SpinUntil([&] { return server.GetUserCount() == 0; }));
    EXPECT_EQ(server.Events(), (EventLog{"connect 1", "message 1 id=3 values=[i:5,s:abc,b:010203]",
                                         "disconnect 1 reason=1"}));
}

TEST_F(ClientEngineTest, CloseWithAMessageUnreadStillEndsAsUserClosed) {
    RecordingServer server;
    ASSERT_TRUE(server.StartListening(0));
    RecordingClient client;
    ASSERT_TRUE(client.OpenConnection("127.0.0.1", server.Port()));
    // The user has to be admitted before a message can be addressed to it as user 1.
    ASSERT_TRUE(SpinUntil([&] { return server.Has("connect 1"); }));
    ASSERT_TRUE(server.SendMessageToUser(1, CQBXMessage(0)));
    // Closing with unread bytes must not turn into a reset, which would cost
    // the server its answer to the notice.
    ASSERT_TRUE(WaitReadable(client.Descriptor()));

    // The event loop has not run since the message was sent, so it is still unread. The client's
    // log below holds just the disconnect, which shows that closing does not deliver it either.
    client.CloseConnection();
    ASSERT_TRUE(SpinUntil([&] { return server.GetUserCount() == 0; }));
    EXPECT_EQ(server.Events(), (EventLog{"connect 1", "disconnect 1 reason=1"}));
    EXPECT_EQ(client.Events(), (EventLog{"disconnect reason=0"}));
}

} // namespace
