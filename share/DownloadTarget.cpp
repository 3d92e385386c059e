#include "DownloadTarget.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "FileBlocks.h"
#include "QBXShareProtocol.h"
#include "platform/Exceptions.h"

namespace {

std::string Join(const std::string& folder, const std::string& name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + '/' + name;
}

} // namespace

CStatus CDownloadTarget::OpenTarget(int folderFd, const std::string& folderPath,
                                    const std::string& name) {
    Close();
    QBX_ASSERT(folderFd >= 0, "a target is opened in an open folder");
    // A folder under the final name could never be replaced by the rename:
    // refused before any byte is asked for, as when the name was opened.
    struct stat named {};
    if (fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(named.st_mode))
        return CStatus::Fail("cannot be created", EISDIR, Join(folderPath, name));
    const std::string part = name + kPartSuffix;
    // Read as well: a resume hashes what the file holds.
    const unsigned protect = modeReadWrite | modeNoLinks | shareExclusive;
    CFileException error;
    if (OpenAt(folderFd, part, protect | modeCreateNew, &error)) {
        m_bNew = true;
    } else {
        // A link, a folder or a file of several names is refused by the second open.
        if (error.m_lOsError != EEXIST ||
            !OpenAt(folderFd, part, protect | modeCreate | modeNoTruncate, &error))
            return CStatus::Fail("cannot be created", error.m_lOsError, Join(folderPath, part));
        m_bNew = false;
    }
    // Held for the rename and the removal, which then name nothing but this
    // folder whatever is renamed or linked meanwhile.
    m_nFolderFd = fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (m_nFolderFd < 0) {
        const int held = errno;
        Close();
        return CStatus::Fail("cannot be created", held, Join(folderPath, part));
    }
    m_strFolderPath = folderPath;
    m_strFinalName = name;
    m_strPartName = part;
    return {};
}

std::string CDownloadTarget::PartPath() const {
    return Join(m_strFolderPath, m_strPartName);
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
    QBX_ASSERT(offset == 0 || offset == m_nResume, "a download starts at 0 or where it resumes");
    if (offset == 0 && m_bNew && GetLength() == 0)
        return; // emptying a file makes ext4 write it out at its close
    SetLength(offset);
    if (lseek(m_hFile, off_t(offset), SEEK_SET) != off_t(offset))
        throw CFileException(CFileException::genericException, errno);
}

void CDownloadTarget::TakeOver(CDownloadTarget& other) {
    Close();
    m_hFile = std::exchange(other.m_hFile, -1);
    m_strFileName = std::move(other.m_strFileName);
    m_strFolderPath = std::move(other.m_strFolderPath);
    m_strPartName = std::move(other.m_strPartName);
    m_strFinalName = std::move(other.m_strFinalName);
    m_nFolderFd = std::exchange(other.m_nFolderFd, -1);
    m_bNew = other.m_bNew;
    m_nResume = other.m_nResume;
    m_prefix = other.m_prefix;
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

CStatus CDownloadTarget::Complete() {
    QBX_ASSERT(IsOpen(), "only an open target is put in place");
    const std::string path = Join(m_strFolderPath, m_strFinalName);
    // Renamed while still held, so no writer comes between.
    CStatus moved;
    if (!NameLeadsHere())
        moved = CStatus::Fail("cannot be put in place", ENOENT, PartPath());
    else if (renameat(m_nFolderFd, m_strPartName.c_str(), m_nFolderFd, m_strFinalName.c_str()) != 0)
        moved = CStatus::Fail("cannot be put in place", errno, path);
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
