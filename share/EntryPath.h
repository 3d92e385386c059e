// What a server's entry names on this side. Entries are paths on the
// server's machine, which may be Windows paths: `\` and `/` both separate
// folders, and only a letter and `:` at the very start is a drive
// (`C:\data`, `c:report.txt`); anywhere else, and after any other byte, `:`
// is part of a name, as it often is on Linux.
#pragma once

#include <string>
#include <string_view>

#include "Status.h"

inline bool IsEntrySeparator(char c) {
    return c == '/' || c == '\\';
}

inline bool StartsWithDrive(std::string_view entry) {
    if (entry.size() < 2 || entry[1] != ':')
        return false;
    const char c = entry[0];
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// What follows the entry's last separator, or else its drive prefix.
std::string FinalComponent(const std::string& entry);

// The name a download of `entry` is saved under: its final component, when
// that names a file inside the download folder.
CResult<std::string> TargetName(const std::string& entry);
