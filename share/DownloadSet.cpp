#include "DownloadSet.h"

#include <sys/stat.h>

namespace {

// FIXME: the download client opens its target by a path. Until it takes a
// folder descriptor, it is given the descriptor's own name under /proc,
// which the kernel takes straight to that very folder whatever has been
// renamed or linked since. Empty when /proc does not lead there.
std::string DescriptorPath(const CFolderFd& folder) {
    const std::string path = "/proc/self/fd/" + std::to_string(folder.Get());
    struct stat byPath {};
    struct stat byFd {};
    if (stat(path.c_str(), &byPath) != 0 || fstat(folder.Get(), &byFd) != 0 ||
        byPath.st_dev != byFd.st_dev || byPath.st_ino != byFd.st_ino)
        return {};
    return path;
}

} // namespace

void CDownloadSet::Begin(const std::vector<std::string>& entries, const std::string& root) {
    m_plan = PlanDownloads(entries, root);
    m_root.Reset();
    m_strRootProblem.clear();
    OpenDownloadFolder(root, m_root, m_strRootProblem);
    m_nNext = 0;
    m_nPrepared = SIZE_MAX;
    m_preparedFolder.Reset();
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
    if (m_nPrepared == index) {
        folder = m_strPreparedFolder;
        return true;
    }
    if (!m_root.IsOpen()) {
        reason = m_strRootProblem;
        return false;
    }
    CFolderFd opened;
    if (!PrepareFolders(m_root, m_plan[index], opened, reason))
        return false;
    folder = DescriptorPath(opened);
    if (folder.empty()) {
        reason = "/proc/self/fd does not lead to its folder";
        return false;
    }
    // Kept open until the file is made in it, which may be after the file
    // before it has ended (a request sent ahead).
    m_preparedFolder = std::move(opened);
    m_nPrepared = index;
    m_strPreparedFolder = folder;
    return true;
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
