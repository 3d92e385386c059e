#include "QBXFileServer.h"

#include <algorithm>

#include "DisplayText.h"
#include "QBXServerTexts.h"
#include "platform/Exceptions.h"

namespace {

std::string RequestedName(const CQBXMessage& message) {
    const CQBXMessageData* value = message.ValueAt(0);
    if (!value || value->m_type != CQBXMessageData::typeString)
        return {};
    return value->m_string;
}

// A log line about a file that a client named: the name may hold any byte.
std::string FileLine(const char* pattern, const std::string& name) {
    return FormatText(pattern, EscapeControlBytes(name));
}

} // namespace

// One client at a time: the open file and the chunk buffer are not per user.
bool CQBXFileServer::OnIsConnectionAccepted() {
    return GetUserCount() == 0;
}

void CQBXFileServer::OnConnect(int32_t userId) {
    CQBXMessage message(idFileList);
    for (const std::string& item : GetSharedFiles())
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
    case idRequestFile: {
        CloseFile();
        const std::string name = RequestedName(message);
        const std::vector<std::string> shared = GetSharedFiles();
        // The protocol has no refusal; the client simply gets no answer.
        if (std::find(shared.begin(), shared.end(), name) == shared.end()) {
            AddActivity(FileLine(kTextFileNotShared, name));
            return;
        }
        if (!m_file.Open(name, CFile::modeRead | CFile::shareDenyWrite)) {
            AddActivity(FileLine(kTextFileCannotBeOpened, name));
            return;
        }
        // Exactly the announced length is served, whatever happens to the
        // file meanwhile, so the client can tell a whole file from a short
        // one. Files of 4 GiB and more are sent whole; only the announced
        // length wraps.
        m_nBytesLeft = m_file.GetLength();
        message.SetId(idFileLength);
        message.SetAt(0, int32_t(uint32_t(m_nBytesLeft)));
        SendMessageToUser(userId, message);
        AddActivity(FileLine(kTextUploadStarted, name));
        break;
    }
    case idRequestChunk: {
        // A request left over from a finished or refused transfer.
        if (!m_file.IsOpen())
            return;
        const uint8_t* chunk = nullptr;
        try {
            chunk = ReadChunk(m_nChunkLength);
        } catch (const CFileException&) {
            const std::string name = m_file.GetFilePath();
            CloseFile();
            m_nChunkLength = 0;
            AddActivity(FileLine(kTextFileCannotBeRead, name));
            return;
        }
        if (m_nChunkLength > 0) {
            message.SetId(idFileChunk);
            message.SetAt(0, chunk, m_nChunkLength);
        } else {
            message.SetId(idEndOfFile);
            CloseFile();
            AddActivity(kTextUploadCompleted);
        }
        SendMessageToUser(userId, message);
        break;
    }
    default:
        break;
    }
}

// A file that shrank since it was opened ends early; one that grew ends at
// the length that was announced.
const uint8_t* CQBXFileServer::ReadChunk(uint32_t& got) {
    const auto wanted = uint32_t(std::min<uint64_t>(kChunkSize, m_nBytesLeft));
    got = 0;
    const uint8_t* chunk = wanted > 0 ? m_reader.Next(m_file, wanted, got) : nullptr;
    m_nBytesLeft -= got;
    return chunk;
}

void CQBXFileServer::OnDisconnect(int32_t, int reason) {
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
    CloseFile();
    if (text)
        MessageBox(text, MB_OK | MB_ICONERROR);
    UpdateControls();
}

// Connections wait in the listen queue meanwhile; the served client goes on.
void CQBXFileServer::OnAcceptPaused() {
    AddActivity("Out of file descriptors: new connections wait.");
}

void CQBXFileServer::StopServer() {
    AddActivity(kTextServerStopped);
    CloseFile();
    Stop();
    UpdateControls();
}

void CQBXFileServer::CloseFile() {
    if (m_file.IsOpen())
        m_file.Close();
    m_reader.Reset();
}
