#include "QBXClient.h"

#include <cerrno>

#include "QBXLimits.h"
#include "QBXTls.h"
#include "platform/Assert.h"
#include "platform/Exceptions.h"

namespace {
// A healthy server closes within a round trip; a dead one is not waited for long.
constexpr int kCloseLingerMs = 1000;

// Puts a member back as it was when the scope began.
template <class T> struct Restore {
    explicit Restore(T& value) : value(value), before(value) {}
    ~Restore() { value = before; }
    T& value;
    const T before;
};
} // namespace

void CQBXClientSocket::OnReceive(int errorCode) {
    if (m_pClient->m_pStream)
        m_pClient->m_pStream->PauseReads();
    CSocket::OnReceive(errorCode);
    if (!m_pClient->ProcessReceive(errorCode))
        return; // the connection is gone and this socket with it
    if (IsOpen() && m_pClient->m_pStream)
        m_pClient->m_pStream->ResumeReads();
}

bool CQBXClientSocket::HasReadAhead() const {
    return m_pClient->m_pSocket == this && m_pClient->m_pStream &&
           !m_pClient->m_pStream->IsBufferEmpty();
}

CQBXClient::CQBXClient() : m_nMaxMessageBytes(qbx::kClientMaxMessageBytes) {}

CQBXClient::~CQBXClient() {
    // The derived window is gone: close with the notice, but no callback.
    m_bDestroying = true;
    CloseConnection();
}

void CQBXClient::OnPing(long) {}

void CQBXClient::SetStallTimeoutMs(int ms) {
    m_waits.stallTimeoutMs = ms > 0 ? ms : qbx::kStallTimeoutMs;
    ApplyWaits();
}

void CQBXClient::SetConnectTimeoutMs(int ms) {
    m_waits.connectTimeoutMs = ms > 0 ? ms : 0;
    ApplyWaits();
}

void CQBXClient::SetInterruptFd(int fd) {
    m_waits.interruptFd = fd;
    ApplyWaits();
}

void CQBXClient::ApplyWaits() {
    if (m_pSocket)
        m_pSocket->SetWaits(m_waits);
}

bool CQBXClient::OpenConnection(const std::string& address, uint32_t port) {
    CloseConnection();
    QBX_ASSERT(!m_pSocket && !m_pStream,
               "the OnDisconnect of the connection that OpenConnection closes opens no other");
    m_nLastError = 0;
    ++m_nConnection;
    m_pSocket = new CQBXClientSocket(this);
    m_pSocket->SetWaits(m_waits);
    if (!m_pSocket->Create(0, FD_ALL_EVENTS) || !m_pSocket->Connect(address, port)) {
        m_nLastError = m_pSocket->GetLastError();
        ReleaseConnection();
        return false;
    }
    m_pStream = std::make_unique<CQBXSocketStream>(*m_pSocket);
    if (m_pTlsContext && !OpenSecure()) {
        ReleaseConnection();
        return false;
    }
    if (!m_pStream->Open(m_nMaxMessageBytes)) {
        m_nLastError = ENOMEM;
        ReleaseConnection();
        return false;
    }
    // The server's first messages may have come with the gate's last frame.
    if (m_pTlsContext && !m_pStream->IsBufferEmpty())
        m_pSocket->NotifySoon();
    return true;
}

void CQBXClient::SetSecure(std::shared_ptr<CQBXTlsContext> context, Gate gate) {
    m_pTlsContext = std::move(context);
    m_secureGate = std::move(gate);
}

bool CQBXClient::OpenSecure() {
    std::unique_ptr<CQBXTlsSession> session;
    const bool opened = qbx::CatchDataErrors([&] {
        session = std::make_unique<CQBXTlsSession>(m_pTlsContext, *m_pSocket);
        if (!session->Handshake()) {
            m_nLastError = session->GetLastError();
            return false;
        }
        // A gate that refuses leaves no error code: the socket did not fail.
        return !m_secureGate || m_secureGate(*session);
    });
    if (opened)
        m_pStream->SetTls(std::move(session));
    return opened;
}

