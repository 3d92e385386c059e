// Which of a server's files a download of several fetches, and where each one goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Status.h"

// What the user asked for: NAMEs, or every file (under a folder).
struct FetchRequest {
    std::vector<std::string> names;
    bool all = false;
    std::string under; // with `all`: only files below this folder
};

// The entries `request` picks from the server's `entries`, each once, in the
// server's order for --all and in the user's order for NAMEs. A NAME is an
// entry or the final part of exactly one entry. False when a NAME picks no
// entry or several, or --under picks none; `problems` then holds the lines
// that say so.
bool SelectEntries(const std::vector<std::string>& entries, const FetchRequest& request,
                   std::vector<std::string>& selected, std::vector<std::string>& problems);

// One file of a download of several: its server entry and its place below
// the download folder, or why it has none.
struct PlannedFile {
    std::string entry;
    std::vector<std::string> folders; // below the download folder, outermost first
    std::string name;                 // the file's name in the innermost folder
    std::string refusal;              // why the file is not fetched; empty if it is
    // The only file of its download, placed as one file always was: a link
    // at its name is replaced by the whole copy rather than refused.
    bool alone = false;

    std::string Relative() const; // folders and name joined with '/'
};

// Deeper than any tree a person keeps; past it an entry is refused before a
// folder is made, as is one whose path would pass PATH_MAX or one with a
// part longer than NAME_MAX.
inline constexpr size_t kMaxFolderDepth = 256;

// Places each entry at its path relative to the longest folder that all of
// them share, below the download folder `root`. Server paths may use `\` or
// `/`, and a drive prefix as on Windows; an entry whose place could leave
// the download folder, that would take another one's place, or whose place
// no file system holds, is refused.
std::vector<PlannedFile> PlanDownloads(const std::vector<std::string>& entries,
                                       const std::string& root = ".");

// A single download: the entry saved under its final component in the
// download folder itself, or refused when that names no file. Its rules are
// the window's from the start, so a set of one is placed as one file always
// was, whatever a plan of several would say about the folders above it.
PlannedFile PlanSingleDownload(const std::string& entry);

// An open folder descriptor, closed with the object.
class CFolderFd {
public:
    CFolderFd() = default;
    explicit CFolderFd(int fd) : m_fd(fd) {}
    CFolderFd(CFolderFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    CFolderFd& operator=(CFolderFd&& other) noexcept;
    ~CFolderFd() { Reset(); }

    int Get() const { return m_fd; }
    bool IsOpen() const { return m_fd >= 0; }
    void Reset(int fd = -1);

private:
    int m_fd = -1;
};

// Opens the download folder, made one level deep when it is missing. It is
// the user's choice, so a link there is followed.
CStatus OpenDownloadFolder(const std::string& root, CFolderFd& folder);

// Opens (making them as needed) `file`'s folders one after another below
// the open download folder `root`, each relative to the one before and
// never through a link, and gives the innermost, where the file is to be
// created by its name.
CStatus PrepareFolders(const CFolderFd& root, const PlannedFile& file, CFolderFd& folder);

// A folder where a file is to be made: open, and named for what is said
// about it. The descriptor stays its keeper's.
struct SPreparedFolder {
    int fd = -1;
    std::string path;
};

// The download folder of a set of planned files, opened once, and the
// folder of the file prepared last, kept open until its file is made in it
// (which may be after the file before it has ended: a request sent ahead).
class CDownloadFolders {
public:
    // Opens the download folder `root`; when it cannot be, its problem is
    // every file's reason.
    void Open(const std::string& root);
    // Closes what is held.
    void Close();
    // The folder below the download folder where `file`, number `index` of
    // its set, is to be made (made as needed); the same index again gives
    // the same folder. It stays open until another index is prepared or
    // the keeper is closed.
    CResult<SPreparedFolder> Prepare(size_t index, const PlannedFile& file);

private:
    CFolderFd m_root;
    std::string m_strRoot;
    std::optional<SFailure> m_rootProblem;
    size_t m_nPrepared = SIZE_MAX;
    CFolderFd m_preparedFolder;
};

// A server's text made safe for one line of a terminal.
std::string Printable(const std::string& text);
