// Which of a server's files one `get` fetches, and where each one goes.
#pragma once

#include <string>
#include <vector>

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

    std::string Relative() const; // folders and name joined with '/'
};

// Places each entry at its path relative to the longest folder that all of
// them share. Server paths may use `\` or `/`, and a drive prefix as on
// Windows; an entry whose place could leave the download folder, or that
// would take another one's place, is refused.
std::vector<PlannedFile> PlanDownloads(const std::vector<std::string>& entries);

// Creates `file`'s folders below `root` as needed, never through a link, and
// gives the folder its file is to be written into; false with the reason.
bool PrepareFolders(const std::string& root, const PlannedFile& file, std::string& folder,
                    std::string& reason);

// A server's text made safe for one line of a terminal.
std::string Printable(const std::string& text);
