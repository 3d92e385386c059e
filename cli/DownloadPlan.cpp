#include "DownloadPlan.h"

#include "DisplayText.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "QBXDownloadClient.h"

namespace {

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// "/a/b" holds "/a/b/c" and "/a/b\c", not "/a/bc" nor itself.
bool IsBelow(const std::string& entry, std::string folder) {
    while (folder.size() > 1 && IsSeparator(folder.back()))
        folder.pop_back();
    if (entry.size() <= folder.size() || entry.compare(0, folder.size(), folder) != 0)
        return false;
    return IsSeparator(folder.back()) || IsSeparator(entry[folder.size()]);
}

struct SplitPath {
    std::vector<std::string> parts; // a leading "" marks a path from a root
    bool drive = false;             // parts[0] is a drive such as "C:"
};

SplitPath Split(const std::string& entry) {
    SplitPath split;
    size_t start = 0;
    // Only a letter's colon opens a drive; elsewhere ':' is part of a name.
    if (entry.size() >= 2 && entry[1] == ':') {
        split.parts.push_back(entry.substr(0, 2));
        split.drive = true;
        start = 2;
    }
    for (;;) {
        size_t end = start;
        while (end < entry.size() && !IsSeparator(entry[end]))
            ++end;
        split.parts.push_back(entry.substr(start, end - start));
        if (end == entry.size())
            break;
        start = end + 1;
    }
    return split;
}

// Why `parts` from index `first` on cannot name a place below a folder.
std::string Refusal(const SplitPath& split, size_t first, const std::string& entry) {
    if (entry.find('\0') != std::string::npos)
        return "it holds a zero byte";
    if (first == 0 && split.drive)
        return "it starts with a drive";
    for (size_t i = first; i < split.parts.size(); ++i) {
        const std::string& part = split.parts[i];
        if (part == "..")
            return "it holds '..'";
        if (part == ".")
            return "it holds '.'";
        if (part.empty())
            return i + 1 == split.parts.size() ? "it names a folder"
                                               : "it is absolute after the shared folder";
    }
    return {};
}

} // namespace

namespace {

// The entries by every text a NAME may give for them: the entry itself or
// its final part, each also as `list` shows it, escapes and all. Each key
// holds its entries in the list's order.
class CEntryIndex {
public:
    explicit CEntryIndex(const std::vector<std::string>& entries) : m_entries(entries) {
        for (size_t i = 0; i < entries.size(); ++i) {
            Add(m_byName, entries[i], i);
            Add(m_byFinal, CQBXDownloadClient::FinalComponent(entries[i]), i);
        }
    }

    // The entries a NAME names, each text once: whole entries first, else
    // final parts.
    std::vector<std::string> Find(const std::string& wanted) const {
        std::vector<std::string> matches = Lookup(m_byName, wanted);
        return matches.empty() ? Lookup(m_byFinal, wanted) : matches;
    }

private:
    using Map = std::unordered_map<std::string, std::vector<size_t>>;

    static void Add(Map& map, const std::string& key, size_t index) {
        map[key].push_back(index);
        std::string shown = EscapeControlBytes(key);
        if (shown != key)
            map[std::move(shown)].push_back(index);
    }

    std::vector<std::string> Lookup(const Map& map, const std::string& wanted) const {
        std::vector<std::string> matches;
        const auto at = map.find(wanted);
        if (at == map.end())
            return matches;
        // An entry listed twice is still one file.
        for (size_t index : at->second)
            if (std::find(matches.begin(), matches.end(), m_entries[index]) == matches.end())
                matches.push_back(m_entries[index]);
        return matches;
    }

    const std::vector<std::string>& m_entries;
    Map m_byName;
    Map m_byFinal;
};

} // namespace

