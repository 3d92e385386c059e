// The server family: the engine, its sockets, a user and the user table.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "QBXMessage.h"
#include "QBXSocketStream.h"
#include "platform/Socket.h"
#include "platform/Timer.h"

class CQBXServer;

// Control messages shared with the client engine.
enum : int32_t {
    idServerStopping = -1,
    idClientPing = -2,
    idServerPing = -3,
    idClientClosing = -4,
    idUserDisconnected = -5,
};

class CQBXServerSocket : public CSocket {
public:
    explicit CQBXServerSocket(CQBXServer* server) : m_pServer(server) {}
    ~CQBXServerSocket() override;

    bool OpenArchives();
    void CloseArchives();
    // Releases the stream objects only; the handle stays open.
    void Close() override;
    // One message; false when it cannot be read (the peer closed, bytes that
    // are no message, a stall).
    bool ReadMessage(CQBXMessage& message);

    void OnReceive(int errorCode) override;
    void OnAccept(int errorCode) override;
    bool HasReadAhead() const override { return !m_stream.IsBufferEmpty(); }

    CQBXServer* const m_pServer;
    // While this connection's batch is dispatched, the application's answers
    // are held in the stream and leave together when it ends.
    CQBXSocketStream m_stream{*this};

    // A secure connection until its gate opens: it is no user yet, and its
    // bytes go to the handshake and the gate's frames.
    bool m_bAdmitting = false;
    bool m_bHandshakeJudged = false;
    int64_t m_admissionDeadlineMs = 0;
    std::unique_ptr<CQBXSecureGate> m_pGate;
};

class CQBXUser {
public:
    CQBXUser() = default;
    CQBXUser(int32_t userId, CQBXServerSocket* socket) : m_userId(userId), m_pSocket(socket) {}
    virtual ~CQBXUser() = default;
    CQBXUser(const CQBXUser&) = default;
    CQBXUser& operator=(const CQBXUser&) = default;
    bool operator==(const CQBXUser& other) const {
        return m_userId == other.m_userId && m_pSocket == other.m_pSocket;
    }

    // An answer may wait in the buffer while the user's batch is dispatched
    // (`mayHold`); anything else leaves now, with whatever was held before it.
    bool WriteMessage(const CQBXMessage& message, bool mayHold = false);
    // Sends what the buffer holds; false when the connection failed.
    bool FlushHeld();
    bool ReadMessage(CQBXMessage& message);
    bool IsBufferEmpty() const;

    int32_t m_userId = 0;
    CQBXServerSocket* m_pSocket = nullptr;

private:
    // Stores `message` (none: only flushes), flushing unless it may wait.
    bool Store(const CQBXMessage* message, bool mayHold);
};

class CQBXUserManager {
public:
    CQBXUserManager() = default;
    CQBXUserManager(const CQBXUserManager&) = delete;
    CQBXUserManager& operator=(const CQBXUserManager&) = delete;
    virtual ~CQBXUserManager();

    int32_t AddUser(CQBXServerSocket* socket);
    CQBXUser FindUserById(int32_t userId) const;
    CQBXUser FindUserBySocket(const CQBXServerSocket* socket) const;
    bool RemoveUser(int32_t userId);
    void RemoveAllUsers();
    bool SendMessageToUser(int32_t userId, const CQBXMessage& message, bool mayHold = false);
    bool SendMessageToAllUsers(const CQBXMessage& message, std::vector<int32_t>& failedIds);
    // The batch is the first `count` entries of `batch`; entries beyond them
    // are messages kept from earlier batches, read into again so that their
    // storage is reused.
    bool ReceiveMessages(CQBXServerSocket* socket, int errorCode, int32_t& userId,
                         std::vector<CQBXMessage>& batch, size_t& count);
    int GetUserCount() const { return int(m_users.size()); }

    std::vector<CQBXUser> m_users;
    int32_t m_lastUserId = 0;

private:
    static void DestroySocket(CQBXServerSocket* socket);
};

class CQBXServer {
public:
    enum DisconnectReason { userClosed = 1, sendError = 2, receiveError = 3 };

    CQBXServer();
    CQBXServer(const CQBXServer&) = delete;
    CQBXServer& operator=(const CQBXServer&) = delete;
    // Stops without callbacks: the derived object is already gone.
    virtual ~CQBXServer();

