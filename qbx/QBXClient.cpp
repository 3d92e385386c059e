#include "QBXClient.h"

#include "QBXLimits.h"
#include "platform/Archive.h"
#include "platform/Exceptions.h"
#include "platform/SocketFile.h"
#include "platform/Ticks.h"

namespace {
// A healthy server closes within a round trip; a dead one is not waited for long.
constexpr int kCloseLingerMs = 1000;
} // namespace

void CQBXClientSocket::OnReceive(int errorCode) {
    AsyncSelect(FD_ALL_EVENTS & ~FD_READ);
    CSocket::OnReceive(errorCode);
    if (!m_pClient->ProcessReceive(errorCode))
        return; // the connection is gone and this socket with it
    if (IsOpen())
        AsyncSelect(FD_ALL_EVENTS);
}

CQBXClient::CQBXClient() : m_nMaxMessageBytes(qbx::kClientMaxMessageBytes) {}

CQBXClient::~CQBXClient() {
    // The derived window is gone: close with the notice, but no callback.
    m_bDestroying = true;
    CloseConnection();
}

void CQBXClient::OnPing(long) {}

bool CQBXClient::OpenConnection(const std::string& address, uint32_t port) {
    CloseConnection();
    m_pSocket = new CQBXClientSocket(this);
    if (!m_pSocket->Create(0, FD_ALL_EVENTS) || !m_pSocket->Connect(address, port)) {
        ReleaseConnection();
        return false;
    }
    try {
        m_pFile = new CSocketFile(m_pSocket, true);
        m_pArchiveIn = new CArchive(m_pFile, CArchive::load, qbx::kStreamBufferSize);
        m_pArchiveIn->SetLoadBudget(m_nMaxMessageBytes);
        m_pArchiveOut = new CArchive(m_pFile, CArchive::store, qbx::kStreamBufferSize);
    } catch (...) {
        ReleaseConnection();
        return false;
    }
    return true;
}

void CQBXClient::CloseConnection() {
    // A send already failed: that is what ends this connection.
    if (m_bSendBroken) {
        CloseWithReason(sendFailed);
        return;
    }
    // The notice leaves now, after whatever a batch still held, and its
    // failure ends the connection at once.
    m_bHoldSends = false;
    m_bInReceive = false;
    const CQBXMessage closing(idClientClosing);
    if (SendMessageToServer(closing) && m_pSocket->ShutDown(CSocket::sends)) {
        // The server answers the notice and closes; an answer to an earlier
        // request may still be on its way, and closing on top of it would
        // reset the connection before the server has read our notice.
        m_pSocket->LingerUntilClosed(kCloseLingerMs);
    }
    // A failed notice has already released the connection and reported it.
    const bool hadSocket = m_pSocket != nullptr;
    ReleaseConnection();
    if (hadSocket && !m_bDestroying)
        OnDisconnect(closedByClient);
}

bool CQBXClient::SendMessageToServer(const CQBXMessage& message) {
    if (!m_pArchiveOut || m_bSendBroken)
        return false;
    try {
        const CSocket::MessageDeadline deadline(*m_pSocket);
        // Storing reads the message and leaves it unchanged.
        const_cast<CQBXMessage&>(message).Serialize(*m_pArchiveOut);
        if (!m_bHoldSends)
            m_pArchiveOut->Flush();
        return true;
    } catch (const CFileException&) {
    } catch (const CArchiveException&) {
    }
    m_pArchiveOut->Abort();
    if (m_bInReceive) {
        m_bSendBroken = true;
        return false;
    }
    CloseWithReason(sendFailed);
    return false;
}

// After a batch: true when the connection stays (nothing broke, or what is
// still to be read comes with the next read notification).
bool CQBXClient::ReportBrokenSend() {
    if (!m_bSendBroken)
        return true;
    if ((m_pArchiveIn && !m_pArchiveIn->IsBufferEmpty()) || m_pSocket->IsReadable())
        return true;
    CloseWithReason(sendFailed);
    return false;
}

