#include "QBXServer.h"

#include <algorithm>

#include "QBXLimits.h"
#include "platform/Assert.h"

bool CQBXUser::WriteMessage(const CQBXMessage& message, bool mayHold) {
    return Store(&message, mayHold);
}

bool CQBXUser::FlushHeld() {
    return Store(nullptr, false);
}

// A null message means flushing what earlier sends held back, so a send and a flush share one
// failure path.
bool CQBXUser::Store(const CQBXMessage* message, bool mayHold) {
    if (!m_pSocket || !m_pSocket->m_stream.IsOpen())
        return false;
    CQBXSocketStream& stream = m_pSocket->m_stream;
    if (message ? stream.Send(*message, mayHold) : stream.Flush())
        return true;
    m_pSocket->Close();
    return false;
}

bool CQBXUser::ReadMessage(CQBXMessage& message) {
    return m_pSocket && m_pSocket->ReadMessage(message);
}

// A user without a socket counts as empty, which lets loops that drain the buffer end.
bool CQBXUser::IsBufferEmpty() const {
    return !m_pSocket || m_pSocket->m_stream.IsBufferEmpty();
}

namespace {
// A client that reads on takes what is queued for it within a few round
// trips; one that does not is not waited for long.
constexpr int kLingerUntilSentMs = 500;
} // namespace

CQBXUserManager::~CQBXUserManager() {
    RemoveAllUsers();
}

int32_t CQBXUserManager::AddUser(CQBXServerSocket* socket) {
    QBX_ASSERT(socket && FindUserBySocket(socket).m_userId <= 0,
               "a connection becomes one user at most");
    ++m_lastUserId;
    m_users.emplace_back(m_lastUserId, socket);
    return m_lastUserId;
}

CQBXUser CQBXUserManager::FindUserById(int32_t userId) const {
    for (const CQBXUser& user : m_users)
        if (user.m_userId == userId)
            return user;
    // No match gives a default user; callers here recognise it by an id of zero or less.
    return CQBXUser();
}

CQBXUser CQBXUserManager::FindUserBySocket(const CQBXServerSocket* socket) const {
    for (const CQBXUser& user : m_users)
        if (user.m_pSocket == socket)
            return user;
    return CQBXUser();
}

void CQBXUserManager::DestroySocket(CQBXServerSocket* socket) {
    // The order matters: sending ends first, the linger then gives queued bytes up to 500 ms to
    // leave, and Destroy comes last because the earlier calls still use the socket.
    socket->ShutDown(CSocket::sends);
    socket->LingerUntilSent(kLingerUntilSentMs);
    socket->Close();
    CSocket::Destroy(socket);
}

bool CQBXUserManager::RemoveUser(int32_t userId) {
    const CQBXUser user = FindUserById(userId);
    if (user.m_userId <= 0)
        return false;
    const auto it = std::find(m_users.begin(), m_users.end(), user);
    if (it == m_users.end())
        return false;
    m_users.erase(it);
    if (user.m_pSocket)
        DestroySocket(user.m_pSocket);
    return true;
}

void CQBXUserManager::RemoveAllUsers() {
    std::vector<CQBXUser> users;
    users.swap(m_users);
    for (const CQBXUser& user : users)
        if (user.m_pSocket)
            DestroySocket(user.m_pSocket);
}

bool CQBXUserManager::SendMessageToUser(int32_t userId, const CQBXMessage& message, bool mayHold) {
    CQBXUser user = FindUserById(userId);
    if (user.m_userId <= 0)
        return false;
    const bool sent = user.WriteMessage(message, mayHold);
    if (!sent)
        RemoveUser(userId);
    return sent;
}

bool CQBXUserManager::SendMessageToAllUsers(const CQBXMessage& message,
                                            std::vector<int32_t>& failedIds) {
    // RemoveUser erases from m_users and would invalidate this loop's iterator, so failed ids are
    // only noted here and removed afterwards. Ids already in failedIds on entry would be removed
    // too, so it must arrive empty.
    for (CQBXUser& user : m_users)
        if (!user.WriteMessage(message))
            failedIds.push_back(user.m_userId);
    const bool allSent = failedIds.empty();
    for (int32_t id : failedIds)
        RemoveUser(id);
    return allSent;
}

bool CQBXUserManager::ReceiveMessages(CQBXServerSocket* socket, int errorCode, int32_t& userId,
                                      std::vector<CQBXMessage>& batch, size_t& count) {
    count = 0;
    CQBXUser user = FindUserBySocket(socket);
    userId = user.m_userId;
    if (errorCode != 0 || user.m_userId <= 0)
        return false;
    do {
        // The batch grows but never shrinks here, so its messages are reused from turn to turn;
        // only the first `count` belong to this one. After a failed read `count` already includes
        // the slot that failed.
        if (count == batch.size())
            batch.emplace_back();
        if (!user.ReadMessage(batch[count++]))
            return false;
        // The rest waits for this connection's next turn, so that the
        // batch stays bounded and other connections get theirs.
        if (user.m_pSocket->m_stream.EndsTurn(count, qbx::kMaxMessagesPerTurn))
            break;
    } while (!user.IsBufferEmpty());
    return true;
}
