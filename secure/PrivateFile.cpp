/*
 * Reads, writes and locks small files so that other processes see whole contents. Both writers
 * share one path: make the folders, fill a temporary file beside the target, flush it, then give
 * it the final name. They differ in the last step, where a rename replaces what is there and a
 * link refuses to. Failures come back as false with a text built from the path and errno, so errno
 * has to be read before another call can change it.
 */
#include "PrivateFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Assert.h"

namespace {
std::string Describe(const std::string& path, int error) {
    return path + ": " + std::strerror(error);
}

// A temporary name beside `path`, so that the rename stays on one file system.
std::string TemporaryBeside(const std::string& path) {
    // A clash of names is still possible, but O_EXCL in WriteTemporary then makes the open fail
    // instead of writing into another's file.
    std::random_device random;
    return path + ".tmp" + std::to_string(random()) + std::to_string(getpid());
}

// On success the file is complete and flushed under its temporary name, and the caller must rename
// or unlink it.
bool WriteTemporary(const std::string& temporary, const std::string& content, std::string& error) {
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = Describe(temporary, errno);
        return false;
    }
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from `done`; an interrupted call
    // is simply repeated.
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = Describe(temporary, errno);
            close(fd);
            unlink(temporary.c_str());
            return false;
        }
        done += size_t(n);
    }
    // The new name must never point at a file whose bytes are still in flight.
    if (fsync(fd) != 0 || close(fd) != 0) {
        error = Describe(temporary, errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// A path without a slash lies in the current folder.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}
} // namespace

std::string secure::DataFolder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    // A relative value is passed over, since it would make the folder depend on where the program
    // was started.
    if (data && data[0] == '/')
        return std::string(data) + "/qbxshare";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return std::string(home) + "/.local/share/qbxshare";
    return {};
}

bool secure::MakeFolders(const std::string& folder, std::string& error) {
    if (folder.empty()) {
        error = "no data folder (neither XDG_DATA_HOME nor HOME is set)";
        return false;
    }
    // Makes each prefix that ends at a slash or at the end: /home/a/b gives /home, /home/a and
    // /home/a/b. Starting at 1 skips the root. A folder that already exists is accepted and keeps
    // its mode.
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/')
            continue;
        const std::string part = folder.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            error = Describe(part, errno);
            return false;
        }
    }
    return true;
}

bool secure::WritePrivateFile(const std::string& path, const std::string& content,
                              std::string& error) {
    if (!MakeFolders(FolderOf(path), error))
        return false;
    const std::string temporary = TemporaryBeside(path);
    if (!WriteTemporary(temporary, content, error))
        return false;
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        error = Describe(path, errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool secure::CreatePrivateFile(const std::string& path, const std::string& content, bool& exists,
                               std::string& error) {
    exists = false;
    if (!MakeFolders(FolderOf(path), error))
        return false;
    const std::string temporary = TemporaryBeside(path);
    if (!WriteTemporary(temporary, content, error))
        return false;
    // A link, unlike a rename, fails when another process made the file first.
    const bool linked = link(temporary.c_str(), path.c_str()) == 0;
    // Saved at once, because the unlink below may change errno.
    const int linkError = errno;
    // After a successful link the file has two names, and this removes only the temporary one.
    // After a failure it removes the file itself.
    unlink(temporary.c_str());
    if (!linked) {
        exists = linkError == EEXIST;
        error = Describe(path, linkError);
    }
    return linked;
}

bool secure::ReadSmallFile(const std::string& path, std::string& content, bool& missing,
                           std::string& error, size_t maxBytes) {
    missing = false;
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        missing = errno == ENOENT;
        error = Describe(path, errno);
        return false;
    }
    content.clear();
    char block[4096];
    for (;;) {
        const ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        // The sign is tested first, so a negative n is never converted to a huge size. The bound
        // is checked before appending: a file of exactly maxBytes passes, one byte more fails.
        // With SIZE_MAX as the bound, the size test does not trigger.
        if (n < 0 || content.size() + size_t(n) > maxBytes) {
            error = n < 0 ? Describe(path, errno) : path + ": too large";
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        content.append(block, size_t(n));
    }
    close(fd);
    return true;
}

secure::CFileLock::~CFileLock() {
    if (m_fd >= 0)
        close(m_fd); // and with it the lock
}

bool secure::CFileLock::Take(const std::string& path, std::string& error) {
    QBX_ASSERT(m_fd < 0, "a lock is taken once");
    if (!MakeFolders(FolderOf(path), error))
        return false;
    // No O_EXCL, since the lock file stays behind from earlier runs. O_CLOEXEC matters here: a
    // flock lasts while any copy of the descriptor is open, so a program started meanwhile could
    // otherwise keep it.
    m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0) {
        error = Describe(path, errno);
        return false;
    }
    // Blocks until the holder lets go; a signal only restarts the wait.
    while (flock(m_fd, LOCK_EX) != 0) {
        if (errno == EINTR)
            continue;
        error = Describe(path, errno);
        close(m_fd);
        // Back to -1, so the destructor does not close the same number again.
        m_fd = -1;
        return false;
    }
    return true;
}
