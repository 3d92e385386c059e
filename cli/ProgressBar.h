// A one-line download progress display for a terminal.
#pragma once

#include <QElapsedTimer>
#include <cstdint>
#include <cstdio>

class CProgressBar {
public:
    explicit CProgressBar(FILE* out) : m_out(out) {}

    void Start(uint32_t announcedLength);
    void Advance(uint32_t amount);
    // Draws the last state and ends the line, if anything was drawn.
    void Finish();

private:
    void Draw();

    FILE* m_out;
    uint32_t m_nAnnounced = 0;
    uint64_t m_nReceived = 0;
    bool m_bStarted = false;
    bool m_bDrawn = false;
    QElapsedTimer m_clock;
    qint64 m_lastDrawMs = 0;
};
