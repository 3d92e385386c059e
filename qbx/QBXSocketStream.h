// The message stream of one connection, the same for a server's user and for
// the client engine: a socket file with a load and a store archive over it,
// sends held and flushed together, reads bounded per notification.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "QBXMessage.h"
#include "QBXTls.h"

class CArchive;
class CFile;
class CSocket;

class CQBXSocketStream {
public:
    explicit CQBXSocketStream(CSocket& socket) : m_socket(socket) {}
    CQBXSocketStream(const CQBXSocketStream&) = delete;
    CQBXSocketStream& operator=(const CQBXSocketStream&) = delete;
    ~CQBXSocketStream();

    // Builds the socket file, then the load and the store archive; one
    // incoming message may cost `maxMessageBytes` (0: no bound). False, with
    // nothing left built, when they cannot be made.
    bool Open(size_t maxMessageBytes);
    // Drops what the store archive holds, then releases the three.
    void Release();
    // Sends what the store archive holds, then releases the three; a failure
    // is swallowed, as nobody is left to handle it.
    void ReleaseSendingHeld();
    bool IsOpen() const { return m_pArchiveIn != nullptr; }

    // Makes the connection secure: archives opened afterwards read and write
    // through `session`, whose handshake is done.
    void SetTls(std::unique_ptr<CQBXTlsSession> session);
    CQBXTlsSession* GetTls() const { return m_pTls.get(); }

    // One message. A message is due, so nothing at all means that the peer
    // has closed; one that has begun to arrive is waited for field by field,
    // for no longer in total than the stall bound. False when it cannot be
    // read, whatever the peer's bytes made the reader raise.
    bool Read(CQBXMessage& message);
    // True when no byte taken from the socket is left unread.
    bool IsBufferEmpty() const;
    // After `count` messages of one read notification: true when the rest
    // waits for a later one. Either bytes still wait on the socket and will
    // bring it, or `perTurn` messages have been handled and the caller asks
    // for one (ResumeReads).
    bool EndsTurn(size_t count, size_t perTurn) const;

    // Stores `message` and, unless it may be held, hands everything held to
    // the socket. False when the connection failed; the store archive is then
    // unusable and holds nothing.
    bool Send(const CQBXMessage& message, bool mayHold);
    // Hands what is held to the socket; false as for Send.
    bool Flush();
    // While set, sends that may be held stay in the buffer until Flush.
    void SetHolding(bool hold) { m_bHolding = hold; }
    bool IsHolding() const { return m_bHolding; }

    // Read notifications off while a batch is read and dispatched, so that
    // handling never re-enters for this connection.
    void PauseReads();
    // On again; messages already read ahead come back with a notification
    // of their own, since no bytes on the socket may bring one.
    void ResumeReads();
    // Gives back grown buffers while they hold nothing.
    void ReleaseIdleBuffers();

    CFile* m_pFile = nullptr;
    CArchive* m_pArchiveIn = nullptr;
    CArchive* m_pArchiveOut = nullptr;

private:
    // Stores `message` (none: only hands over) and hands everything held to
    // the socket unless it may stay.
    bool Store(const CQBXMessage* message, bool mayHold);

    CSocket& m_socket;
    std::unique_ptr<CQBXTlsSession> m_pTls;
    bool m_bHolding = false;
};

// The time a ping took: the tick count now less the one it carries in value
// 0 (0 when it carries none), in unsigned 32-bit arithmetic.
int32_t PingMilliseconds(const CQBXMessage& ping);
