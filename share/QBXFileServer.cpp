#include "QBXFileServer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "DownloadOffer.h"
#include "QBXServerTexts.h"
#include "platform/Assert.h"
#include "platform/Exceptions.h"
#include "platform/Ticks.h"

namespace {

std::string RequestedName(const CQBXMessage& message) {
    const CQBXMessageData* value = message.ValueAt(0);
    if (!value || value->m_type != CQBXMessageData::typeString)
        return {};
    return value->m_string;
}

// The reason a client that made the offer is given for a file that cannot
// be opened.
std::string OpenFailureReason(int osError) {
    switch (osError) {
    case ENOENT:
        return kReasonMissing;
    case EWOULDBLOCK:
        return kReasonLocked;
    case EACCES:
    case EPERM:
        return kReasonNotReadable;
    }
    return osError != 0 ? std::strerror(osError) : kReasonNotReadable;
}

} // namespace

bool CQBXFileServer::OnIsPeerAccepted(uint32_t address) {
    if (m_allowed.Admits(address))
        return true;
    const uint32_t now = GetTickCount();
    if (m_bRefusalLogged && now - m_nLastRefusalLogged < 1000) {
        ++m_nRefusalsUnlogged;
        return false;
    }
    SServerEvent refused{EServerEvent::clientNotAllowed};
    refused.address = address;
    refused.othersRefused = std::exchange(m_nRefusalsUnlogged, 0);
    m_nLastRefusalLogged = now;
    m_bRefusalLogged = true;
    Tell(refused);
    return false;
}

bool CQBXFileServer::OnIsConnectionAccepted() {
    return GetUserCount() < m_nMaxClients;
}

SServerEvent CQBXFileServer::UserEvent(EServerEvent kind, int32_t userId, std::string name) const {
    SServerEvent event{kind};
    event.userId = userId;
    const auto it = m_addresses.find(userId);
    if (it != m_addresses.end())
        event.address = it->second;
    event.name = std::move(name);
    return event;
}

void CQBXFileServer::TakeSharedList() {
    m_listed.Take(m_observer.GetSharedFiles());
    m_bListTaken = true;
}

bool CQBXFileServer::IsShared(const std::string& name) {
    if (!m_bListTaken)
        TakeSharedList();
    return m_listed.IsShared(name);
}

void CQBXFileServer::OnConnect(int32_t userId) {
    const CQBXUser user = m_userManager.FindUserById(userId);
    QBX_ASSERT(userId > 0 && user.m_userId == userId && user.m_pSocket,
               "a user is told connected while it is in the table");
    // Nobody else is served from the list taken before: take it anew.
    if (!m_bListTaken || GetUserCount() <= 1)
        TakeSharedList();
    // Users removed without callbacks (a stop of the engine) left their files.
    const auto gone = [this](const auto& entry) {
        return m_userManager.FindUserById(entry.first).m_userId <= 0;
    };
    if (m_uploads.size() >= size_t(GetUserCount()))
        std::erase_if(m_uploads, gone);
    if (m_addresses.size() >= size_t(GetUserCount()))
        std::erase_if(m_addresses, gone);
    m_addresses[userId] = user.m_pSocket->GetPeerAddress();
    // The event is made first: a failed send below takes the address along
    // with the user.
    const SServerEvent connected = UserEvent(EServerEvent::clientConnected, userId);
    CQBXMessage message(idFileList);
    for (const std::string& item : m_listed.Paths())
        message.Add(item);
    SendMessageToUser(userId, message);
    Tell(connected);
}

void CQBXFileServer::OnMessage(int32_t userId, CQBXMessage& message) {
    // Requests that came in one batch after the client's leave notice belong
    // to a user that is gone; an answer would only report its departure again.
    if (m_userManager.FindUserById(userId).m_userId <= 0)
        return;
    switch (message.GetId()) {
    case idRequestFile:
        AnswerFileRequest(userId, message);
        break;
    case idRequestChunk:
        AnswerChunkRequest(userId, message);
        break;
    default:
        break;
    }
}

void CQBXFileServer::AnswerFileRequest(int32_t userId, CQBXMessage& message) {
    CloseFile(userId);
    const std::string name = RequestedName(message);
    if (!IsShared(name)) {
        Tell(UserEvent(EServerEvent::fileNotShared, userId, name));
        Refuse(userId, message, kReasonNotShared);
        return;
    }
    auto upload = std::make_unique<CUpload>();
    CFileException error;
    if (!upload->file.Open(name, CFile::modeRead | CFile::shareDenyWrite, &error)) {
        SServerEvent failed = UserEvent(EServerEvent::fileCannotBeOpened, userId, name);
        failed.osError = error.m_lOsError;
        Tell(failed);
        Refuse(userId, message, OpenFailureReason(error.m_lOsError));
        return;
    }
    // A link or another file put in the listed one's place is not served.
    if (!m_listed.IsListedFile(name, upload->file.m_hFile)) {
        Tell(UserEvent(EServerEvent::fileReplaced, userId, name));
        Refuse(userId, message, kReasonReplaced);
        return;
    }
    // Exactly the announced length is served, whatever happens to the file
    // meanwhile, so the client can tell a whole file from a short one. Files
    // of 4 GiB and more are sent whole; only the announced length wraps.
    const uint64_t length = upload->file.GetLength();
    uint64_t from = 0;
    if (!StartFrom(*upload, message, length, from)) {
        Tell(UserEvent(EServerEvent::fileCannotBeRead, userId, name));
        Refuse(userId, message, kReasonCannotBeRead);
        return;
    }
    upload->bytesLeft = length - from;
    message.SetId(idFileLength);
    message.SetAt(0, int32_t(uint32_t(length)));
    if (upload->offered)
        AcceptOffer(message, from, length);
    m_uploads[userId] = std::move(upload);
    // Made before the send, which takes the user's address when it fails.
    const SServerEvent started = UserEvent(EServerEvent::uploadStarted, userId, name);
    SendMessageToUser(userId, message);
    Tell(started);
}

