// A one-line download progress display for a terminal: the bar, the bytes,
// the rate of the last few seconds and, while the length is known, the time
// left, in the words of the client window's rate line.
#pragma once

#include <QElapsedTimer>
#include <cstdint>
#include <cstdio>
#include <string>

#include "TransferRate.h"

// "resuming at N MiB", for a download that starts `offset` bytes in.
std::string ResumingText(uint64_t offset);

class CProgressBar {
public:
    explicit CProgressBar(FILE* out) : m_out(out) {}

    // A download of `count` files: the line shows the current file and the
    // whole, and stays open from one file to the next.
    void StartBatch(int count);
    // The next file of the batch, counted from 1.
    void StartFile(int number, const std::string& name);
    void Start(uint32_t announcedLength);
    // The download started part-way, at `offset` bytes: the line counts from
    // there and says so.
    void Resume(uint64_t offset);
    void Advance(uint32_t amount);
    // Draws the last state and ends the line, if anything was drawn.
    void Finish();

private:
    void Draw();

    FILE* m_out;
    uint32_t m_nAnnounced = 0;
    uint64_t m_nReceived = 0;
    uint64_t m_nOffset = 0;
    uint64_t m_nLookedAt = 0;
    bool m_bStarted = false;
    bool m_bDrawn = false;
    QElapsedTimer m_clock;
    qint64 m_lastDrawMs = 0;
    CTransferRate m_rate; // of this file, or of the whole batch

    int m_nFiles = 0; // 0: a single download
    int m_nFile = 0;
    std::string m_strFile;
    uint64_t m_nBatchReceived = 0;
};
