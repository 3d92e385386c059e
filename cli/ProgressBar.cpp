/*
 * Keeps one terminal line up to date by overwriting it in place as bytes arrive. Start arms the
 * line for a file, Resume and Advance move its counters, and Finish draws the last state and ends
 * it; outside Start and Finish, those counter calls do nothing. For a batch, StartBatch and then
 * StartFile come before Start, because Start draws at once with the file name and number they set.
 */
#include "ProgressBar.h"

#include <string>

namespace {

constexpr qint64 kRedrawIntervalMs = 100;
constexpr uint64_t kLookEveryBytes = 64 * 1024;
constexpr int kBarWidth = 30;
constexpr size_t kMaxNameWidth = 40;

// Divides by 1024 until the value is below 1024 or TiB is reached: 1536 becomes "1.5 KiB", while
// 500 stays "500 B" without a decimal.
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

// The end of a long name says most about which file it is.
std::string Shortened(const std::string& name) {
    if (name.size() <= kMaxNameWidth)
        return name;
    // Three bytes are kept for the dots, so a 50-byte name starts at byte 13 and shows its last
    // 37. Skipping continuation bytes can only make the result shorter than the limit.
    size_t start = name.size() - (kMaxNameWidth - 3);
    while (start < name.size() && (static_cast<unsigned char>(name[start]) & 0xC0) == 0x80)
        ++start; // not inside a UTF-8 sequence
    return "..." + name.substr(start);
}

} // namespace

std::string ResumingText(uint64_t offset) {
    char text[48];
    std::snprintf(text, sizeof text, "resuming at %.1f MiB", double(offset) / (1024.0 * 1024.0));
    return text;
}

void CProgressBar::StartBatch(int count) {
    m_nFiles = count;
    m_nFile = 0;
    m_nBatchReceived = 0;
    m_rate.Reset();
}

void CProgressBar::StartFile(int number, const std::string& name) {
    m_nFile = number;
    m_strFile = name;
}

void CProgressBar::Start(uint32_t announcedLength) {
    m_nAnnounced = announcedLength;
    m_nReceived = 0;
    m_nOffset = 0;
    m_nLookedAt = 0;
    m_bStarted = true;
    m_clock.start();
    m_lastDrawMs = 0;
    // A batch's rate goes on from one file to the next.
    if (m_nFiles == 0)
        m_rate.Reset();
    Draw();
}

void CProgressBar::Resume(uint64_t offset) {
    if (!m_bStarted)
        return;
    // Kept apart from m_nReceived, so bytes already on disk count towards the bar but not towards
    // the rate.
    m_nOffset = offset;
    Draw();
}

void CProgressBar::Advance(uint32_t amount) {
    if (!m_bStarted)
        return;
    m_nReceived += amount;
    m_nBatchReceived += amount;
    // The clock is looked at once in a while, not for every chunk.
    if (m_nReceived - m_nLookedAt < kLookEveryBytes)
        return;
    // Moved on even when the line is not redrawn, so the next look at the clock is another 64 KiB
    // away.
    m_nLookedAt = m_nReceived;
    if (m_clock.elapsed() - m_lastDrawMs >= kRedrawIntervalMs)
        Draw();
}

void CProgressBar::Finish() {
    if (!m_bStarted && !m_bDrawn)
        return;
    if (m_bStarted)
        Draw();
    if (m_bDrawn)
        std::fputc('\n', m_out);
    std::fflush(m_out);
    m_bStarted = false;
    m_bDrawn = false;
}

void CProgressBar::Draw() {
    m_lastDrawMs = m_clock.elapsed();
    m_rate.Sample(CTransferRate::Clock::now(), m_nFiles == 0 ? m_nReceived : m_nBatchReceived);
    const double rate = m_rate.BytesPerSecond();
    std::string line;
    const uint64_t have = m_nOffset + m_nReceived;
    // The announced length wraps at 4 GiB: past it only the count makes sense.
    const bool lengthKnown = have <= m_nAnnounced && m_nAnnounced > 0;
    // Since have is at most m_nAnnounced here, the fraction stays within 0 to 1 and the padding
    // cannot go negative. With 1.5 of 6 MiB it is 0.25: 7 of 30 cells filled, 23 blank, " 25%".
    if (lengthKnown) {
        const double fraction = double(have) / double(m_nAnnounced);
        const int filled = int(fraction * kBarWidth);
        char percent[8];
        std::snprintf(percent, sizeof percent, "%3d%%", int(fraction * 100));
        line = "[" + std::string(size_t(filled), '#') +
               std::string(size_t(kBarWidth - filled), ' ') + "] " + percent + "  " +
               HumanBytes(double(have)) + " / " + HumanBytes(double(m_nAnnounced));
    } else {
        line = HumanBytes(double(have));
    }
    if (m_nOffset > 0)
        line += "  " + ResumingText(m_nOffset);
    if (m_nFiles > 0)
        line += "  " + Shortened(m_strFile) + "  " + std::to_string(m_nFile) + "/" +
                std::to_string(m_nFiles) + " files  " + HumanBytes(double(m_nBatchReceived));
    // "2.4 MiB/s, 0:42 left" once the samples span enough time for a rate.
    const std::string rateLine =
        CTransferRate::Line(1, 1, rate, lengthKnown, lengthKnown ? m_nAnnounced - have : 0);
    if (!rateLine.empty())
        line += "  " + rateLine;
    // The carriage return goes back to the line's start and the escape sequence clears what is
    // right of the new text; without it a shorter line would leave the old one's tail. The flush
    // is needed as no newline is written.
    std::fprintf(m_out, "\r%s\x1b[K", line.c_str());
    std::fflush(m_out);
    m_bDrawn = true;
}
