#include "QBXServer.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "QBXLimits.h"
#include "QBXTls.h"
#include "platform/Assert.h"
#include "platform/Exceptions.h"
#include "platform/Ticks.h"

namespace {
// The batch list and its messages are kept between notifications up to this
// many messages (a window of requests ahead), while a user is connected.
constexpr size_t kMaxSpareBatch = 4096;
constexpr size_t kMaxKeptMessageBytes = 64 * 1024;

// A gate's frame is a few hundred bytes; anything far larger is no frame.
constexpr size_t kMaxGateFrame = 16 * 1024;

bool HoldsMoreThan(const CQBXMessage& message, size_t bytes) {
    size_t held = 0;
    for (const CQBXMessageData& value : message.m_values) {
        held += value.m_buffer.m_size + value.m_string.size();
        if (held > bytes)
            return true;
    }
    return false;
}
} // namespace
CQBXServer::CQBXServer()
    : m_admissionTimer([this] {
          DropLateAdmissions();
          ArmAdmissionTimer();
      }),
      m_nMaxMessageBytes(qbx::kServerMaxMessageBytes) {}

CQBXServer::~CQBXServer() {
    // The derived window is gone: failing sends now remove users silently.
    m_bDestroying = true;
    Stop();
}

void CQBXServer::OnPing(int32_t, int32_t) {}

void CQBXServer::OnAcceptPaused() {}

bool CQBXServer::OnIsPeerAccepted(uint32_t) {
    return true;
}

void CQBXServer::PauseAccepting() {
    m_pListeningSocket->PauseNotifications(qbx::kAcceptPauseMs);
    if (m_bAcceptPaused)
        return;
    m_bAcceptPaused = true;
    if (!m_bDestroying)
        OnAcceptPaused();
}

void CQBXServer::ReportDisconnect(int32_t userId, int reason) {
    if (!m_bDestroying)
        OnDisconnect(userId, reason);
}

bool CQBXServer::StartListening(int32_t port) {
    if (m_pListeningSocket)
        return false;
    m_port = port;
    auto* socket = new CQBXServerSocket(this);
    // Accepted connections take their waits from the listener.
    socket->SetWaits(m_waits);
    if (port < 0 || !socket->Create(uint32_t(port), FD_ALL_EVENTS) ||
        !socket->Listen(m_nListenBacklog)) {
        CSocket::Destroy(socket);
        return false;
    }
    m_pListeningSocket = socket;
    return true;
}

void CQBXServer::SetStallTimeoutMs(int ms) {
    m_waits.stallTimeoutMs = ms > 0 ? ms : qbx::kStallTimeoutMs;
    ApplyWaits();
}

void CQBXServer::SetInterruptFd(int fd) {
    m_waits.interruptFd = fd;
    ApplyWaits();
}

void CQBXServer::ApplyWaits() {
    if (m_pListeningSocket)
        m_pListeningSocket->SetWaits(m_waits);
    for (const CQBXUser& user : m_userManager.m_users)
        if (user.m_pSocket)
            user.m_pSocket->SetWaits(m_waits);
}

uint32_t CQBXServer::GetListeningPort() const {
    std::string address;
    uint32_t port = 0;
    if (m_pListeningSocket)
        m_pListeningSocket->GetSockName(address, port);
    return port;
}

void CQBXServer::Stop() {
    if (m_pListeningSocket) {
        const CQBXMessage stopping(idServerStopping);
        SendMessageToAllUsers(stopping);
    }
    DisconnectAllUsers();
    m_admissionTimer.Stop();
    for (CQBXServerSocket* socket : std::exchange(m_admitting, {}))
        CSocket::Destroy(socket);
    if (m_pListeningSocket) {
        CSocket::Destroy(m_pListeningSocket);
        m_pListeningSocket = nullptr;
    }
    m_port = -1;
}

bool CQBXServer::SendMessageToUser(int32_t userId, const CQBXMessage& message) {
    if (m_userManager.SendMessageToUser(userId, message, true))
        return true;
    ReportDisconnect(userId, sendError);
    return false;
}

bool CQBXServer::SendMessageToAllUsers(const CQBXMessage& message) {
    std::vector<int32_t> failedIds;
    const bool allSent = m_userManager.SendMessageToAllUsers(message, failedIds);
    for (int32_t id : failedIds)
        ReportDisconnect(id, sendError);
    return allSent;
}

bool CQBXServer::DisconnectUser(int32_t userId, int reason) {
    const CQBXMessage farewell(idUserDisconnected);
    if (!m_userManager.SendMessageToUser(userId, farewell)) {
        ReportDisconnect(userId, sendError);
        return false;
    }
    const bool removed = m_userManager.RemoveUser(userId);
    ReportDisconnect(userId, reason);
    return removed;
}

