/*
 * Take records each path's device and inode, and IsListedFile compares them with fstat of the open
 * descriptor, so the answer concerns the file actually opened, whatever the path names by then.
 */
#include "ListedFiles.h"

#include <sys/stat.h>

void CListedFiles::Take(std::vector<std::string> paths) {
    m_paths = std::move(paths);
    m_names.clear();
    m_names.reserve(m_paths.size());
    m_names.insert(m_paths.begin(), m_paths.end());
    for (const std::string& path : m_paths) {
        // Nothing is added for a known path, so one first listed without a regular file stays
        // refused until Clear.
        const auto [entry, added] = m_identities.try_emplace(path);
        struct stat info {};
        if (added && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            entry->second = {uint64_t(info.st_dev), uint64_t(info.st_ino), true};
    }
}

void CListedFiles::Clear() {
    m_paths.clear();
    m_names.clear();
    m_identities.clear();
}

bool CListedFiles::IsListedFile(const std::string& path, int fd) const {
    const auto it = m_identities.find(path);
    struct stat info {};
    return it != m_identities.end() && it->second.known && fstat(fd, &info) == 0 &&
           uint64_t(info.st_dev) == it->second.device && uint64_t(info.st_ino) == it->second.inode;
}
