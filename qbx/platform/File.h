// A file on disk, or any byte stream that an archive reads and writes.
#pragma once

#include <cstdint>
#include <string>

class CFileException;

class CFile {
public:
    enum OpenFlags : unsigned {
        modeRead = 0x0000,
        modeWrite = 0x0001,
        modeReadWrite = 0x0002,
        shareExclusive = 0x0010, // exclusive advisory lock while open
        shareDenyWrite = 0x0020, // shared advisory lock while open
        shareDenyNone = 0x0040,
        modeNoTruncate = 0x2000,
        modeCreate = 0x1000, // create, or empty an existing file
        // Refuse a symbolic link at the path and a file that has other names,
        // so that writing cannot reach a file elsewhere.
        modeNoLinks = 0x4000,
        // Create the file, failing with EEXIST when the path names anything
        // already: the opener then knows the file is its own and new.
        modeCreateNew = 0x8000,
    };

    CFile() = default;
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;
    virtual ~CFile();

    // Opens `path`; on failure returns false and fills `error` when given.
    bool Open(const std::string& path, unsigned flags, CFileException* error = nullptr);
    // Opens `name` inside the folder open as `folderFd`, as Open does. No
    // path is looked up again, so a folder renamed or swapped for a link
    // meanwhile cannot move the file elsewhere; a name with a separator is
    // refused (badPath).
    bool OpenAt(int folderFd, const std::string& name, unsigned flags,
                CFileException* error = nullptr);
    bool IsOpen() const { return m_hFile >= 0; }

    // Reads up to `count` bytes; fewer only at the end of the data. Throws
    // CFileException on an error.
    virtual uint32_t Read(void* buffer, uint32_t count);
    // Writes all `count` bytes or throws CFileException (diskFull when the
    // disk or the file size limit is reached).
    virtual void Write(const void* buffer, uint32_t count);
    virtual void Close();
    // Cuts or extends the file to `length` bytes; the position stays. Throws
    // CFileException on an error.
    void SetLength(uint64_t length);
    uint64_t GetLength() const;
    const std::string& GetFilePath() const { return m_strFileName; }

    int m_hFile = -1;

protected:
    std::string m_strFileName;

private:
    bool OpenRelative(int folderFd, const std::string& path, unsigned flags, CFileException* error);
};
