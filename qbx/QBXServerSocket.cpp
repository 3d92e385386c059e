#include "QBXServer.h"

#include "QBXLimits.h"
#include "platform/Archive.h"
#include "platform/Exceptions.h"
#include "platform/SocketFile.h"

CQBXServerSocket::~CQBXServerSocket() { CloseArchives(); }

bool CQBXServerSocket::OpenArchives() {
    try {
        m_pFile = new CSocketFile(this, true);
        m_pArchiveIn = new CArchive(m_pFile, CArchive::load, qbx::kStreamBufferSize);
        m_pArchiveIn->SetLoadBudget(m_pServer ? m_pServer->GetMaxMessageBytes() : 0);
        m_pArchiveOut = new CArchive(m_pFile, CArchive::store, qbx::kStreamBufferSize);
        return true;
    } catch (const CArchiveException&) {
    } catch (const CFileException&) {
    } catch (const std::bad_alloc&) {
    }
    CloseArchives();
    return false;
}

void CQBXServerSocket::CloseArchives() {
    if (m_pArchiveOut) {
        m_pArchiveOut->Abort();
        delete m_pArchiveOut;
        m_pArchiveOut = nullptr;
    }
    delete m_pArchiveIn;
    m_pArchiveIn = nullptr;
    delete m_pFile;
    m_pFile = nullptr;
}

void CQBXServerSocket::Close() { CloseArchives(); }

void CQBXServerSocket::ReadMessage(CQBXMessage& message) {
    if (!m_pArchiveIn)
        throw CArchiveException(CArchiveException::genericException);
    // A message is due: nothing at all means the peer has closed. A message
    // that has begun to arrive is waited for field by field, since TCP may
    // split it anywhere, but for no longer in total than the stall bound.
    const MessageDeadline deadline(*this);
    if (m_pArchiveIn->IsBufferEmpty() && m_pArchiveIn->FillBuffer() == 0)
        throw CArchiveException(CArchiveException::endOfFile);
    message.Serialize(*m_pArchiveIn);
}

void CQBXServerSocket::ReleaseIdleBuffers() {
    if (m_pArchiveIn)
        m_pArchiveIn->ReleaseIdleBuffer();
    if (m_pArchiveOut)
        m_pArchiveOut->ReleaseIdleBuffer();
}

void CQBXServerSocket::OnReceive(int errorCode) {
    AsyncSelect(FD_ALL_EVENTS & ~FD_READ);
    CSocket::OnReceive(errorCode);
    if (!m_pServer)
        return;
    // A connection still being admitted (its admission question may run a
    // nested event loop) waits with reads off; AcceptConnection turns them on.
    if (m_pServer->m_userManager.FindUserBySocket(this).m_userId <= 0)
        return;
    if (!m_pServer->ProcessReceive(this, errorCode))
        return; // the user is gone and this socket with it
    if (m_pServer->m_userManager.FindUserBySocket(this).m_userId > 0 && IsOpen()) {
        AsyncSelect(FD_ALL_EVENTS);
        // Messages already read ahead wait for this connection's next turn,
        // which no bytes on the socket may bring.
        if (m_pArchiveIn && !m_pArchiveIn->IsBufferEmpty())
            NotifySoon();
    }
}

void CQBXServerSocket::OnAccept(int errorCode) {
    CSocket::OnAccept(errorCode);
    if (m_pServer && errorCode == 0)
        m_pServer->AcceptConnection();
}
