// Server entries may be Windows paths. Only a letter and `:` at the very
// start is a drive (`C:\data`, `c:report.txt`); anywhere else, and after any
// other byte, `:` is part of a name, as it often is on Linux.
#pragma once

#include <string_view>

inline bool StartsWithDrive(std::string_view entry) {
    if (entry.size() < 2 || entry[1] != ':')
        return false;
    const char c = entry[0];
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
