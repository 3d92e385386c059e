#include "DownloadTarget.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "FileBlocks.h"
#include "QBXShareProtocol.h"
#include "platform/Exceptions.h"

bool CDownloadTarget::OpenTarget(const std::string& path) {
    Close();
    // A folder under the final name could never be replaced by the rename:
    // refused before any byte is asked for, as when the name was opened.
    struct stat final;
    if (lstat(path.c_str(), &final) == 0 && S_ISDIR(final.st_mode))
        return false;
    const std::string part = path + kPartSuffix;
    // Read as well: a resume hashes what the file holds.
    const unsigned protect = modeReadWrite | modeNoLinks | shareExclusive;
    CFileException error;
    if (Open(part, protect | modeCreateNew, &error)) {
        m_bNew = true;
    } else {
        // A link, a folder or a file of several names is refused by the second open.
        if (error.m_lOsError != EEXIST || !Open(part, protect | modeCreate | modeNoTruncate))
            return false;
        m_bNew = false;
    }
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    m_nFolderFd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    m_strFinalPath = path;
    m_strFinalName = slash == std::string::npos ? path : path.substr(slash + 1);
    m_strPartName = m_strFinalName + kPartSuffix;
    // The folder is the one the .part was just made in unless it was swapped
    // meanwhile; that is checked whenever a name is used (NameLeadsHere).
    if (m_nFolderFd < 0) {
        CFile::Close();
        return false;
    }
    return true;
}

uint64_t CDownloadTarget::PrepareResume() {
    m_prefix.Reset();
    m_nResume = 0;
    if (m_bNew || !IsOpen())
        return 0;
    const uint64_t whole = GetLength() / kChunkSize * kChunkSize;
    if (whole > 0 && HashFilePrefix(m_hFile, whole, m_prefix))
        m_nResume = whole;
    else
        m_prefix.Reset();
    return m_nResume;
}

void CDownloadTarget::StartAt(uint64_t offset) {
    if (offset == 0 && m_bNew && GetLength() == 0)
        return; // emptying a file makes ext4 write it out at its close
    SetLength(offset);
    if (lseek(m_hFile, off_t(offset), SEEK_SET) != off_t(offset))
        throw CFileException(CFileException::genericException, errno);
}

void CDownloadTarget::TakeOver(CDownloadTarget& other) {
    Close();
    m_hFile = other.m_hFile;
    m_strFileName = std::move(other.m_strFileName);
    m_strFinalPath = std::move(other.m_strFinalPath);
    m_strPartName = std::move(other.m_strPartName);
    m_strFinalName = std::move(other.m_strFinalName);
    m_nFolderFd = std::exchange(other.m_nFolderFd, -1);
    m_bNew = other.m_bNew;
    m_nResume = other.m_nResume;
    m_prefix = other.m_prefix;
    other.m_hFile = -1;
    other.Close();
}

bool CDownloadTarget::NameLeadsHere() const {
    struct stat held {};
    struct stat named {};
    return m_nFolderFd >= 0 && fstat(m_hFile, &held) == 0 &&
           fstatat(m_nFolderFd, m_strPartName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

void CDownloadTarget::Abandon() {
    if (!IsOpen())
        return;
    struct stat held {};
    if (fstat(m_hFile, &held) == 0 && held.st_size == 0 && NameLeadsHere())
        unlinkat(m_nFolderFd, m_strPartName.c_str(), 0);
    Close();
}

void CDownloadTarget::Remove() {
    if (!IsOpen())
        return;
    if (NameLeadsHere())
        unlinkat(m_nFolderFd, m_strPartName.c_str(), 0);
    Close();
}

bool CDownloadTarget::Complete() {
    // Renamed while still held, so no writer comes between.
    const bool moved =
        IsOpen() && NameLeadsHere() &&
        renameat(m_nFolderFd, m_strPartName.c_str(), m_nFolderFd, m_strFinalName.c_str()) == 0;
    Close();
    return moved;
}

void CDownloadTarget::Close() {
    CFile::Close();
    if (m_nFolderFd >= 0)
        close(m_nFolderFd);
    m_nFolderFd = -1;
    m_bNew = false;
    m_nResume = 0;
}
