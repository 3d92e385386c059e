/*
 * Turns byte totals sampled over time into a speed, and a speed into the text of a progress line.
 * Sample keeps a sliding window of totals, and BytesPerSecond divides the growth between its two
 * ends by the time between them. Line joins the file count with what RateText and TimeText give.
 * The text functions are static and see no samples, so the caller hands the rate to Line.
 */
#include "TransferRate.h"

#include <cmath>
#include <cstdio>

namespace {
// Long enough to smooth the bursts of a busy network, short enough to follow
// a change of speed.
constexpr auto kSpan = std::chrono::seconds(4);
constexpr auto kShortest = std::chrono::milliseconds(200);
} // namespace

void CTransferRate::Sample(Clock::time_point now, uint64_t bytes) {
    m_samples.emplace_back(now, bytes);
    // The second sample is tested, not the first, so that the window still spans the full time:
    // with samples at 0, 1, 2, 3, 4 and 5 s, the one at 0 goes at 5 s, because the one at 1 s is
    // then 4 s old.
    while (m_samples.size() > 2 && now - m_samples[1].first >= kSpan)
        m_samples.pop_front();
}

double CTransferRate::BytesPerSecond() const {
    if (m_samples.size() < 2)
        return 0;
    const auto& [from, fromBytes] = m_samples.front();
    const auto& [to, toBytes] = m_samples.back();
    // A total that fell would wrap around in the unsigned subtraction below.
    if (to - from < kShortest || toBytes < fromBytes)
        return 0;
    return double(toBytes - fromBytes) / std::chrono::duration<double>(to - from).count();
}

std::string CTransferRate::RateText(double bytesPerSecond) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    size_t unit = 0;
    double value = bytesPerSecond;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%.0f B/s", value);
    else
        std::snprintf(text, sizeof text, value < 10 ? "%.1f %s/s" : "%.0f %s/s", value,
                      units[unit]);
    return text;
}

std::string CTransferRate::TimeText(uint64_t seconds) {
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%llu:%02u:%02u",
                      static_cast<unsigned long long>(seconds / 3600), unsigned(seconds / 60 % 60),
                      unsigned(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%u:%02u", unsigned(seconds / 60), unsigned(seconds % 60));
    return text;
}

std::string CTransferRate::Line(size_t number, size_t count, double bytesPerSecond,
                                bool remainingKnown, uint64_t remaining) {
    std::string line;
    if (count > 1)
        line = "File " + std::to_string(number) + " of " + std::to_string(count);
    // Also keeps a zero rate out of the division below.
    if (bytesPerSecond <= 0)
        return line;
    if (!line.empty())
        line += ": ";
    line += RateText(bytesPerSecond);
    if (remainingKnown)
        line += ", " + TimeText(uint64_t(std::ceil(double(remaining) / bytesPerSecond))) + " left";
    return line;
}
