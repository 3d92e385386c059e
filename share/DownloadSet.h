// A download of several files on one connection, apart from any window: the
// plan, the folders each file goes to (made as it comes), and how each ended.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "DownloadPlan.h"

class CDownloadSet {
public:
    struct SFailure {
        std::string name; // the file's place below the download folder, or its entry
        std::string reason;
    };

    // Plans `entries` below `root`, which is opened (made one level deep)
    // once for the whole set.
    void Begin(const std::vector<std::string>& entries, const std::string& root);
    bool IsRunning() const { return m_bRunning; }

    size_t Count() const { return m_plan.size(); }
    // The current file's number, from 1.
    size_t Number() const { return m_nNext; }
    const PlannedFile& Current() const { return m_plan[m_nNext - 1]; }

    // Moves on to the next file that can be fetched, with the folder made for
    // it; each one on the way that cannot is a failure. False at the end.
    bool StartNext(std::string& entry, std::string& folder);
    // The file that StartNext gives next, its folder made, if it can be
    // fetched; its failure is left for StartNext.
    bool PeekNext(std::string& entry, std::string& folder);

    void Arrived();
    // The current file did not arrive.
    void Failed(const std::string& reason);
    // The connection ended: the current file and those not started did not arrive.
    void End(const std::string& reason);
    // Stops without counting the rest (the user left).
    void Stop() { m_bRunning = false; }

    size_t ArrivedCount() const { return m_nArrived; }
    const std::vector<SFailure>& Failures() const { return m_failures; }
    // The files that never started because the set ended first.
    size_t NotStarted() const { return m_nNotStarted; }

private:
    bool Prepare(size_t index, std::string& folder, std::string& reason);

    bool m_bRunning = false;
    std::vector<PlannedFile> m_plan;
    CDownloadFolders m_folders;
    size_t m_nNext = 0;
    bool m_bInFile = false; // the current file has started and not ended
    size_t m_nArrived = 0;
    size_t m_nNotStarted = 0;
    std::vector<SFailure> m_failures;
};
