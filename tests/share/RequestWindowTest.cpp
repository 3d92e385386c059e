// The request window from measured times, given as a clock would give them.
#include <gtest/gtest.h>

#include "RequestWindow.h"

namespace {

using namespace std::chrono_literals;
using Clock = CRequestWindow::Clock;

// A window that measured `roundTrip` on a file request, then took chunk
// answers at `perSample` for each sample, for `samples` samples.
int WindowAfter(int chosen, Clock::duration roundTrip, Clock::duration perSample, int samples) {
    CRequestWindow window;
    window.Set(chosen);
    Clock::time_point now = Clock::time_point{} + 1s;
    window.OnIdleRequestSent(now);
    now += roundTrip;
    window.OnIdleRequestAnswered(now);
    for (int sample = 0; sample < samples; ++sample) {
        for (uint32_t i = 1; i < CRequestWindow::kSampleAnswers; ++i)
            EXPECT_FALSE(window.CountAnswer()) << "the clock is read once a sample";
        now += perSample;
        if (window.CountAnswer())
            window.Sample(now);
    }
    return window.Current();
}

TEST(RequestWindow, FollowsTwoRoundTripsOfTheMeasuredRateWithinItsBounds) {
    constexpr int kDefault = CRequestWindow::kDefault;
    constexpr int kMax = CRequestWindow::kMax;
    struct Case {
        const char* label;
        int chosen;
        Clock::duration roundTrip;
        Clock::duration perSample; // time for kSampleAnswers answers
        int expected;
    };
    const Case cases[] = {
        // 1024 chunks a millisecond, 2.5 ms there and back: 5,120 in two.
        {"a relay's round trip", kDefault, 2500us, 1ms, 5120},
        {"loopback stays at the default", kDefault, 50us, 1ms, kDefault},
        {"a slow link stays at the default", kDefault, 2500us, 100ms, kDefault},
        {"a long round trip stops at the maximum", kDefault, 50ms, 1ms, kMax},
        {"a chosen window above the default is the least", 6000, 2500us, 1ms, 6000},
        {"the maximum chosen stays", kMax, 50ms, 1ms, kMax},
        {"below the default the window is the user's", 1024, 50ms, 1ms, 1024},
        {"one at a time stays one at a time", 1, 50ms, 1ms, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(WindowAfter(c.chosen, c.roundTrip, c.perSample, 3), c.expected);
    }
}

TEST(RequestWindow, ShrinksWhenTheRateFallsAndWaitsForARoundTrip) {
    CRequestWindow window;
    Clock::time_point now = Clock::time_point{} + 1s;
    const auto sample = [&](Clock::duration took) {
        now += took;
        for (uint32_t i = 0; i < CRequestWindow::kSampleAnswers; ++i)
            if (window.CountAnswer())
                window.Sample(now);
    };
    // No round trip measured yet: nothing to follow.
    sample(1ms);
    sample(1ms);
    EXPECT_EQ(window.Current(), CRequestWindow::kDefault);

    window.OnIdleRequestSent(now);
    now += 3ms;
    window.OnIdleRequestAnswered(now);
    sample(1ms);
    EXPECT_EQ(window.Current(), 6144);
    // A longer round trip later had the server busy: the shortest counts.
    window.OnIdleRequestSent(now);
    now += 30ms;
    window.OnIdleRequestAnswered(now);
    sample(1ms);
    EXPECT_EQ(window.Current(), 6144);
    sample(4ms);
    EXPECT_EQ(window.Current(), CRequestWindow::kDefault);

    // Choosing a window starts it afresh.
    window.Set(20000);
    EXPECT_EQ(window.Current(), CRequestWindow::kMax);
    window.Set(0);
    EXPECT_EQ(window.Current(), 1);
    EXPECT_FALSE(window.Follows());
}

} // namespace
