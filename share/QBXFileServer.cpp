#include "QBXFileServer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "DisplayText.h"
#include "DownloadOffer.h"
#include "QBXServerTexts.h"
#include "platform/AddressText.h"
#include "platform/Exceptions.h"
#include "platform/Ticks.h"

namespace {

std::string RequestedName(const CQBXMessage& message) {
    const CQBXMessageData* value = message.ValueAt(0);
    if (!value || value->m_type != CQBXMessageData::typeString)
        return {};
    return value->m_string;
}

// A log line about a file that a client named: the name may hold any byte.
std::string FileLine(const char* pattern, const std::string& name) {
    return FormatText(pattern, ShownName(name));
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
    std::string line = FormatText(kTextClientNotAllowed, qbx::AddressText(address));
    if (m_nRefusalsUnlogged > 0)
        line += " (" + std::to_string(m_nRefusalsUnlogged) + " more refused before it)";
    m_nRefusalsUnlogged = 0;
    m_nLastRefusalLogged = now;
    m_bRefusalLogged = true;
    AddActivity(line);
    return false;
}

bool CQBXFileServer::OnIsConnectionAccepted() {
    return GetUserCount() < m_nMaxClients;
}

void CQBXFileServer::TakeSharedList() {
    m_listed.Take(GetSharedFiles());
    m_bListTaken = true;
}

bool CQBXFileServer::IsShared(const std::string& name) {
    if (!m_bListTaken)
        TakeSharedList();
    return m_listed.IsShared(name);
}

void CQBXFileServer::OnConnect(int32_t userId) {
    // Nobody else is served from the list taken before: take it anew.
    if (!m_bListTaken || GetUserCount() <= 1)
        TakeSharedList();
    // Users removed without callbacks (a stop of the engine) left their files.
    if (m_uploads.size() >= size_t(GetUserCount()))
        std::erase_if(m_uploads, [this](const auto& entry) {
            return m_userManager.FindUserById(entry.first).m_userId <= 0;
        });
    CQBXMessage message(idFileList);
    for (const std::string& item : m_listed.Paths())
        message.Add(item);
    SendMessageToUser(userId, message);
    AddActivity(kTextClientConnected);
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
        AddActivity(FileLine(kTextFileNotShared, name));
        Refuse(userId, message, kReasonNotShared);
        return;
    }
    auto upload = std::make_unique<CUpload>();
    CFileException error;
    if (!upload->file.Open(name, CFile::modeRead | CFile::shareDenyWrite, &error)) {
        AddActivity(FileLine(kTextFileCannotBeOpened, name));
        Refuse(userId, message, OpenFailureReason(error.m_lOsError));
        return;
    }
    // A link or another file put in the listed one's place is not served.
    if (!m_listed.IsListedFile(name, upload->file.m_hFile)) {
        AddActivity(FileLine(kTextFileReplaced, name));
        Refuse(userId, message, kReasonReplaced);
        return;
    }
    // Exactly the announced length is served, whatever happens to the file
    // meanwhile, so the client can tell a whole file from a short one. Files
    // of 4 GiB and more are sent whole; only the announced length wraps.
    const uint64_t length = upload->file.GetLength();
    uint64_t from = 0;
    if (!StartFrom(*upload, message, length, from)) {
        AddActivity(FileLine(kTextFileCannotBeRead, name));
        Refuse(userId, message, kReasonCannotBeRead);
        return;
    }
    upload->bytesLeft = length - from;
    message.SetId(idFileLength);
    message.SetAt(0, int32_t(uint32_t(length)));
    if (upload->offered)
        AcceptOffer(message, from, length);
    m_uploads[userId] = std::move(upload);
    SendMessageToUser(userId, message);
    AddActivity(FileLine(kTextUploadStarted, name));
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
    } catch (const CFileException&) {
        const std::string name = upload.file.GetFilePath();
        const bool offered = upload.offered;
        CloseFile(userId);
        AddActivity(FileLine(kTextFileCannotBeRead, name));
        if (offered) {
            message.SetId(idEndOfFile);
            SetError(message, kReasonCannotBeRead);
            SendMessageToUser(userId, message);
        }
        return;
    }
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
        CloseFile(userId);
        AddActivity(kTextUploadCompleted);
    }
    SendMessageToUser(userId, message);
}

void CQBXFileServer::OnDisconnect(int32_t userId, int reason) {
    const char* text = nullptr;
    switch (reason) {
    case userClosed:
        text = kTextClientClosed;
        break;
    case sendError:
        text = kTextSendError;
        break;
    case receiveError:
        text = kTextReceiveError;
        break;
    }
    AddActivity(kTextClientDisconnected);
    CloseFile(userId);
    // One box at a time: a departure while one is open goes to the log only.
    // Each box would otherwise open inside the last one's modal loop, and a
    // host that comes and goes fast enough would exhaust the stack.
    if (text && !m_bDepartureBoxOpen) {
        m_bDepartureBoxOpen = true;
        MessageBox(text, MB_OK | MB_ICONERROR);
        m_bDepartureBoxOpen = false;
    }
    UpdateControls();
}

// Connections wait in the listen queue meanwhile; the served clients go on.
void CQBXFileServer::OnAcceptPaused() {
    AddActivity("Out of file descriptors: new connections wait.");
}

void CQBXFileServer::StopServer() {
    AddActivity(kTextServerStopped);
    m_uploads.clear();
    Stop();
    // The users went without callbacks.
    m_uploads.clear();
    m_bListTaken = false;
    m_listed.Clear();
    UpdateControls();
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
