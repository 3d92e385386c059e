#include "SocketFile.h"

#include "Exceptions.h"
#include "Socket.h"

CSocketFile::CSocketFile(CSocket* socket, bool) : m_pSocket(socket) {}

// The socket belongs to its owner; the file only borrows it.
CSocketFile::~CSocketFile() {
    m_hFile = -1;
}

uint32_t CSocketFile::Read(void* buffer, uint32_t count) {
    const int n = m_pSocket->Receive(buffer, int(count));
    if (n == SOCKET_ERROR)
        throw CFileException(CFileException::genericException, m_pSocket->GetLastError());
    return uint32_t(n);
}

void CSocketFile::Write(const void* buffer, uint32_t count) {
    if (m_pSocket->Send(buffer, int(count)) == SOCKET_ERROR)
        throw CFileException(CFileException::genericException, m_pSocket->GetLastError());
}

// Closing the stream leaves the socket to its owner.
void CSocketFile::Close() {}