void CQBXServer::DisconnectAllUsers() {
    const CQBXMessage farewell(idUserDisconnected);
    SendMessageToAllUsers(farewell);
    m_userManager.RemoveAllUsers();
}

void CQBXServer::AcceptConnection() {
    auto* socket = new CQBXServerSocket(this);
    if (m_pListeningSocket && !m_pListeningSocket->Accept(*socket)) {
        // The waiting connection keeps the listener readable: without a
        // pause the thread would spin until a descriptor is free again.
        const int error = m_pListeningSocket->GetLastError();
        CSocket::Destroy(socket);
        if (error == EMFILE || error == ENFILE)
            PauseAccepting();
        return;
    }
    if (m_pListeningSocket)
        m_bAcceptPaused = false;
    const uint32_t address = socket->GetPeerAddress();
    const bool addressFull =
        m_nMaxUsersPerAddress > 0 && CountUsersFrom(address) >= m_nMaxUsersPerAddress;
    if (!m_pListeningSocket || addressFull || !OnIsPeerAccepted(address)) {
        CSocket::Destroy(socket);
        return;
    }
    if (m_pTlsContext)
        BeginAdmission(socket);
    else
        Admit(socket);
}

void CQBXServer::Admit(CQBXServerSocket* socket) {
    QBX_ASSERT(!socket->m_bAdmitting, "a connection becomes a user after its admission");
    if (!socket->OpenArchives() || !OnIsConnectionAccepted()) {
        CSocket::Destroy(socket);
        return;
    }
    const int32_t userId = m_userManager.AddUser(socket);
    socket->AsyncSelect(FD_ALL_EVENTS);
    OnConnect(userId);
    // A large file list grew the buffer; an idle user keeps a small one.
    if (m_userManager.FindUserById(userId).m_pSocket != socket)
        return;
    socket->m_stream.ReleaseIdleBuffers();
    // Requests that came with the gate's last frame wait in the session.
    if (!socket->m_stream.IsBufferEmpty())
        socket->NotifySoon();
}

void CQBXServer::SetSecure(std::shared_ptr<CQBXTlsContext> context, GateMaker makeGate) {
    m_pTlsContext = std::move(context);
    m_makeGate = std::move(makeGate);
}

void CQBXServer::BeginAdmission(CQBXServerSocket* socket) {
    QBX_ASSERT(m_pTlsContext, "only a secure listener admits in steps");
    DropLateAdmissions();
    if (m_admitting.size() >= kMaxAdmitting) {
        CSocket::Destroy(socket);
        return;
    }
    const bool ready = qbx::CatchDataErrors([&] {
        socket->m_stream.SetTls(std::make_unique<CQBXTlsSession>(m_pTlsContext, *socket));
        if (m_makeGate)
            socket->m_pGate = m_makeGate(socket->GetPeerAddress());
    });
    if (!ready) {
        CSocket::Destroy(socket);
        return;
    }
    socket->m_bAdmitting = true;
    socket->m_admissionDeadlineMs = qbx::NowMs() + m_waits.stallTimeoutMs;
    m_admitting.push_back(socket);
    ArmAdmissionTimer();
    socket->AsyncSelect(FD_ALL_EVENTS);
    AdvanceAdmission(socket);
}

void CQBXServer::AdvanceAdmission(CQBXServerSocket* socket) {
    QBX_ASSERT(socket->m_bAdmitting && socket->m_stream.GetTls(),
               "only a connection in its admission advances it");
    CQBXTlsSession& tls = *socket->m_stream.GetTls();
    using EVerdict = CQBXSecureGate::EVerdict;
    EVerdict verdict = EVerdict::wait;
    if (!socket->m_bHandshakeJudged) {
        const qbx::EProgress step = tls.Advance();
        if (step == qbx::EProgress::more)
            return;
        socket->m_bHandshakeJudged = true;
        if (step == qbx::EProgress::failed)
            verdict = EVerdict::refuse;
        else
            verdict = socket->m_pGate ? socket->m_pGate->OnHandshake(tls) : EVerdict::open;
    }
    while (verdict == EVerdict::wait) {
        std::string frame;
        const qbx::EProgress got = tls.TryReadFrame(frame, kMaxGateFrame);
        if (got == qbx::EProgress::more)
            return;
        verdict =
            got == qbx::EProgress::failed ? EVerdict::refuse : socket->m_pGate->OnFrame(tls, frame);
    }
    EndAdmission(socket, verdict == EVerdict::open);
}

