#include "File.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Exceptions.h"

namespace {
int CauseOf(int err) {
    switch (err) {
    case ENOENT:
        return CFileException::fileNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
        return CFileException::accessDenied;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return CFileException::badPath;
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
        return CFileException::diskFull;
    default:
        return CFileException::genericException;
    }
}

bool Fail(CFileException* error, int cause, int err) {
    if (error) {
        error->m_cause = cause;
        error->m_lOsError = err;
    }
    return false;
}

int TruncateRetrying(int fd, uint64_t length) {
    int rc;
    do
        rc = ftruncate(fd, off_t(length));
    while (rc < 0 && errno == EINTR);
    return rc;
}

int FlockRetrying(int fd, int op) {
    int rc;
    do
        rc = flock(fd, op);
    while (rc < 0 && errno == EINTR);
    return rc;
}
} // namespace

CFile::~CFile() {
    CFile::Close();
}

bool CFile::Open(const std::string& path, unsigned flags, CFileException* error) {
    return OpenRelative(AT_FDCWD, path, flags, error);
}

bool CFile::OpenAt(int folderFd, const std::string& name, unsigned flags, CFileException* error) {
    if (name.find('/') != std::string::npos) {
        Close();
        return Fail(error, CFileException::badPath, EINVAL);
    }
    return OpenRelative(folderFd, name, flags, error);
}

bool CFile::OpenRelative(int folderFd, const std::string& path, unsigned flags,
                         CFileException* error) {
    Close();
    // The C library would stop at the zero byte and open another file.
    if (path.empty() || path.find('\0') != std::string::npos)
        return Fail(error, path.empty() ? CFileException::fileNotFound : CFileException::badPath,
                    path.empty() ? ENOENT : EINVAL);

    const unsigned access = flags & 0x3;
    int oflags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    oflags |= access == modeWrite ? O_WRONLY : access == modeReadWrite ? O_RDWR : O_RDONLY;
    // Never O_TRUNC: a file that someone else holds locked must not be
    // emptied before the lock has been had.
    if (flags & modeCreate)
        oflags |= O_CREAT;
    if (flags & modeCreateNew)
        oflags |= O_CREAT | O_EXCL;
    if (flags & modeNoLinks)
        oflags |= O_NOFOLLOW;

    // O_NONBLOCK only for the open itself, so a FIFO cannot hang it.
    int fd;
    do
        fd = ::openat(folderFd, path.c_str(), oflags, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return Fail(error, CauseOf(errno), errno);

    auto failClosing = [&](int cause, int err) {
        ::close(fd);
        return Fail(error, cause, err);
    };
    struct stat st {};
    if (fstat(fd, &st) < 0)
        return failClosing(CFileException::genericException, errno);
    if (S_ISDIR(st.st_mode))
        return failClosing(CFileException::accessDenied, EISDIR);
    // Only regular files are shared or written: a pipe or a device put in a
    // file's place could block a read forever or never end.
    if (!S_ISREG(st.st_mode))
        return failClosing(CFileException::accessDenied, EINVAL);
    // A hard link planted at the path would let us write into its other name.
    if ((flags & modeNoLinks) && st.st_nlink > 1)
        return failClosing(CFileException::accessDenied, EMLINK);
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0)
        return failClosing(CFileException::genericException, errno);

    int lockOp = 0;
    if (flags & shareExclusive)
        lockOp = LOCK_EX;
    else if (flags & shareDenyWrite)
        lockOp = LOCK_SH;
    if (lockOp && FlockRetrying(fd, lockOp | LOCK_NB) < 0) {
        const int err = errno;
        return failClosing(err == EWOULDBLOCK ? CFileException::sharingViolation : CauseOf(err),
                           err);
    }

    if ((flags & modeCreate) && !(flags & modeNoTruncate) && access != modeRead &&
        TruncateRetrying(fd, 0) < 0)
        return failClosing(CauseOf(errno), errno);

    m_hFile = fd;
    m_strFileName = path;
    return true;
}

uint32_t CFile::Read(void* buffer, uint32_t count) {
    if (m_hFile < 0)
        throw CFileException(CFileException::genericException, EBADF);
    auto* p = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(m_hFile, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw CFileException(CauseOf(errno), errno);
        }
        if (n == 0)
            break;
        done += uint32_t(n);
    }
    return done;
}

void CFile::Write(const void* buffer, uint32_t count) {
    if (m_hFile < 0)
        throw CFileException(CFileException::genericException, EBADF);
    const auto* p = static_cast<const uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(m_hFile, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw CFileException(CauseOf(errno), errno);
        }
        // A regular file that takes nothing has no room left.
        if (n == 0)
            throw CFileException(CFileException::diskFull, ENOSPC);
        done += uint32_t(n);
    }
}

// Errors of close itself are not reported: the data has gone through write
// already, and the descriptor is released either way on Linux.
void CFile::Close() {
    if (m_hFile >= 0) {
        ::close(m_hFile);
        m_hFile = -1;
    }
}

void CFile::SetLength(uint64_t length) {
    if (m_hFile < 0)
        throw CFileException(CFileException::genericException, EBADF);
    if (TruncateRetrying(m_hFile, length) < 0)
        throw CFileException(CauseOf(errno), errno);
}

uint64_t CFile::GetLength() const {
    struct stat st {};
    if (m_hFile < 0)
        throw CFileException(CFileException::genericException, EBADF);
    if (fstat(m_hFile, &st) < 0)
        throw CFileException(CFileException::genericException, errno);
    return uint64_t(st.st_size);
}
