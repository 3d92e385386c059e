/*
 * Lists the regular files of a folder tree by walking directory descriptors depth first, with the
 * whole recursion appending to one vector that is sorted at the end. What cannot be listed goes to
 * `skipped` and the walk goes on, so only a top folder that does not open makes the call fail.
 * `skipped` is called unchecked and must hold a function.
 */
#include "SharedFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// "/" and "a" give "/a", "/srv" and "a" give "/srv/a". The folder must not be empty; opening an
// empty path fails, so the walk does not start with one.
std::string Join(const std::string& folder, const char* name) {
    return folder.back() == '/' ? folder + name : folder + '/' + name;
}

// Takes `folderFd` over. Opening each subfolder relative to its parent with
// O_NOFOLLOW keeps the walk inside the tree whatever is renamed meanwhile.
void Walk(int folderFd, const std::string& folder, std::vector<std::string>& paths,
          const SkippedEntry& skipped) {
    DIR* dir = fdopendir(folderFd);
    if (!dir) {
        skipped(folder, ELeftOut::unreadable, std::strerror(errno));
        ::close(folderFd);
        return;
    }
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart;
        // calls in the loop body may have left it set.
        errno = 0;
        const dirent* entry = readdir(dir);
        if (!entry) {
            if (errno != 0)
                skipped(folder, ELeftOut::unreadable, std::strerror(errno));
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        const std::string path = Join(folder, name);
        unsigned char type = entry->d_type;
        // Some file systems do not give the kind in the listing, so it is asked for here.
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (fstatat(dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                skipped(path, ELeftOut::unreadable, std::strerror(errno));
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
                skipped(path, ELeftOut::subfolder, std::strerror(errno));
            else
                Walk(fd, path, paths, skipped);
        } else if (type == DT_LNK) {
            skipped(path, ELeftOut::link, "a symbolic link, not followed");
        } else {
            skipped(path, ELeftOut::special, "not a regular file");
        }
    }
    // Closes `folderFd` too; until then each level of nesting holds one descriptor open.
    closedir(dir);
}

} // namespace

bool CollectFolderFiles(const std::string& folder, std::vector<std::string>& paths,
                        const SkippedEntry& skipped) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Paths the caller already had stay in front, unsorted.
    const size_t first = paths.size();
    Walk(fd, folder, paths, skipped);
    std::sort(paths.begin() + std::ptrdiff_t(first), paths.end());
    return true;
}
