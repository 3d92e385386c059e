/*
 * Keeps the shared files as a sorted list and answers look-ups in it by binary search. Build goes
 * over the paths twice: first to find their common folder, then to stat each one and cut its name.
 * FindFile and FilesUnder rely on the order Build leaves, and what they return points into
 * m_files, so it holds only until the next Build.
 */
#include "WebTree.h"

#include <algorithm>
#include <sys/stat.h>

namespace {

std::string_view FolderOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

// The longest folder that `a` and `b` both are or lie below.
std::string_view CommonFolder(std::string_view a, std::string_view b) {
    size_t same = 0;
    while (same < a.size() && same < b.size() && a[same] == b[same])
        ++same;
    if (same == a.size() && same == b.size())
        return a;
    // The match must end at a slash in the longer path: /a/b and /a/b/c give /a/b.
    if ((same == a.size() && b[same] == '/') || (same == b.size() && a[same] == '/'))
        return a.substr(0, same);
    // The match may end inside a name: /home/photos and /home/phone agree up to /home/pho, which
    // is cut back to /home.
    return FolderOf(a.substr(0, same));
}

} // namespace

std::string_view LastPart(std::string_view name) {
    const size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

void CWebTree::Build(const std::vector<std::string>& paths) {
    m_files.clear();
    m_topName.clear();
    std::string_view common;
    bool first = true;
    for (const std::string& path : paths) {
        if (path.empty() || path[0] != '/')
            continue;
        common = first ? FolderOf(path) : CommonFolder(common, FolderOf(path));
        first = false;
    }
    const std::string_view above = FolderOf(common);
    m_topName = std::string(LastPart(common));
    for (const std::string& path : paths) {
        struct stat info {};
        if (path.empty() || path[0] != '/' || stat(path.c_str(), &info) != 0 ||
            !S_ISREG(info.st_mode))
            continue;
        // The + 1 drops the slash too: with /home/ann above, /home/ann/photos/a.jpg becomes
        // photos/a.jpg.
        m_files.push_back({path.substr(above.size() + 1), path, uint64_t(info.st_size),
                           int64_t(info.st_mtim.tv_sec)});
    }
    std::sort(m_files.begin(), m_files.end(),
              [](const SWebFile& a, const SWebFile& b) { return a.name < b.name; });
    m_files.erase(
        std::unique(m_files.begin(), m_files.end(),
                    [](const SWebFile& a, const SWebFile& b) { return a.name == b.name; }),
        m_files.end());
}

const SWebFile* CWebTree::FindFile(std::string_view name) const {
    const auto it =
        std::lower_bound(m_files.begin(), m_files.end(), name,
                         [](const SWebFile& file, std::string_view n) { return file.name < n; });
    return it != m_files.end() && it->name == name ? &*it : nullptr;
}

std::span<const SWebFile> CWebTree::FilesUnder(std::string_view folder) const {
    if (folder.empty())
        return m_files;
    // The slash keeps the folder photos from taking in photos-old/b.jpg.
    const std::string prefix = std::string(folder) + '/';
    const auto byName = [](const SWebFile& file, std::string_view n) { return file.name < n; };
    const auto begin = std::lower_bound(m_files.begin(), m_files.end(), prefix, byName);
    auto end = begin;
    while (end != m_files.end() && end->name.compare(0, prefix.size(), prefix) == 0)
        ++end;
    return {begin, end};
}
