#include "QBXServer.h"

#include "QBXLimits.h"
#include "QBXTls.h"

CQBXServerSocket::~CQBXServerSocket() {
    CloseArchives();
}

bool CQBXServerSocket::OpenArchives() {
    return m_stream.Open(m_pServer ? m_pServer->GetMaxMessageBytes() : 0);
}

void CQBXServerSocket::CloseArchives() {
    m_stream.Release();
}

void CQBXServerSocket::Close() {
    CloseArchives();
}

bool CQBXServerSocket::ReadMessage(CQBXMessage& message) {
    return m_stream.Read(message);
}

void CQBXServerSocket::OnReceive(int errorCode) {
    if (m_bAdmitting && m_pServer) {
        m_pServer->AdvanceAdmission(this);
        return;
    }
    m_stream.PauseReads();
    CSocket::OnReceive(errorCode);
    if (!m_pServer)
        return;
    // A connection still being admitted (its admission question may run a
    // nested event loop) waits with reads off; AcceptConnection turns them on.
    if (m_pServer->m_userManager.FindUserBySocket(this).m_userId <= 0)
        return;
    if (!m_pServer->ProcessReceive(this, errorCode))
        return; // the user is gone and this socket with it
    if (m_pServer->m_userManager.FindUserBySocket(this).m_userId > 0 && IsOpen())
        m_stream.ResumeReads();
}

void CQBXServerSocket::OnAccept(int errorCode) {
    CSocket::OnAccept(errorCode);
    if (m_pServer && errorCode == 0)
        m_pServer->AcceptConnection();
}
