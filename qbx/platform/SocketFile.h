// The byte stream of a connected socket, for archives.
#pragma once

#include "File.h"

class CSocket;

class CSocketFile : public CFile {
public:
    // Archive-compatible: each read is one receive and may return fewer
    // bytes than asked.
    explicit CSocketFile(CSocket* socket, bool archiveCompatible = true);
    ~CSocketFile() override;

    // Waits for at least one byte; 0 when the peer has closed. A socket error
    // raises CFileException(genericException) with the error code.
    uint32_t Read(void* buffer, uint32_t count) override;
    void Write(const void* buffer, uint32_t count) override;
    void Close() override;

private:
    CSocket* m_pSocket;
};
