// Small files only this user may read, under the data folder.
#pragma once

#include <cstddef>
#include <string>

namespace secure {
// What ReadSmallFile takes unless told otherwise.
inline constexpr size_t kMaxSmallFile = 1 << 20;

// $XDG_DATA_HOME (or ~/.local/share when unset or not absolute), then
// qbxshare/; empty when neither it nor HOME is known.
std::string DataFolder();
// Makes `folder` and the folders above it that are missing, mode 700.
bool MakeFolders(const std::string& folder, std::string& error);
// Replaces the file at `path` with `content` as one step, mode 600: a reader
// sees the old content or the new one, never a part.
bool WritePrivateFile(const std::string& path, const std::string& content, std::string& error);
// Writes `content` at `path` only when nothing is there yet; false with
// `exists` set when another writer was first.
bool CreatePrivateFile(const std::string& path, const std::string& content, bool& exists,
                       std::string& error);
// The whole file; false with `missing` set when there is none, and false
// for a file of more than `maxBytes`.
bool ReadSmallFile(const std::string& path, std::string& content, bool& missing, std::string& error,
                   size_t maxBytes = kMaxSmallFile);

// An exclusive advisory lock (flock) on a file of its own, made mode 600
// when missing and never replaced, so that it holds across the renames of
// WritePrivateFile. Take waits while another process holds it; the lock
// goes with the object.
class CFileLock {
public:
    CFileLock() = default;
    ~CFileLock();
    CFileLock(const CFileLock&) = delete;
    CFileLock& operator=(const CFileLock&) = delete;
    bool Take(const std::string& path, std::string& error);

private:
    int m_fd = -1;
};
} // namespace secure
