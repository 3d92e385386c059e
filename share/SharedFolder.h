// The files a shared folder stands for: every regular file below it, for
// `qbxshare serve DIR` and the server window alike.
#pragma once

#include <functional>
#include <string>
#include <vector>

// What an entry left out is: one that could not be read (a folder's
// listing, an entry's kind), a subfolder that could not be opened, a link,
// or something that is neither a file nor a folder.
enum class ELeftOut { unreadable, subfolder, link, special };
// Told of each entry below the folder that is left out, and why.
using SkippedEntry =
    std::function<void(const std::string& path, ELeftOut kind, const std::string& reason)>;

// Appends the regular files below `folder` to `paths`, sorted by path byte by
// byte. Links are not followed and nothing but regular files is listed. The
// paths start with `folder` as given, so give it absolute and canonical.
// False, with nothing appended, when `folder` cannot be opened as a folder.
bool CollectFolderFiles(const std::string& folder, std::vector<std::string>& paths,
                        const SkippedEntry& skipped);