void CQBXServer::EndAdmission(CQBXServerSocket* socket, bool open) {
    QBX_ASSERT(std::find(m_admitting.begin(), m_admitting.end(), socket) != m_admitting.end(),
               "only a connection in its admission ends it");
    std::erase(m_admitting, socket);
    ArmAdmissionTimer();
    socket->m_bAdmitting = false;
    socket->m_pGate.reset();
    if (open)
        Admit(socket);
    else
        CSocket::Destroy(socket);
}

void CQBXServer::DropLateAdmissions() {
    const int64_t now = qbx::NowMs();
    std::vector<CQBXServerSocket*> late;
    for (CQBXServerSocket* socket : m_admitting)
        if (socket->m_admissionDeadlineMs <= now)
            late.push_back(socket);
    for (CQBXServerSocket* socket : late)
        EndAdmission(socket, false);
}

void CQBXServer::ArmAdmissionTimer() {
    // A connection that stops in its handshake or at its gate goes at its
    // deadline, whether or not another one comes.
    if (m_admitting.empty()) {
        m_admissionTimer.Stop();
        return;
    }
    int64_t earliest = m_admitting.front()->m_admissionDeadlineMs;
    for (const CQBXServerSocket* socket : m_admitting)
        earliest = std::min(earliest, socket->m_admissionDeadlineMs);
    m_admissionTimer.Start(int(std::clamp<int64_t>(earliest - qbx::NowMs(), 0, INT32_MAX)));
}

int CQBXServer::CountUsersFrom(uint32_t address) const {
    int count = 0;
    for (const CQBXUser& user : m_userManager.m_users)
        if (user.m_pSocket && user.m_pSocket->GetPeerAddress() == address)
            ++count;
    for (const CQBXServerSocket* socket : m_admitting)
        if (socket->GetPeerAddress() == address)
            ++count;
    return count;
}

bool CQBXServer::ProcessReceive(CQBXServerSocket* socket, int errorCode) {
    // Reads of a connection are off while its batch runs; another user's may
    // run inside it (in a callback's modal loop), never its own.
    QBX_ASSERT(std::find(m_receiving.begin(), m_receiving.end(), socket) == m_receiving.end(),
               "a connection's batch never runs inside its own");
    m_receiving.push_back(socket);
    const struct Done {
        std::vector<const CQBXServerSocket*>& receiving;
        ~Done() { receiving.pop_back(); }
    } done{m_receiving};
    // The list's storage is kept from one notification to the next; a nested
    // notification (inside a modal loop of a callback) finds none and makes its own.
    std::vector<CQBXMessage> batch = std::move(m_spareBatch);
    size_t count = 0;
    int32_t userId = 0;
    if (!m_userManager.ReceiveMessages(socket, errorCode, userId, batch, count)) {
        batch.clear();
        DisconnectUser(userId, receiveError);
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        CQBXMessage& message = batch[i];
        // The answers of one batch leave together, with the last message's;
        // the last one's, and the engine's own messages (farewells, pings),
        // leave at once, after what was held, so a failure is still found by
        // the send that the callback made.
        socket->m_stream.SetHolding(i + 1 < count);
        switch (message.GetId()) {
        case idClientClosing:
            DisconnectUser(userId, userClosed);
            break;
        case idServerPing:
            OnPing(userId, PingMilliseconds(message));
            break;
        case idClientPing:
            // A failed echo has already removed the user.
            if (!m_userManager.SendMessageToUser(userId, message))
                ReportDisconnect(userId, sendError);
            break;
        default:
            OnMessage(userId, message);
            break;
        }
        // Its answer has gone into the stream: the next one may take its block.
        if (i + 1 < count)
            message.PassStorageTo(batch[i + 1]);
    }
    // Kept messages are read into again; a large one is not kept holding
    // its memory until then.
    for (size_t i = 0; i < count; ++i)
        if (HoldsMoreThan(batch[i], kMaxKeptMessageBytes))
            batch[i] = CQBXMessage();
    // Without users nothing is kept holding memory.
    if (batch.size() <= kMaxSpareBatch && GetUserCount() > 0)
        m_spareBatch = std::move(batch);
    // A user removed meanwhile took its socket with it.
    CQBXUser user = m_userManager.FindUserBySocket(socket);
    if (user.m_userId > 0) {
        socket->m_stream.SetHolding(false);
        // A failure found here is that user's failed send.
        if (!user.FlushHeld()) {
            m_userManager.RemoveUser(user.m_userId);
            ReportDisconnect(user.m_userId, sendError);
        } else {
            socket->m_stream.ReleaseIdleBuffers();
        }
    }
    return true;
}