bool CQBXFileServer::StartFrom(CUpload& upload, const CQBXMessage& request, uint64_t length,
                               uint64_t& from) {
    from = 0;
    upload.offered = HasOffer(request);
    if (!upload.offered)
        return true;
    CSha256::Digest prefix{};
    const uint64_t offset = ReadOfferedResume(request, prefix);
    if (offset > 0 && offset <= length) {
        if (!HashFilePrefix(upload.file.m_hFile, offset, upload.prefix))
            return false;
        if (upload.prefix.Current() == prefix) {
            from = offset;
        } else {
            // The file changed since the client's copy began: all of it again.
            upload.prefix.Reset();
            if (!HashFilePrefix(upload.file.m_hFile, 0, upload.prefix))
                return false;
        }
    }
    upload.digest = m_hasher.NewStream(upload.prefix);
    upload.reader.HashInto(&m_hasher, upload.digest, length - from);
    return true;
}

void CQBXFileServer::Refuse(int32_t userId, CQBXMessage& message, const std::string& reason) {
    if (!HasOffer(message))
        return;
    message.SetId(idFileLength);
    SetError(message, reason);
    SendMessageToUser(userId, message);
}

void CQBXFileServer::AnswerChunkRequest(int32_t userId, CQBXMessage& message) {
    const auto it = m_uploads.find(userId);
    // A request left over from a finished or refused transfer.
    if (it == m_uploads.end())
        return;
    CUpload& upload = *it->second;
    // A file that shrank since it was opened ends early; one that grew ends
    // at the length that was announced.
    const auto wanted = uint32_t(std::min<uint64_t>(kChunkSize, upload.bytesLeft));
    uint32_t got = 0;
    const uint8_t* chunk = nullptr;
    try {
        if (wanted > 0)
            chunk = upload.reader.Next(upload.file, wanted, got);
    } catch (const CFileException& error) {
        SServerEvent failed =
            UserEvent(EServerEvent::fileCannotBeRead, userId, upload.file.GetFilePath());
        failed.osError = error.m_lOsError;
        const bool offered = upload.offered;
        CloseFile(userId);
        Tell(failed);
        if (offered) {
            message.SetId(idEndOfFile);
            SetError(message, kReasonCannotBeRead);
            SendMessageToUser(userId, message);
        }
        return;
    }
    QBX_ASSERT(got <= wanted, "a block reader gives at most the bytes asked for");
    upload.bytesLeft -= got;
    if (got > 0) {
        message.SetId(idFileChunk);
        message.SetAt(0, chunk, got);
    } else {
        message.SetId(idEndOfFile);
        if (upload.offered) {
            upload.reader.FlushHash();
            SetEndDigest(message, m_hasher.Digest(upload.digest));
        }
        const SServerEvent completed =
            UserEvent(EServerEvent::uploadCompleted, userId, upload.file.GetFilePath());
        CloseFile(userId);
        Tell(completed);
    }
    SendMessageToUser(userId, message);
}

void CQBXFileServer::OnDisconnect(int32_t userId, int reason) {
    QBX_ASSERT(m_userManager.FindUserById(userId).m_userId <= 0,
               "a departure is told once the user has left the table");
    SServerEvent departed = UserEvent(EServerEvent::clientDisconnected, userId);
    departed.reason = reason;
    m_addresses.erase(userId);
    // Closed before the front end hears of it, which may wait on a box.
    CloseFile(userId);
    Tell(departed);
    m_observer.UpdateControls();
}

// Connections wait in the listen queue meanwhile; the served clients go on.
void CQBXFileServer::OnAcceptPaused() {
    Tell(SServerEvent{EServerEvent::acceptPaused});
}

void CQBXFileServer::ReportStarted() {
    QBX_ASSERT(IsStarted(), "a start is told once the server listens");
    SServerEvent started{EServerEvent::started};
    started.port = int32_t(GetListeningPort());
    Tell(started);
}

void CQBXFileServer::StopServer(bool announce) {
    if (announce)
        Tell(SServerEvent{EServerEvent::stopped});
    m_uploads.clear();
    Stop();
    // The users went without callbacks.
    m_uploads.clear();
    m_addresses.clear();
    m_bListTaken = false;
    m_listed.Clear();
    m_observer.UpdateControls();
}

size_t CQBXFileServer::GetOpenFileCount() const {
    return m_uploads.size();
}

CFile* CQBXFileServer::GetServedFile(int32_t userId) {
    const auto it = m_uploads.find(userId);
    return it == m_uploads.end() ? nullptr : &it->second->file;
}

void CQBXFileServer::CloseFile(int32_t userId) {
    m_uploads.erase(userId);
}
