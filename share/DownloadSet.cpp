#include "DownloadSet.h"

void CDownloadSet::Begin(const std::vector<std::string>& entries, const std::string& root) {
    m_plan = PlanDownloads(entries, root);
    m_folders.Open(root);
    m_nNext = 0;
    m_bInFile = false;
    m_nArrived = 0;
    m_nNotStarted = 0;
    m_failures.clear();
    m_bRunning = true;
}

bool CDownloadSet::StartNext(std::string& entry, std::string& folder) {
    while (m_bRunning && m_nNext < m_plan.size()) {
        const PlannedFile& file = m_plan[m_nNext++];
        if (!file.refusal.empty()) {
            m_failures.push_back({file.entry, "not fetched: " + file.refusal});
            continue;
        }
        std::string reason;
        if (!Prepare(m_nNext - 1, folder, reason)) {
            Failed("not fetched: " + reason);
            continue;
        }
        entry = file.entry;
        m_bInFile = true;
        return true;
    }
    m_bRunning = false;
    return false;
}

bool CDownloadSet::PeekNext(std::string& entry, std::string& folder) {
    if (!m_bRunning || m_nNext >= m_plan.size() || !m_plan[m_nNext].refusal.empty())
        return false;
    std::string reason;
    if (!Prepare(m_nNext, folder, reason))
        return false;
    entry = m_plan[m_nNext].entry;
    return true;
}

bool CDownloadSet::Prepare(size_t index, std::string& folder, std::string& reason) {
    return m_folders.Prepare(index, m_plan[index], folder, reason);
}

void CDownloadSet::Arrived() {
    m_bInFile = false;
    ++m_nArrived;
}

void CDownloadSet::Failed(const std::string& reason) {
    m_bInFile = false;
    m_failures.push_back({Current().Relative(), reason});
}

void CDownloadSet::End(const std::string& reason) {
    if (!m_bRunning)
        return;
    if (m_bInFile)
        Failed(reason);
    m_nNotStarted = m_plan.size() - m_nNext;
    m_bRunning = false;
}
