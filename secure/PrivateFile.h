// Small files only this user may read, under the data folder.
#pragma once

#include <string>

namespace secure {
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
// The whole file; false with `missing` set when there is none.
bool ReadSmallFile(const std::string& path, std::string& content, bool& missing,
                   std::string& error);
} // namespace secure