void CQBXClient::CloseConnection() {
    // A send already failed: that is what ends this connection.
    if (m_bSendBroken) {
        CloseWithReason(sendFailed);
        return;
    }
    // The notice leaves now, after whatever a batch still held, and its
    // failure ends the connection at once.
    if (m_pStream)
        m_pStream->SetHolding(false);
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
    if (!m_pStream || !m_pStream->IsOpen() || m_bSendBroken)
        return false;
    if (m_pStream->Send(message, true))
        return true;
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
    if (!m_pStream->IsBufferEmpty() || m_pSocket->IsReadable())
        return true;
    CloseWithReason(sendFailed);
    return false;
}

bool CQBXClient::ProcessReceive(int errorCode) {
    CQBXClientSocket* const socket = m_pSocket;
    CQBXSocketStream* const stream = m_pStream.get();
    auto fail = [this, socket] {
        if (m_pSocket != socket)
            return;           // a callback already closed this connection
        m_pStream->Release(); // what the batch held is not sent
        CloseWithReason(receiveFailed);
    };
    if (!socket || !stream || !stream->IsOpen())
        return false;
    if (errorCode != 0) {
        fail();
        return false;
    }
    // Reads of this connection are off while its batch runs: a batch of
    // another connection, which a callback opened, may run inside it, but
    // never one of its own.
    QBX_ASSERT(m_nReadingConnection != m_nConnection,
               "a connection's batch never runs inside its own");
    // The flags are as they were when this (possibly nested) read ends.
    const Restore inUse{m_bMessageInUse}, inReceive{m_bInReceive};
    const Restore reading{m_nReadingConnection};
    m_nReadingConnection = m_nConnection;
    CQBXMessage nested;
    CQBXMessage& message = m_bMessageInUse ? nested : m_message;
    m_bMessageInUse = true;
    m_bInReceive = true;
    // What the callbacks send leaves together at the batch's end: the
    // requests that answer a whole buffer of chunks go out in few sends. A
    // send that fails meanwhile is reported once what is left to read has
    // been handled. Reads of this connection are off meanwhile, so no batch
    // of it runs inside another.
    stream->SetHolding(true);
    // A data error raised by a callback (a download that cannot be written)
    // ends the connection as a failed receive, as bytes that are no message do.
    const bool received = qbx::CatchDataErrors([&] {
        size_t handled = 0;
        do {
            if (!stream->Read(message))
                return false;
            ProcessMessage(message);
            // A server that never pauses must not keep the thread here: the
            // rest waits for the next read notification.
        } while (m_pSocket == socket && !stream->EndsTurn(++handled, 0) &&
                 !stream->IsBufferEmpty());
        return true;
    });
    if (!received) {
        fail();
        return false;
    }
    if (m_pSocket != socket)
        return false;
    stream->SetHolding(false);
    // What the batch's callbacks sent leaves now.
    if (!m_bSendBroken && !stream->Flush())
        m_bSendBroken = true;
    return ReportBrokenSend();
}

void CQBXClient::ProcessMessage(CQBXMessage& message) {
    QBX_ASSERT(m_pStream, "a message is handled only while connected");
    switch (message.GetId()) {
    case idServerStopping:
        CloseWithReason(serverStopped);
        break;
    case idClientPing:
        OnPing(long(PingMilliseconds(message)));
        break;
    case idServerPing: {
        // The engine's own answer leaves at once, and its failure ends the
        // connection at once.
        const bool hold = m_pStream->IsHolding();
        const bool inReceive = m_bInReceive;
        m_pStream->SetHolding(false);
        m_bInReceive = false;
        SendMessageToServer(message);
        if (m_pStream)
            m_pStream->SetHolding(hold);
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
    // Sends what it still holds, normally nothing.
    if (m_pStream)
        m_pStream->ReleaseSendingHeld();
    m_pStream.reset();
    if (m_pSocket) {
        m_pSocket->Close();
        CSocket::Destroy(m_pSocket);
        m_pSocket = nullptr;
    }
}
