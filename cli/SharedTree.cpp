#include "SharedTree.h"

#include "SharedFolder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

void Note(FILE* notes, const std::string& path, const char* what) {
    std::fprintf(notes, "qbxshare: %s: %s\n", path.c_str(), what);
}

uint64_t TextWireSize(uint64_t length) {
    const uint64_t prefix = length < 0xFF ? 1 : length < 0xFFFE ? 3 : 7;
    return 1 + prefix + length; // kind, length, bytes
}

} // namespace

bool CollectSharedPaths(const std::vector<std::string>& operands, std::vector<std::string>& paths,
                        FILE* notes) {
    for (const std::string& operand : operands) {
        struct stat info {};
        if (stat(operand.c_str(), &info) != 0) {
            Note(notes, operand, "no such file");
            return false;
        }
        if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
            Note(notes, operand, "not a regular file");
            return false;
        }
        // Shared paths are canonical: the file that is checked is the one
        // served, whatever the links on the way, and the list means the same
        // whatever the server's working folder.
        char* resolved = realpath(operand.c_str(), nullptr);
        if (!resolved) {
            Note(notes, operand, std::strerror(errno));
            return false;
        }
        std::string path = resolved;
        std::free(resolved);
        if (S_ISREG(info.st_mode)) {
            paths.push_back(std::move(path));
            continue;
        }
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        const auto note = [notes](const std::string& entry, ELeftOut kind,
                                  const std::string& reason) {
            const bool skipped = kind == ELeftOut::subfolder || kind == ELeftOut::special;
            Note(notes, entry, (skipped ? reason + ", skipped" : reason).c_str());
        };
        if (!CollectFolderFiles(path, paths, note)) {
            Note(notes, operand, std::strerror(errno));
            return false;
        }
    }
    return true;
}

uint64_t FileListCost(const std::vector<std::string>& paths) {
    // The class record that opens a stream's first message, the id, the count.
    uint64_t cost = 17 + 4 + 4;
    for (const std::string& path : paths)
        cost += TextWireSize(path.size()) + kValueAllowance;
    return cost;
}
