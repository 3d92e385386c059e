#include "ProgressBar.h"

#include <string>

namespace {

constexpr qint64 kRedrawIntervalMs = 100;
constexpr int kBarWidth = 30;

std::string HumanBytes(double bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

} // namespace

void CProgressBar::Start(uint32_t announcedLength) {
    m_nAnnounced = announcedLength;
    m_nReceived = 0;
    m_bStarted = true;
    m_clock.start();
    m_lastDrawMs = 0;
    Draw();
}

void CProgressBar::Advance(uint32_t amount) {
    if (!m_bStarted)
        return;
    m_nReceived += amount;
    if (m_clock.elapsed() - m_lastDrawMs >= kRedrawIntervalMs)
        Draw();
}

void CProgressBar::Finish() {
    if (!m_bStarted)
        return;
    Draw();
    if (m_bDrawn)
        std::fputc('\n', m_out);
    std::fflush(m_out);
    m_bStarted = false;
    m_bDrawn = false;
}

void CProgressBar::Draw() {
    m_lastDrawMs = m_clock.elapsed();
    const double seconds = double(m_lastDrawMs) / 1000.0;
    const std::string rate =
        seconds > 0 ? HumanBytes(double(m_nReceived) / seconds) + "/s" : std::string("-");
    // The announced length wraps at 4 GiB: past it only the count makes sense.
    if (m_nReceived <= m_nAnnounced && m_nAnnounced > 0) {
        const double fraction = double(m_nReceived) / double(m_nAnnounced);
        const int filled = int(fraction * kBarWidth);
        std::fprintf(m_out, "\r[%s%s] %3d%%  %s / %s  %s\x1b[K",
                     std::string(size_t(filled), '#').c_str(),
                     std::string(size_t(kBarWidth - filled), ' ').c_str(), int(fraction * 100),
                     HumanBytes(double(m_nReceived)).c_str(),
                     HumanBytes(double(m_nAnnounced)).c_str(), rate.c_str());
    } else {
        std::fprintf(m_out, "\r%s  %s\x1b[K", HumanBytes(double(m_nReceived)).c_str(),
                     rate.c_str());
    }
    std::fflush(m_out);
    m_bDrawn = true;
}
