#include "DownloadTarget.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Exceptions.h"

bool CDownloadTarget::OpenTarget(const std::string& path) {
    const unsigned protect = modeWrite | modeNoLinks | shareExclusive;
    CFileException error;
    if (Open(path, protect | modeCreateNew, &error)) {
        m_bNew = true;
        return true;
    }
    // A link, a folder or a file of several names is refused by the second open.
    if (error.m_lOsError != EEXIST)
        return false;
    return Open(path, protect | modeCreate | modeNoTruncate);
}

void CDownloadTarget::TakeOver(CDownloadTarget& other) {
    Close();
    m_hFile = other.m_hFile;
    m_strFileName = std::move(other.m_strFileName);
    m_bNew = other.m_bNew;
    other.m_hFile = -1;
    other.m_bNew = false;
}

void CDownloadTarget::Abandon() {
    if (!IsOpen())
        return;
    struct stat held {};
    struct stat named {};
    // Only while the name still leads to our own empty file.
    if (m_bNew && fstat(m_hFile, &held) == 0 && held.st_size == 0 &&
        lstat(m_strFileName.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino)
        unlink(m_strFileName.c_str());
    Close();
}

void CDownloadTarget::Close() {
    CFile::Close();
    m_bNew = false;
}
