// The shared list as a server serves it: the paths, looked up by name in
// constant time, and the identity (device and inode) of each file when it was
// first listed, so that a file swapped or linked in its place later is
// refused. Every port of a server keeps one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class CListedFiles {
public:
    // Takes `paths` as the list. A path listed before keeps the identity it
    // had then, so taking the list again cannot bless a replaced file.
    void Take(std::vector<std::string> paths);
    // Forgets the list and every identity: the next Take starts afresh.
    void Clear();

    const std::vector<std::string>& Paths() const { return m_paths; }
    bool IsShared(const std::string& path) const { return m_names.count(path) > 0; }
    // The file open as `fd` is the one that was listed as `path`.
    bool IsListedFile(const std::string& path, int fd) const;

private:
    struct SIdentity {
        uint64_t device = 0;
        uint64_t inode = 0;
        bool known = false; // false: no regular file was there when it was listed
    };
    std::vector<std::string> m_paths;
    std::unordered_set<std::string> m_names;
    std::unordered_map<std::string, SIdentity> m_identities;
};
