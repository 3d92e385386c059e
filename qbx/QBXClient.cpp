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
        m_pArchiveIn = new CArchive(m_pFile, CArchive::load, 4096);
        m_pArchiveIn->SetLoadBudget(m_nMaxMessageBytes);
        m_pArchiveOut = new CArchive(m_pFile, CArchive::store, 4096);
    } catch (...) {
        ReleaseConnection();
        return false;
    }
    return true;
}

void CQBXClient::CloseConnection() {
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
    if (!m_pArchiveOut)
        return false;
    try {
        const CSocket::MessageDeadline deadline(*m_pSocket);
        // Storing reads the message and leaves it unchanged.
        const_cast<CQBXMessage&>(message).Serialize(*m_pArchiveOut);
        m_pArchiveOut->Flush();
        return true;
    } catch (const CFileException&) {
    } catch (const CArchiveException&) {
    }
    m_pArchiveOut->Abort();
    CloseWithReason(sendFailed);
    return false;
}

bool CQBXClient::ProcessReceive(int errorCode) {
    CQBXClientSocket* const socket = m_pSocket;
    auto fail = [this, socket] {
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
    try {
        size_t handled = 0;
        do {
            CQBXMessage message;
            {
                // However slowly its bytes come, one message takes no
                // longer in total than the stall bound.
                const CSocket::MessageDeadline deadline(*socket);
                message.Serialize(*m_pArchiveIn);
            }
            ProcessMessage(message);
            // A server that never pauses must not keep the thread here: past
            // the bound, the rest waits for the next read notification, which
            // the bytes still waiting on the socket are sure to bring.
            if (++handled >= qbx::kMaxMessagesPerNotification && m_pSocket == socket &&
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
    return m_pSocket == socket;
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
    case idServerPing:
        SendMessageToServer(message);
        break;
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
