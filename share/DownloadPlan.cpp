/*
 * Decides which of a server's entries are fetched and where each one lands, then makes the folders
 * for them. SelectEntries picks the entries, PlanDownloads or PlanSingleDownload gives each a
 * place or a refusal text, and CDownloadFolders opens the download folder once and prepares one
 * planned file at a time through PrepareFolders. Entries are text from the server, so a plan is
 * checked as text before any folder is made, and the folders are then walked by descriptor, not by
 * path. A file with a refusal must not be prepared.
 */
#include "DownloadPlan.h"

#include "DisplayText.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "EntryPath.h"

namespace {

bool IsSeparator(char c) {
    return IsEntrySeparator(c);
}

// "/a/b" holds "/a/b/c" and "/a/b\c", not "/a/bc" nor itself.
bool IsBelow(const std::string& entry, std::string folder) {
    // One character is kept so that "/" stays the root, while "/a/b/" becomes "/a/b". `folder`
    // must not be empty, because back() is called on it below; SelectEntries sees to that.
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

// Cuts at every separator and keeps empty parts, so Refusal can tell odd paths apart: "/a/b" gives
// "", "a", "b", and "a/" gives "a", "". A drive is a part of its own, so "C:\a" gives "C:", "",
// "a". There is at least one part even for an empty entry, and the last one is the file's name.
SplitPath Split(const std::string& entry) {
    SplitPath split;
    size_t start = 0;
    if (StartsWithDrive(entry)) {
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

// Why `parts` from index `first` on cannot name a place below the folder
// `root`. Everything is checked before any folder is made.
std::string Refusal(const SplitPath& split, size_t first, const std::string& entry,
                    const std::string& root) {
    if (entry.find('\0') != std::string::npos)
        return "it holds a zero byte";
    // A drive among the shared folders is dropped with them; it matters only when nothing is
    // shared.
    if (first == 0 && split.drive)
        return "it starts with a drive";
    // Adds up the root and a slash plus the part for each step: root "/dl" with "a" and "b.txt"
    // gives 3 + 2 + 6 = 11.
    size_t length = root.size();
    for (size_t i = first; i < split.parts.size(); ++i) {
        const std::string& part = split.parts[i];
        if (part == "..")
            return "it holds '..'";
        if (part == ".")
            return "it holds '.'";
        if (part.empty())
            return i + 1 == split.parts.size() ? "it names a folder"
                                               : "it is absolute after the shared folder";
        if (part.size() > NAME_MAX)
            return "a part of it is longer than " + std::to_string(NAME_MAX) + " bytes";
        length += 1 + part.size();
    }
    // Counts only the folders to be made, without the file's name. This cannot wrap below 0,
    // because PlanDownloads never counts an entry's last part as shared.
    const size_t depth = split.parts.size() - first - 1;
    if (depth > kMaxFolderDepth)
        return "it is " + std::to_string(depth) + " folders deep, more than " +
               std::to_string(kMaxFolderDepth);
    // PATH_MAX includes the closing zero byte, so a path of exactly that length is already too
    // long.
    if (length >= PATH_MAX)
        return "its path would be " + std::to_string(length) + " bytes long, more than " +
               std::to_string(PATH_MAX - 1);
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
            Add(m_byFinal, FinalComponent(entries[i]), i);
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
        // A name that needs no escape is not added twice. If one entry's raw text equals another's
        // escaped text, both sit under the same key and the name is reported as ambiguous.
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

    // Only a reference, with the maps holding indexes into it, so the list must outlive the index
    // and stay unchanged.
    const std::vector<std::string>& m_entries;
    Map m_byName;
    Map m_byFinal;
};

} // namespace

// Both output vectors should come in empty: the result for names is whether `problems` is empty,
// old lines included. All names are looked up even after one fails, so the user sees every problem
// at once, and `selected` may hold entries although false is returned. Asking for all of an empty
// list succeeds with nothing selected.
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

std::vector<PlannedFile> PlanDownloads(const std::vector<std::string>& entries,
                                       const std::string& root) {
    std::vector<SplitPath> splits;
    for (const std::string& entry : entries)
        splits.push_back(Split(entry));

    // The shared folder: the longest run of leading folders common to all.
    size_t shared = 0;
    if (!splits.empty()) {
        // Starts with all folders of the first entry and can only shrink. "/srv/x/a.txt" and
        // "/srv/y/b.txt" share "" and "srv", so `shared` drops from 3 to 2 and the files go to x/
        // and y/. A single entry shares all its folders with itself and lands right in the root.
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
        // Only the parts after the shared ones are checked, since the others never reach the disk.
        // Refused entries stay in the plan, which keeps one element per entry in the same order.
        file.refusal = Refusal(split, shared, file.entry, root);
        if (file.refusal.empty()) {
            CResult<std::string> name = TargetName(file.entry);
            if (name)
                file.name = std::move(name.Value());
            else
                file.refusal = name.Failure().Text();
        }
        if (file.refusal.empty()) {
            file.folders.assign(split.parts.begin() + std::ptrdiff_t(shared),
                                split.parts.end() - 1);
            // The first entry keeps a place. "x/a.txt" and "x\a.txt" split into the same parts, so
            // the later one is refused instead of overwriting the earlier. Entries already refused
            // take no place.
            const auto [at, fresh] = taken.emplace(file.Relative(), file.entry);
            if (!fresh)
                file.refusal = "it would take the place of '" + Printable(at->second) + "'";
        }
        plan.push_back(std::move(file));
    }
    return plan;
}

CFolderFd& CFolderFd::operator=(CFolderFd&& other) noexcept {
    if (this != &other)
        Reset(std::exchange(other.m_fd, -1));
    return *this;
}

// Takes ownership of `fd` and closes the one held before.
void CFolderFd::Reset(int fd) {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

CStatus OpenDownloadFolder(const std::string& root, CFolderFd& folder) {
    // The C library would stop at the zero byte and open another folder.
    if (root.find('\0') != std::string::npos)
        return CStatus::Fail(Printable(root), EINVAL, root);
    // Makes only the last folder of the path, so its parent must exist. An existing name is fine
    // here; O_DIRECTORY below fails if it is not a folder. The root itself may be a link to a
    // folder, unlike the folders below it.
    if (mkdir(root.c_str(), 0777) != 0 && errno != EEXIST)
        return CStatus::Fail(root, errno, root);
    folder.Reset(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.IsOpen())
        return CStatus::Fail(root, errno, root);
    return {};
}

CStatus PrepareFolders(const CFolderFd& root, const PlannedFile& file, CFolderFd& folder) {
    // Each folder is looked up once, in the one before it, and stays open
    // until the next is: a folder swapped for a link meanwhile is refused,
    // and one renamed away takes what is made in it along.
    CFolderFd current(fcntl(root.Get(), F_DUPFD_CLOEXEC, 0));
    if (!current.IsOpen())
        return CStatus::Fail("cannot hold the download folder", errno);
    std::string made;
    for (const std::string& part : file.folders) {
        made += part + '/';
        if (mkdirat(current.Get(), part.c_str(), 0777) != 0 && errno != EEXIST)
            return CStatus::Fail("cannot create the folder " + Printable(made), errno, made);
        const int next =
            openat(current.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // Saved at once, because building the message may change errno. A link in the way
            // gives ELOOP or ENOTDIR, depending on the system.
            const int error = errno;
            return CStatus::Fail(Printable(made) + " is " +
                                     (error == ELOOP || error == ENOTDIR
                                          ? std::string("not a folder")
                                          : std::string(std::strerror(error))),
                                 0, made);
        }
        current.Reset(next);
    }
    // The file's own open refuses a link too; this only says so plainly.
    struct stat info {};
    // A failing fstatat, such as for a file that does not exist yet, is no error here.
    if (!file.alone && fstatat(current.Get(), file.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode))
        return CStatus::Fail(Printable(file.Relative()) + " is a symbolic link, not followed", 0,
                             file.Relative());
    // Set only on success; after a failure `folder` is as it was, though folders already made stay
    // on disk.
    folder = std::move(current);
    return {};
}

std::string Printable(const std::string& text) {
    return EscapeControlBytes(text);
}

// No folder of the entry is used, so the path checks of Refusal do not apply and TargetName alone
// decides. `alone` also skips the link message in PrepareFolders.
PlannedFile PlanSingleDownload(const std::string& entry) {
    PlannedFile file;
    file.entry = entry;
    file.alone = true;
    CResult<std::string> name = TargetName(entry);
    if (name)
        file.name = std::move(name.Value());
    else
        file.refusal = name.Failure().Text();
    return file;
}

// A failure is not returned but kept, and Prepare gives it back for each file. Closing first
// matters: a leftover index would otherwise hand out a folder below the old root.
void CDownloadFolders::Open(const std::string& root) {
    Close();
    m_strRoot = root;
    CStatus opened = OpenDownloadFolder(root, m_root);
    if (!opened)
        m_rootProblem = opened.Failure();
}

void CDownloadFolders::Close() {
    m_root.Reset();
    m_strRoot.clear();
    m_rootProblem.reset();
    // SIZE_MAX stands for no prepared file, as no index of a plan reaches it.
    m_nPrepared = SIZE_MAX;
    m_preparedFolder.Reset();
}

// Remembers the last file prepared, so asking again for the same index touches no disk; an index
// must therefore mean the same file until the next Open or Close. The descriptor in the result
// stays owned here and is closed when another file is prepared or the folders are closed or opened
// anew.
CResult<SPreparedFolder> CDownloadFolders::Prepare(size_t index, const PlannedFile& file) {
    QBX_ASSERT(file.refusal.empty(), "only a file with a place is prepared");
    const auto path = [&] {
        std::string folder = m_strRoot;
        // Adds a slash only where one is needed: "/dl/" and "/dl" both give "/dl/a".
        for (const std::string& part : file.folders)
            folder += (folder.empty() || folder.back() == '/' ? "" : "/") + part;
        return folder;
    };
    if (m_nPrepared == index)
        return SPreparedFolder{m_preparedFolder.Get(), path()};
    if (m_rootProblem)
        return *m_rootProblem;
    QBX_ASSERT(m_root.IsOpen(), "files are prepared below an opened download folder");
    CFolderFd opened;
    CStatus prepared = PrepareFolders(m_root, file, opened);
    if (!prepared)
        return prepared.Failure();
    // Reached only on success, so a failed file leaves the folder prepared before it open and
    // still valid under its index.
    m_preparedFolder = std::move(opened);
    m_nPrepared = index;
    return SPreparedFolder{m_preparedFolder.Get(), path()};
}