bool SelectEntries(const std::vector<std::string>& entries, const FetchRequest& request,
                   std::vector<std::string>& selected, std::vector<std::string>& problems) {
    // A list may be long and may name a file twice; each is fetched once.
    std::unordered_set<std::string> seen;
    const auto add = [&](const std::string& entry) {
        if (seen.insert(entry).second)
            selected.push_back(entry);
    };
    if (request.all) {
        for (const std::string& entry : entries)
            if (request.under.empty() || IsBelow(entry, request.under))
                add(entry);
        if (selected.empty() && !request.under.empty()) {
            problems.push_back("qbxshare: the server shares no file under '" +
                               Printable(request.under) + "'.");
            return false;
        }
        return true;
    }
    const CEntryIndex index(entries);
    for (const std::string& wanted : request.names) {
        const std::vector<std::string> matches = index.Find(wanted);
        if (matches.empty()) {
            problems.push_back("qbxshare: the server shares no file '" + Printable(wanted) + "'.");
        } else if (matches.size() > 1) {
            problems.push_back("qbxshare: '" + Printable(wanted) + "' names several shared files:");
            for (const std::string& entry : matches)
                problems.push_back("  " + Printable(entry));
        } else {
            add(matches.front());
        }
    }
    return problems.empty();
}

std::string PlannedFile::Relative() const {
    std::string path;
    for (const std::string& folder : folders)
        path += folder + '/';
    return path + name;
}

std::vector<PlannedFile> PlanDownloads(const std::vector<std::string>& entries) {
    std::vector<SplitPath> splits;
    for (const std::string& entry : entries)
        splits.push_back(Split(entry));

    // The shared folder: the longest run of leading folders common to all.
    size_t shared = 0;
    if (!splits.empty()) {
        shared = splits.front().parts.size() - 1;
        for (const SplitPath& split : splits) {
            size_t same = 0;
            const size_t folders = split.parts.size() - 1;
            while (same < std::min(shared, folders) &&
                   split.parts[same] == splits.front().parts[same])
                ++same;
            shared = same;
        }
    }

    std::vector<PlannedFile> plan;
    std::map<std::string, std::string> taken; // place -> entry that took it
    for (size_t i = 0; i < entries.size(); ++i) {
        PlannedFile file;
        file.entry = entries[i];
        const SplitPath& split = splits[i];
        file.refusal = Refusal(split, shared, file.entry);
        if (file.refusal.empty() && !CQBXDownloadClient::GetTargetName(file.entry, file.name))
            file.refusal = "it names no file";
        if (file.refusal.empty()) {
            file.folders.assign(split.parts.begin() + std::ptrdiff_t(shared),
                                split.parts.end() - 1);
            const auto [at, fresh] = taken.emplace(file.Relative(), file.entry);
            if (!fresh)
                file.refusal = "it would take the place of '" + Printable(at->second) + "'";
        }
        plan.push_back(std::move(file));
    }
    return plan;
}

bool PrepareFolders(const std::string& root, const PlannedFile& file, std::string& folder,
                    std::string& reason) {
    // The download folder itself is the user's choice, a link or not; it is
    // made one level deep as for a single file.
    if (access(root.c_str(), F_OK) != 0)
        mkdir(root.c_str(), 0777);
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        reason = root + ": " + std::strerror(errno);
        return false;
    }
    folder = root;
    std::string made;
    for (const std::string& part : file.folders) {
        made += part + '/';
        folder += (folder.back() == '/' ? "" : "/") + part;
        if (mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
            reason = "cannot create the folder " + Printable(made) + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        // Below the download folder no link is followed, so nothing lands outside it.
        const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::close(fd);
        if (next < 0) {
            reason = Printable(made) + " is " +
                     (error == ELOOP || error == ENOTDIR ? std::string("not a folder")
                                                         : std::string(std::strerror(error)));
            return false;
        }
        fd = next;
    }
    struct stat info {};
    const bool link =
        fstatat(fd, file.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
    ::close(fd);
    if (link) {
        reason = Printable(file.Relative()) + " is a symbolic link, not followed";
        return false;
    }
    return true;
}

std::string Printable(const std::string& text) {
    return EscapeControlBytes(text);
}
