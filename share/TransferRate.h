// The rate of a download and the time it still needs, from samples taken
// now and then rather than at every chunk, and the line that shows them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

class CTransferRate {
public:
    using Clock = std::chrono::steady_clock;

    void Reset() { m_samples.clear(); }
    // `bytes` is the total so far.
    void Sample(Clock::time_point now, uint64_t bytes);
    // Over the last few seconds; 0 until the samples span some time.
    double BytesPerSecond() const;

    // "2.4 MiB/s"
    static std::string RateText(double bytesPerSecond);
    // "0:42", "1:02:03"
    static std::string TimeText(uint64_t seconds);
    // "File 3 of 10: 2.4 MiB/s, 0:42 left": the file part only with a
    // `count` above 1, the time only with a known `remaining` and a rate.
    static std::string Line(size_t number, size_t count, double bytesPerSecond, bool remainingKnown,
                            uint64_t remaining);

private:
    std::deque<std::pair<Clock::time_point, uint64_t>> m_samples;
};
