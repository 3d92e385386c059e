/*
 * Turns one connection's socket into a stream of messages by putting a load and a store archive
 * over one file, plain or TLS. A TLS session has to be set and its handshake finished before Open,
 * which chooses the file once. Reading and storing run inside qbx::CatchDataErrors under a message
 * deadline, so a broken peer shows up as false and not as an exception. What the archives still
 * buffer decides whether ResumeReads must raise a notification itself.
 */
#include "QBXSocketStream.h"

#include "QBXLimits.h"
#include "QBXTls.h"
#include "platform/Archive.h"
#include "platform/Assert.h"
#include "platform/Exceptions.h"
#include "platform/Socket.h"
#include "platform/SocketFile.h"
#include "platform/Ticks.h"

CQBXSocketStream::~CQBXSocketStream() {
    Release();
}

void CQBXSocketStream::SetTls(std::unique_ptr<CQBXTlsSession> session) {
    QBX_ASSERT(!IsOpen(), "a stream turns secure before its archives are built");
    m_pTls = std::move(session);
}

bool CQBXSocketStream::Open(size_t maxMessageBytes) {
    QBX_ASSERT(!IsOpen(), "a stream's archives are built once");
    QBX_ASSERT(!m_pTls || m_pTls->IsEstablished(),
               "a secure stream's archives are built after its handshake");
    const bool built = qbx::CatchDataErrors([&] {
        if (m_pTls)
            m_pFile = new CTlsSocketFile(*m_pTls);
        else
            m_pFile = new CSocketFile(&m_socket, true);
        m_pArchiveIn = new CArchive(m_pFile, CArchive::load, qbx::kStreamBufferSize);
        m_pArchiveIn->SetLoadBudget(maxMessageBytes);
        m_pArchiveOut = new CArchive(m_pFile, CArchive::store, qbx::kStreamBufferSize);
    });
    if (!built)
        Release();
    return built;
}

void CQBXSocketStream::Release() {
    // Deleting a store archive sends what it still holds, so it is aborted first. The pointer is
    // null on a stream that was half built or already released.
    if (m_pArchiveOut)
        m_pArchiveOut->Abort();
    ReleaseSendingHeld();
}

void CQBXSocketStream::ReleaseSendingHeld() {
    m_bHolding = false;
    // The archives go before the file they work on, the store archive first since its deletion may
    // still write through m_pFile. Nulling the pointers lets a second release do nothing.
    delete m_pArchiveOut;
    m_pArchiveOut = nullptr;
    delete m_pArchiveIn;
    m_pArchiveIn = nullptr;
    delete m_pFile;
    m_pFile = nullptr;
}

bool CQBXSocketStream::Read(CQBXMessage& message) {
    QBX_ASSERT(IsOpen(), "a message is read only from an open stream");
    // Whatever a peer's bytes make the reader raise ends only that peer.
    return qbx::CatchDataErrors([&] {
        const CSocket::MessageDeadline deadline(m_socket);
        if (m_pArchiveIn->IsBufferEmpty() && m_pArchiveIn->FillBuffer() == 0)
            return false;
        message.Serialize(*m_pArchiveIn);
        return true;
    });
}

bool CQBXSocketStream::IsBufferEmpty() const {
    if (!m_pArchiveIn)
        return true;
    // Records already taken from the socket bring no notification of their own.
    return m_pArchiveIn->IsBufferEmpty() && !(m_pTls && m_pTls->HasPending());
}

bool CQBXSocketStream::EndsTurn(size_t count, size_t perTurn) const {
    // A peer that never pauses would otherwise keep the thread here. The
    // look at the socket costs a system call, so it is taken once per
    // bound's worth of messages.
    if (count % qbx::kMaxMessagesPerNotification != 0)
        return false;
    // perTurn is looked at only on multiples of the bound above: were that bound 100 and perTurn
    // 150, the turn would end at 200, or at 100 if the socket already had bytes waiting.
    return (perTurn > 0 && count >= perTurn) || m_socket.HasBytesWaiting();
}

bool CQBXSocketStream::Send(const CQBXMessage& message, bool mayHold) {
    return Store(&message, mayHold);
}

bool CQBXSocketStream::Flush() {
    return Store(nullptr, false);
}

bool CQBXSocketStream::Store(const CQBXMessage* message, bool mayHold) {
    QBX_ASSERT(m_pArchiveOut, "a message is sent only on an open stream");
    const bool stored = qbx::CatchDataErrors([&] {
        const CSocket::MessageDeadline deadline(m_socket);
        // Storing reads the message and leaves it unchanged.
        if (message)
            const_cast<CQBXMessage*>(message)->Serialize(*m_pArchiveOut);
        // Held only when the caller allows it and holding is on; Flush passes mayHold as false and
        // so always hands over.
        if (!(mayHold && m_bHolding))
            m_pArchiveOut->Flush();
    });
    if (!stored)
        m_pArchiveOut->Abort();
    return stored;
}

void CQBXSocketStream::PauseReads() {
    m_socket.AsyncSelect(FD_ALL_EVENTS & ~FD_READ);
}

void CQBXSocketStream::ResumeReads() {
    m_socket.AsyncSelect(FD_ALL_EVENTS);
    if (!IsBufferEmpty())
        m_socket.NotifySoon();
}

void CQBXSocketStream::ReleaseIdleBuffers() {
    if (m_pArchiveIn)
        m_pArchiveIn->ReleaseIdleBuffer();
    if (m_pArchiveOut)
        m_pArchiveOut->ReleaseIdleBuffer();
    if (m_pTls)
        m_pTls->ReleaseIdleBuffers();
}

int32_t PingMilliseconds(const CQBXMessage& ping) {
    int32_t sent = 0;
    ping.GetAt(0, sent);
    // Unsigned subtraction survives the tick counter's wrap: sent at 0xFFFFFFF0 and back at
    // 0x00000010 gives 32 ms.
    return int32_t(GetTickCount() - uint32_t(sent));
}
