// The shared files as a browser sees them: each under a name relative to the
// folder above the longest folder that all of them share (sharing
// /home/ann/photos gives photos/2024/a.jpg), sorted byte by byte, so that a
// folder's files are one run of the list. Names are looked up here, never
// joined onto the file system.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct SWebFile {
    std::string name; // relative, '/' between folders
    std::string path; // the listed full path
    uint64_t size = 0;
    int64_t mtime = 0;
};

class CWebTree {
public:
    // Takes the shared paths; a path that is no regular file now is left out.
    void Build(const std::vector<std::string>& paths);

    const std::vector<SWebFile>& Files() const { return m_files; }
    const SWebFile* FindFile(std::string_view name) const;
    // The files below the folder `name`, "" for all of them; empty when no
    // listed file is below it.
    std::span<const SWebFile> FilesUnder(std::string_view folder) const;
    // The name of the top folder, empty when the files share only the root.
    const std::string& TopName() const { return m_topName; }

private:
    std::vector<SWebFile> m_files;
    std::string m_topName;
};

// The last part of a relative name.
std::string_view LastPart(std::string_view name);
