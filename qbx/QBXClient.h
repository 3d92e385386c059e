// The client family: the engine and its connected socket.
//
// Threads and waits: an engine is used from one thread, the one whose event
// loop runs its socket's notifications; every callback runs there, inside a
// read notification or inside the call whose failure it reports. Calls
// block that thread while they wait, serving no other event: OpenConnection
// for the name lookup and the connection up to the connect bound, then, on
// a secure connection, for the TLS handshake up to the stall bound and for
// each of the gate's frames up to it again (a window's event loop stands
// still meanwhile); SendMessageToServer until the message has left, up to
// the stall bound; a read notification for the rest of a message that has
// begun to arrive, up to the stall bound; CloseConnection and the destructor
// for the server's close after the notice, up to a second. Every wait ends
// early when the interrupt descriptor turns readable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "QBXMessage.h"
#include "QBXServer.h" // the control message identifiers
#include "QBXSocketStream.h"
#include "platform/Socket.h"

class CQBXClient;
class CQBXTlsContext;
class CQBXTlsSession;

class CQBXClientSocket : public CSocket {
public:
    explicit CQBXClientSocket(CQBXClient* client) : m_pClient(client) {}
    ~CQBXClientSocket() override = default;

    void OnReceive(int errorCode) override;
    bool HasReadAhead() const override;

    CQBXClient* const m_pClient;
};

class CQBXClient {
public:
    enum DisconnectReason {
        closedByClient = 0,
        removedByServer = 1,
        serverStopped = 2,
        sendFailed = 3,
        receiveFailed = 4,
    };

    CQBXClient();
    CQBXClient(const CQBXClient&) = delete;
    CQBXClient& operator=(const CQBXClient&) = delete;
    // Sends the closing notice, without callbacks.
    virtual ~CQBXClient();

    virtual void OnMessage(CQBXMessage& message) = 0;
    virtual void OnDisconnect(long reason) = 0;
    virtual void OnPing(long milliseconds);

    bool OpenConnection(const std::string& address, uint32_t port);
    // Why the last OpenConnection failed: an errno value (ECONNREFUSED,
    // ETIMEDOUT, EPROTO for a TLS handshake that failed, ...) or a
    // qbx::ErrorCode, worded by qbx::ErrorText; 0 when it did not fail at the
    // socket (a secure gate refused the server).
    int GetLastError() const { return m_nLastError; }
    void CloseConnection();
    bool IsConnected() const { return m_pSocket != nullptr; }
    bool SendMessageToServer(const CQBXMessage& message);

    // The memory one incoming message may cost (qbx::kClientMaxMessageBytes
    // by default); applies to connections opened afterwards.
    void SetMaxMessageBytes(size_t bytes) { m_nMaxMessageBytes = bytes; }
    size_t GetMaxMessageBytes() const { return m_nMaxMessageBytes; }

    // How long the server may stall inside a message (qbx::kStallTimeoutMs
    // by default; 0 or less restores it), how long a connect may take (0:
    // the stall bound), and the descriptor whose readiness ends every wait
    // (-1 for none); they apply to the connection at once.
    void SetStallTimeoutMs(int ms);
    void SetConnectTimeoutMs(int ms);
    void SetInterruptFd(int fd);
    const qbx::WaitSettings& GetWaits() const { return m_waits; }
    // The program has been asked to end (see qbx::InterruptPending).
    bool InterruptPending() const { return qbx::InterruptPending(m_waits.interruptFd); }

    // Makes connections opened afterwards secure: the TLS handshake with
    // `context`, then `gate` on the established session (it may exchange
    // frames with the server) before the first QBX message; a gate that
    // answers false fails the opening. A null context connects in the clear.
    using Gate = std::function<bool(CQBXTlsSession& session)>;
    void SetSecure(std::shared_ptr<CQBXTlsContext> context, Gate gate);
    bool IsSecure() const { return m_pTlsContext != nullptr; }

    bool ProcessReceive(int errorCode);
    void ProcessMessage(CQBXMessage& message);
    void CloseWithReason(long reason);
    void ReleaseConnection();

    CQBXClientSocket* m_pSocket = nullptr;
    std::unique_ptr<CQBXSocketStream> m_pStream;

private:
    // The message each read fills; kept across reads so that its storage is
    // reused. A read nested in a callback's modal loop (of a connection the
    // callback opened) fills one of its own.
    CQBXMessage m_message;
    bool m_bMessageInUse = false;
    // Connections are numbered from 1 as they are opened; the one whose
    // batch is being read, if any (0: none).
    uint64_t m_nConnection = 0;
    uint64_t m_nReadingConnection = 0;
    bool m_bDestroying = false;
    // Inside a batch of received messages a send that fails does not end the
    // connection at once: the peer that went away has usually said so in
    // what is still to be read (it stopped, or closed), and that is what a
    // client sending one request at a time would have seen. Sends are then
    // dropped, and the failed send is reported once nothing is left to read.
    bool m_bInReceive = false;
    bool m_bSendBroken = false;
    bool ReportBrokenSend();
    bool OpenSecure();
    void ApplyWaits();
    size_t m_nMaxMessageBytes;
    int m_nLastError = 0;
    qbx::WaitSettings m_waits;
    std::shared_ptr<CQBXTlsContext> m_pTlsContext;
    Gate m_secureGate;
};
