// How many chunk requests a download keeps in flight. A window below the
// default is the user's and stays as it is (1 is one at a time); from the
// default up it follows the measured round trip: enough requests for the
// measured rate over about two round trips, up to the maximum.
#pragma once

#include <chrono>
#include <cstdint>

class CRequestWindow {
public:
    using Clock = std::chrono::steady_clock;

    // The default keeps a fast LAN busy across its round trip. The maximum
    // keeps what is in flight inside the socket buffers of both ends: its
    // requests (10 bytes each, 80 KiB) inside a server's first receive
    // buffer (128 KiB), its answers (1039 bytes, 8.5 MB) inside the largest
    // receive and send buffers Linux gives by default (6 + 4 MiB); so a
    // server never waits to send while the client waits to send to it.
    static constexpr int kDefault = 4096;
    static constexpr int kMax = 8192;
    // The rate is sampled once for this many answers: the clock is never
    // read for each one.
    static constexpr uint32_t kSampleAnswers = 1024;

    void Set(int window);
    int Chosen() const { return m_nSet; }
    int Current() const { return m_nCurrent; }
    // Below the default the window is fixed, and no clock is read.
    bool Follows() const { return m_nSet >= kDefault; }

    // A file request that left with nothing else in flight, and its answer:
    // the time between them is a round trip.
    void OnIdleRequestSent(Clock::time_point now) { m_requestSent = now; }
    void OnIdleRequestAnswered(Clock::time_point now);
    // Counts a chunk answer; true when the rate is to be sampled now.
    bool CountAnswer() { return Follows() && ++m_nAnswers % kSampleAnswers == 0; }
    void Sample(Clock::time_point now);

private:
    int m_nSet = kDefault;
    int m_nCurrent = kDefault;
    uint64_t m_nAnswers = 0;
    Clock::time_point m_requestSent{};
    // The shortest round trip seen: the longer ones had the server busy.
    Clock::duration m_roundTrip = Clock::duration::max();
    Clock::time_point m_since{};
    uint64_t m_nAnswersSince = 0;
};
