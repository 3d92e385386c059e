#include "SharedTree.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void Note(FILE* notes, const std::string& path, const char* what) {
    std::fprintf(notes, "qbxshare: %s: %s\n", path.c_str(), what);
}

std::string Join(const std::string& folder, const char* name) {
    return folder.back() == '/' ? folder + name : folder + '/' + name;
}

// Takes `folderFd` over. Opening each subfolder relative to its parent with
// O_NOFOLLOW keeps the walk inside the tree whatever is renamed meanwhile.
void Walk(int folderFd, const std::string& folder, std::vector<std::string>& paths, FILE* notes) {
    DIR* dir = fdopendir(folderFd);
    if (!dir) {
        Note(notes, folder, std::strerror(errno));
        ::close(folderFd);
        return;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (!entry) {
            if (errno != 0)
                Note(notes, folder, std::strerror(errno));
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        const std::string path = Join(folder, name);
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (fstatat(dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                Note(notes, path, std::strerror(errno));
                continue;
            }
            type = S_ISREG(info.st_mode)   ? DT_REG
                   : S_ISDIR(info.st_mode) ? DT_DIR
                   : S_ISLNK(info.st_mode) ? DT_LNK
                                           : DT_UNKNOWN;
        }
        if (type == DT_REG) {
            paths.push_back(path);
        } else if (type == DT_DIR) {
            const int fd =
                openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                Note(notes, path, (std::string(std::strerror(errno)) + ", skipped").c_str());
            else
                Walk(fd, path, paths, notes);
        } else if (type == DT_LNK) {
            Note(notes, path, "a symbolic link, not followed");
        } else {
            Note(notes, path, "not a regular file, skipped");
        }
    }
    closedir(dir);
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
        const int fd = open(operand.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            Note(notes, operand, std::strerror(errno));
            return false;
        }
        const size_t first = paths.size();
        Walk(fd, path, paths, notes);
        std::sort(paths.begin() + std::ptrdiff_t(first), paths.end());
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