    virtual bool OnIsConnectionAccepted() = 0;
    virtual void OnConnect(int32_t userId) = 0;
    virtual void OnMessage(int32_t userId, CQBXMessage& message) = 0;
    virtual void OnDisconnect(int32_t userId, int reason) = 0;
    virtual void OnPing(int32_t userId, int32_t milliseconds);
    // Asked first for each accepted connection, with the peer's IPv4
    // address in host order; false closes it at once, before it costs a
    // stream, like a connection that OnIsConnectionAccepted refuses. Default:
    // every address.
    virtual bool OnIsPeerAccepted(uint32_t address);
    // Accepting pauses because the process is out of descriptors; called
    // once when a pause begins after a successful accept. Default: nothing.
    virtual void OnAcceptPaused();

    bool StartListening(int32_t port);
    void Stop();
    bool IsStarted() const { return m_pListeningSocket != nullptr; }
    int GetUserCount() const { return m_userManager.GetUserCount(); }
    bool SendMessageToUser(int32_t userId, const CQBXMessage& message);
    bool SendMessageToAllUsers(const CQBXMessage& message);
    bool DisconnectUser(int32_t userId, int reason);
    void DisconnectAllUsers();

    void AcceptConnection();
    bool ProcessReceive(CQBXServerSocket* socket, int errorCode);

    // The port actually bound by the last successful StartListening (differs
    // from m_port only when 0 asked the system to choose one).
    uint32_t GetListeningPort() const;

    // The memory one incoming message may cost (qbx::kServerMaxMessageBytes
    // by default); applies to connections accepted afterwards.
    void SetMaxMessageBytes(size_t bytes) { m_nMaxMessageBytes = bytes; }
    size_t GetMaxMessageBytes() const { return m_nMaxMessageBytes; }

    // How long a user may stall inside a message (qbx::kStallTimeoutMs by
    // default; 0 or less restores it), and the descriptor whose readiness
    // ends every wait (-1 for none); both apply to every socket at once.
    void SetStallTimeoutMs(int ms);
    void SetInterruptFd(int fd);
    const qbx::WaitSettings& GetWaits() const { return m_waits; }

    // At most this many users from one IPv4 address at once (0: no bound);
    // a connection past it is closed at once, like one that
    // OnIsConnectionAccepted refuses, before it costs a stream.
    void SetMaxUsersPerAddress(int count) { m_nMaxUsersPerAddress = count < 0 ? 0 : count; }
    int GetMaxUsersPerAddress() const { return m_nMaxUsersPerAddress; }

    // Connections the system keeps waiting to be accepted (5 by default, as
    // the original listens);
    // a crowd arriving at once past it waits seconds for the system's
    // retries. Applies to the next StartListening.
    static constexpr int kDefaultListenBacklog = 5;
    void SetListenBacklog(int backlog) { m_nListenBacklog = backlog < 1 ? 1 : backlog; }
    int CountUsersFrom(uint32_t address) const;

    // Makes the listener secure: each connection accepted afterwards does the
    // TLS handshake with `context` and passes the gate that `makeGate` gives
    // for its address (none: it opens with the handshake) before it becomes
    // a user. A null context listens in the clear, as the original does.
    using GateMaker = std::function<std::unique_ptr<CQBXSecureGate>(uint32_t address)>;
    void SetSecure(std::shared_ptr<CQBXTlsContext> context, GateMaker makeGate);
    bool IsSecure() const { return m_pTlsContext != nullptr; }
    // Connections in their handshake or at their gate, at most this many at once.
    static constexpr size_t kMaxAdmitting = 64;
    size_t GetAdmittingCount() const { return m_admitting.size(); }
    // The handshake and the gate as far as the socket's bytes take them.
    void AdvanceAdmission(CQBXServerSocket* socket);

    int32_t m_port = -1;
    CQBXUserManager m_userManager;
    CQBXServerSocket* m_pListeningSocket = nullptr;

private:
    void ReportDisconnect(int32_t userId, int reason);
    void PauseAccepting();
    void ApplyWaits();
    // An accepted connection becomes a user, if the application accepts it.
    void Admit(CQBXServerSocket* socket);
    void BeginAdmission(CQBXServerSocket* socket);
    void EndAdmission(CQBXServerSocket* socket, bool open);
    void DropLateAdmissions();
    void ArmAdmissionTimer();

    std::shared_ptr<CQBXTlsContext> m_pTlsContext;
    GateMaker m_makeGate;
    std::vector<CQBXServerSocket*> m_admitting;
    CTimer m_admissionTimer;
    bool m_bDestroying = false;
    bool m_bAcceptPaused = false;
    size_t m_nMaxMessageBytes;
    int m_nMaxUsersPerAddress = 0;
    int m_nListenBacklog = kDefaultListenBacklog;
    qbx::WaitSettings m_waits;
    std::vector<CQBXMessage> m_spareBatch;
    // The connections whose batch is being dispatched, innermost last.
    std::vector<const CQBXServerSocket*> m_receiving;
};