bool CQBXClient::ProcessReceive(int errorCode) {
    CQBXClientSocket* const socket = m_pSocket;
    auto fail = [this, socket] {
        m_bHoldSends = false;
        if (m_pSocket != socket)
            return; // a callback already closed this connection
        if (m_pArchiveOut)
            m_pArchiveOut->Abort();
        CloseWithReason(receiveFailed);
    };
    if (!socket || !m_pArchiveIn)
        return false;
    if (errorCode != 0) {
        fail();
        return false;
    }
    // Both flags are as they were when this (possibly nested) read ends.
    struct Restore {
        bool& flag;
        const bool before;
        ~Restore() { flag = before; }
    } inUse{m_bMessageInUse, m_bMessageInUse}, inReceive{m_bInReceive, m_bInReceive};
    CQBXMessage nested;
    CQBXMessage& message = m_bMessageInUse ? nested : m_message;
    m_bMessageInUse = true;
    m_bInReceive = true;
    try {
        size_t handled = 0;
        do {
            {
                // However slowly its bytes come, one message takes no
                // longer in total than the stall bound.
                const CSocket::MessageDeadline deadline(*socket);
                message.Serialize(*m_pArchiveIn);
            }
            // What the callbacks send leaves together at the batch's end: the
            // requests that answer a whole buffer of chunks go out in few
            // sends. A send that fails meanwhile is reported once what is
            // left to read has been handled.
            m_bHoldSends = true;
            ProcessMessage(message);
            // A server that never pauses must not keep the thread here: past
            // the bound, the rest waits for the next read notification, which
            // the bytes still waiting on the socket are sure to bring. The
            // look costs a system call, so it is taken once per bound.
            if (++handled % qbx::kMaxMessagesPerNotification == 0 && m_pSocket == socket &&
                socket->HasBytesWaiting())
                break;
        } while (m_pSocket == socket && !m_pArchiveIn->IsBufferEmpty());
    } catch (const CFileException&) {
        fail();
        return false;
    } catch (const CArchiveException&) {
        fail();
        return false;
    } catch (const std::bad_alloc&) {
        fail();
        return false;
    } catch (const std::invalid_argument&) {
        fail();
        return false;
    }
    m_bHoldSends = false;
    if (m_pSocket != socket)
        return false;
    // What the batch's callbacks sent leaves now.
    if (!m_bSendBroken) {
        try {
            m_pArchiveOut->Flush();
        } catch (const CFileException&) {
            m_pArchiveOut->Abort();
            m_bSendBroken = true;
        } catch (const CArchiveException&) {
            m_pArchiveOut->Abort();
            m_bSendBroken = true;
        }
    }
    return ReportBrokenSend();
}

void CQBXClient::ProcessMessage(CQBXMessage& message) {
    switch (message.GetId()) {
    case idServerStopping:
        CloseWithReason(serverStopped);
        break;
    case idClientPing: {
        int32_t sent = 0;
        message.GetAt(0, sent);
        OnPing(long(int32_t(GetTickCount() - uint32_t(sent))));
        break;
    }
    case idServerPing: {
        // The engine's own answer leaves at once, and its failure ends the
        // connection at once.
        const bool hold = m_bHoldSends;
        const bool inReceive = m_bInReceive;
        m_bHoldSends = m_bInReceive = false;
        SendMessageToServer(message);
        m_bHoldSends = hold;
        m_bInReceive = inReceive && m_pSocket;
        break;
    }
    case idUserDisconnected:
        CloseWithReason(removedByServer);
        break;
    default:
        OnMessage(message);
        break;
    }
}

void CQBXClient::CloseWithReason(long reason) {
    const bool hadSocket = m_pSocket != nullptr;
    ReleaseConnection();
    if (hadSocket && !m_bDestroying)
        OnDisconnect(reason);
}

void CQBXClient::ReleaseConnection() {
    m_bSendBroken = false;
    delete m_pArchiveOut; // sends what it still holds, normally nothing
    m_pArchiveOut = nullptr;
    delete m_pArchiveIn;
    m_pArchiveIn = nullptr;
    delete m_pFile;
    m_pFile = nullptr;
    if (m_pSocket) {
        m_pSocket->Close();
        CSocket::Destroy(m_pSocket);
        m_pSocket = nullptr;
    }
}
