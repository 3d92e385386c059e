// The base of engine tests: engines and peers live on loopback in the test's
// process, waits spin the event loop, and (as in every fixture) the test ends
// with a check that every descriptor it opened is closed again.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdint>
#include <memory>
#include <string>

#include "EventLoopWait.h"
#include "LeakCheckedTest.h"
#include "RawPeer.h"
#include "RecordingEngines.h"
#include "platform/Socket.h"
#include "platform/Ticks.h"

namespace qbxtest {

class EngineFixture : public LeakCheckedTest {
protected:
    void TearDown() override {
        SetTickCountSource(nullptr);
    }

    // GetTickCount answers `tick` until the test ends.
    static void FixTicks(uint32_t tick) {
        s_tick = tick;
        SetTickCountSource([] { return s_tick; });
    }

    // Connects a raw peer and waits until the server admitted it as `userId`.
    static std::unique_ptr<RawPeer> ConnectUser(RecordingServer& server, int32_t userId,
                                                int receiveBuffer = 0) {
        auto peer = RawPeer::Connect(server.Port(), receiveBuffer);
        EXPECT_TRUE(peer) << "connect refused";
        EXPECT_TRUE(SpinUntil([&] { return server.Has("connect " + std::to_string(userId)); }))
            << "user " << userId << " was not admitted";
        return peer;
    }

    // Opens `client` to `listener` and takes the connection on the raw side.
    static std::unique_ptr<RawPeer> Open(RecordingClient& client, RawListener& listener) {
        EXPECT_TRUE(client.OpenConnection("127.0.0.1", listener.Port()));
        auto peer = listener.Accept();
        EXPECT_TRUE(peer) << "no connection reached the listener";
        return peer;
    }

    static bool SpinUntilReceived(RawPeer& peer, size_t count) {
        return SpinUntil([&] {
                   peer.Pump();
                   return peer.Received().size() >= count || peer.Ended();
               }) &&
               peer.Received().size() >= count;
    }

    static bool SpinUntilEnded(RawPeer& peer) {
        return SpinUntil([&] {
            peer.Pump();
            return peer.Ended();
        });
    }

    static bool SpinUntilEventCount(const EventLog& log, size_t count) {
        return SpinUntil([&] { return log.size() >= count; });
    }

private:
    inline static uint32_t s_tick = 0;
};

} // namespace qbxtest
