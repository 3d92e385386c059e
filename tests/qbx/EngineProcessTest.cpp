// A server engine and a client engine in two processes: one end here, the
// other in qbx_test_peer, exchanging messages and every control message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChildProcess.h"
#include "EngineFixture.h"

#ifndef QBX_TEST_PEER_PATH
#error "QBX_TEST_PEER_PATH must name the qbx_test_peer program"
#endif

using namespace qbxtest;

namespace {

// qbx_test_peer as a child process: commands go to its input, its lines
// are read while the event loop runs (so engines of this process go on
// working meanwhile).
class PeerProcess {
public:
    bool Start(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{QBX_TEST_PEER_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ChildProcess::Options options;
        // Without a pipe on the child's input, Command would have nothing to write to and Finish
        // nothing to close.
        options.stdinPipe = true;
        return m_process.Start(argv, options);
    }
    // An empty string from ChildProcess means that no line came. It is turned into visible text so
    // that a failed comparison in a test says so.
    std::string NextLine() {
        const std::string line = m_process.NextLine();
        return line.empty() ? "<no line>" : line;
    }
    // Callers pass the command without a newline; the one added here ends it.
    void Command(const std::string& line) { m_process.WriteStdin(line + "\n"); }
    // Ends it by closing its input; returns what it printed on the way out.
    std::vector<std::string> Finish() {
        // The input is closed before the wait, because its end is what makes the peer leave. The
        // lines are collected after the exit, so that those printed while ending are among them;
        // the first empty string ends the loop.
        m_process.CloseStdin();
        m_process.WaitExit();
        std::vector<std::string> lines;
        for (std::string line; !(line = m_process.NextLine(0)).empty();)
            lines.push_back(line);
        return lines;
    }
    int ExitCode() const { return m_process.ExitCode(); }
    // True only for a process that ended by itself. One ended by a signal, as after Kill, counts
    // as not exited here.
    bool Exited() const { return m_process.Exited() && m_process.TermSignal() == 0; }
    void Kill() { m_process.Kill(); }

private:
    ChildProcess m_process;
};

class EngineProcessTest : public EngineFixture {
protected:
    // Port 0 lets the system choose a free port, which the peer then prints. From "listening
    // 40123" the text after the first 10 characters, "40123", becomes the number. Any other line
    // returns 0, which callers must check before they connect.
    static uint16_t StartServerPeer(PeerProcess& peer) {
        EXPECT_TRUE(peer.Start({"server", "0"}));
        const std::string line = peer.NextLine();
        EXPECT_EQ(line.rfind("listening ", 0), 0u) << line;
        return line.rfind("listening ", 0) == 0 ? uint16_t(std::stoi(line.substr(10))) : 0;
    }
    // The first line is read only if the process started. True means that the peer has already
    // reported its connection.
    static bool StartClientPeer(PeerProcess& peer, uint16_t port) {
        return peer.Start({"client", "127.0.0.1", std::to_string(port)}) &&
               peer.NextLine() == "connected";
    }
    // The count runs over the whole life of the client and starts at one: a count of 2 returns
    // Events()[1]. Each step of a test therefore asks for a number one higher than the step
    // before, also across reconnects.
    static std::string LastEvent(RecordingClient& client, size_t count) {
        if (!SpinUntilEventCount(client.Events(), count))
            return "<no event>";
        return client.Events()[count - 1];
    }
};

TEST_F(EngineProcessTest, ClientHereTalksToAServerInAnotherProcess) {
    // Pings are timed against this fixed tick count, so a ping stamped 1000 gives exactly 1250 -
    // 1000 = 250 ms.
    FixTicks(1250);
    PeerProcess peer;
    const uint16_t port = StartServerPeer(peer);
    ASSERT_NE(port, 0);
    RecordingClient client;
    ASSERT_TRUE(client.OpenConnection("127.0.0.1", port));
    EXPECT_EQ(peer.NextLine(), "connect 1");

    // The three values cover the three kinds that the peer prints: i for an integer, s for text
    // and b for bytes in hexadecimal. Add appends, so "abc" lands at index 1, between the two
    // SetAt calls.
    CQBXMessage request(3);
    request.SetAt(0, 5);
    request.Add("abc");
    request.SetAt(2, "\x01\x02\x03", 3);
    ASSERT_TRUE(client.SendMessageToServer(request));
    EXPECT_EQ(peer.NextLine(), "message 1 id=3 values=[i:5,s:abc,b:010203]");

    peer.Command("send 1 4 s:hello b:00ff i:-9");
    EXPECT_EQ(LastEvent(client, 1), "message id=4 values=[s:hello,b:00ff,i:-9]");

    // A server ping goes out, the client sends it back, the server times it.
    peer.Command("tick 1250");
    // FixTicks does not reach into the other process, so the peer got its own tick count just
    // before; its 1250 less the 1000 sent here gives 250. The client records no event for this
    // ping: its event number 2 is the answer to its own ping below.
    peer.Command("send 1 -3 i:1000");
    EXPECT_EQ(peer.NextLine(), "ping 1 ms=250");

    // A client ping comes back from the server and is timed here.
    CQBXMessage ping(idClientPing);
    ping.SetAt(0, 1000);
    ASSERT_TRUE(client.SendMessageToServer(ping));
    EXPECT_EQ(LastEvent(client, 2), "ping ms=250");

    // Id -4 reaches the client as an ordinary message without values and leaves the connection
    // open, as the disconnect that follows needs it.
    peer.Command("send 1 -4");
    EXPECT_EQ(LastEvent(client, 3), "message id=-4 values=[]");

    // The two ends report different reasons for one disconnect: the server the 3 it was given, the
    // client 1.
    peer.Command("disconnect 1 3");
    EXPECT_EQ(LastEvent(client, 4), "disconnect reason=1");
    EXPECT_EQ(peer.NextLine(), "disconnect 1 reason=3");

    // The same client object connects again. Its event count goes on, while the server hands out
    // the next number, 2, instead of using 1 again.
    ASSERT_TRUE(client.OpenConnection("127.0.0.1", port));
    EXPECT_EQ(peer.NextLine(), "connect 2");
    client.CloseConnection();
    EXPECT_EQ(LastEvent(client, 5), "disconnect reason=0");
    EXPECT_EQ(peer.NextLine(), "disconnect 2 reason=1");

    ASSERT_TRUE(client.OpenConnection("127.0.0.1", port));
    EXPECT_EQ(peer.NextLine(), "connect 3");
    // User 3 is still connected here, so the stop itself has to end that connection, which the
    // client sees as reason 2.
    peer.Command("stop");
    EXPECT_EQ(LastEvent(client, 6), "disconnect reason=2");
    EXPECT_FALSE(client.IsConnected());

    // Finish returns whatever was not read yet, so an empty list also shows that the peer printed
    // nothing unexpected since its last line.
    EXPECT_EQ(peer.Finish(), std::vector<std::string>{}) << "a stop reports no disconnect";
    EXPECT_TRUE(peer.Exited());
    EXPECT_EQ(peer.ExitCode(), 0);
}

TEST_F(EngineProcessTest, ServerHereServesAClientInAnotherProcess) {
    FixTicks(1250);
    RecordingServer server;
    ASSERT_TRUE(server.StartListening(0));
    PeerProcess peer;
    ASSERT_TRUE(StartClientPeer(peer, server.Port()));
    // The peer's "connected" tells only of its own end. The server must have taken the connection
    // as user 1 before a message can be sent to that user.
    ASSERT_TRUE(SpinUntil([&] { return server.Has("connect 1"); }));

    CQBXMessage hello(4);
    hello.Add("hi");
    hello.SetAt(1, 7);
    ASSERT_TRUE(server.SendMessageToUser(1, hello));
    EXPECT_EQ(peer.NextLine(), "message id=4 values=[s:hi,i:7]");

    // A client peer's send names no user, so the first number is the message id, here 7.
    peer.Command("send 7 i:-1 s:x b:ff");
    EXPECT_TRUE(SpinUntil([&] { return server.Has("message 1 id=7 values=[i:-1,s:x,b:ff]"); }));

    // The peer sends this back without printing a line, and the server times the return: 1250 -
    // 1000 = 250.
    CQBXMessage serverPing(idServerPing);
    serverPing.SetAt(0, 1000);
    ASSERT_TRUE(server.SendMessageToUser(1, serverPing));
    EXPECT_TRUE(SpinUntil([&] { return server.Has("ping 1 ms=250"); }));

    peer.Command("tick 1250");
    peer.Command("send -2 i:1000");
    EXPECT_EQ(peer.NextLine(), "ping ms=250");

    ASSERT_TRUE(server.SendMessageToUser(1, CQBXMessage(idClientClosing)));
    EXPECT_EQ(peer.NextLine(), "message id=-4 values=[]");

    // The server logs receiveError as reason 3, while the client is told 1.
    EXPECT_TRUE(server.DisconnectUser(1, CQBXServer::receiveError));
    EXPECT_EQ(peer.NextLine(), "disconnect reason=1");

    peer.Command("open 127.0.0.1 " + std::to_string(server.Port()));
    EXPECT_EQ(peer.NextLine(), "connected");
    ASSERT_TRUE(SpinUntil([&] { return server.Has("connect 2"); }));
    peer.Command("close");
    EXPECT_EQ(peer.NextLine(), "disconnect reason=0");
    EXPECT_TRUE(SpinUntil([&] { return server.Has("disconnect 2 reason=1"); }));

    peer.Command("open 127.0.0.1 " + std::to_string(server.Port()));
    EXPECT_EQ(peer.NextLine(), "connected");
    ASSERT_TRUE(SpinUntil([&] { return server.Has("connect 3"); }));
    server.Stop();
    EXPECT_EQ(peer.NextLine(), "disconnect reason=2");

    // An empty list shows that closing the peer's input after the server's stop brings no second
    // disconnect.
    EXPECT_EQ(peer.Finish(), std::vector<std::string>{});
    EXPECT_EQ(peer.ExitCode(), 0);
    // The whole log is compared, in order. It shows that the pings of either side were not also
    // reported as messages, and that Stop logged no disconnect for user 3.
    EXPECT_EQ(server.Events(), (EventLog{"connect 1", "message 1 id=7 values=[i:-1,s:x,b:ff]",
                                         "ping 1 ms=250", "disconnect 1 reason=3", "connect 2",
                                         "disconnect 2 reason=1", "connect 3"}));
}

TEST_F(EngineProcessTest, PeerProcessThatDiesCostsOnlyItsConnection) {
    {
        SCOPED_TRACE("a server that dies");
        PeerProcess peer;
        const uint16_t port = StartServerPeer(peer);
        ASSERT_NE(port, 0);
        RecordingClient client;
        ASSERT_TRUE(client.OpenConnection("127.0.0.1", port));
        EXPECT_EQ(peer.NextLine(), "connect 1");
        peer.Kill();
        // Reason 4 sets a server that vanished apart from the reasons 0, 1 and 2 that the orderly
        // endings above give.
        EXPECT_EQ(LastEvent(client, 1), "disconnect reason=4");
        EXPECT_FALSE(client.IsConnected());
    }
    {
        SCOPED_TRACE("a client that dies");
        RecordingServer server;
        server.AdmitOneAtATime();
        ASSERT_TRUE(server.StartListening(0));
        PeerProcess first;
        ASSERT_TRUE(StartClientPeer(first, server.Port()));
        ASSERT_TRUE(SpinUntil([&] { return server.Has("connect 1"); }));
        first.Kill();
        // The second client starts only when the first is gone from the user count, so its
        // admission does not depend on how fast the loss is noticed.
        ASSERT_TRUE(SpinUntil([&] { return server.GetUserCount() == 0; }));
        // The system closes the sockets of a killed process, and the other end may see that as an
        // end of stream or as a reset, so either reason will do.
        EXPECT_TRUE(server.Has("disconnect 1 reason=3") || server.Has("disconnect 1 reason=2"));
        PeerProcess second;
        ASSERT_TRUE(StartClientPeer(second, server.Port()));
        EXPECT_TRUE(SpinUntil([&] { return server.Has("connect 2"); }));
    }
}

} // namespace
