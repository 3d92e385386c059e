#include "QBXDownloadClient.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "QBXClientTexts.h"
#include "platform/Exceptions.h"

namespace {

// The path a download is written to, or empty when there is none.
std::string TargetPath(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.find('\0') != std::string::npos)
        return {};
    std::string path = folder;
    if (path.back() != '/')
        path += '/';
    path += name;
    if (path.size() >= PATH_MAX)
        return {};
    return path;
}

} // namespace

std::string CQBXDownloadClient::FinalComponent(const std::string& entry) {
    // `:` is part of many Linux names; only a drive letter ends with it.
    const bool drive =
        entry.size() >= 2 && entry[1] == ':' &&
        ((entry[0] >= 'A' && entry[0] <= 'Z') || (entry[0] >= 'a' && entry[0] <= 'z'));
    const auto at = entry.find_last_of("\\/");
    if (at != std::string::npos)
        return entry.substr(at + 1);
    return drive ? entry.substr(2) : entry;
}

bool CQBXDownloadClient::GetTargetName(const std::string& entry, std::string& name) {
    std::string final = FinalComponent(entry);
    // No separator is left in it, so only these could leave the folder or
    // name no file at all.
    if (final.empty() || final == "." || final == ".." || final.find('\0') != std::string::npos)
        return false;
    name = std::move(final);
    return true;
}

void CQBXDownloadClient::SetRequestWindow(int window) {
    m_nRequestWindow = std::clamp(window, 1, kMaxRequestWindow);
}

namespace {
uint64_t RequestsFor(uint64_t length) {
    return (length + kChunkSize - 1) / kChunkSize + 1;
}
} // namespace

bool CQBXDownloadClient::RequestAhead() {
    static const CQBXMessage next(idRequestChunk);
    while (m_nRequestsSent < RequestsFor(m_nExpectedLength) &&
           m_nRequestsSent < m_nAnswers + uint64_t(m_nRequestWindow)) {
        if (!SendMessageToServer(next))
            return false;
        ++m_nRequestsSent;
    }
    return true;
}

int CQBXDownloadClient::ShowText(uint32_t id, unsigned type) {
    m_nLastTextShown = id;
    return MessageBox(LoadClientText(id), type);
}

bool CQBXDownloadClient::WriteTarget(const uint8_t* data, uint32_t count, bool flush) {
    if (m_bTargetFailed)
        return false;
    try {
        EmptyTargetOnce();
        if (flush)
            FlushTarget();
        else
            m_writer.Write(m_file, data, count);
        return true;
    } catch (const CFileException& error) {
        // A failed write throws on, which the engine takes as a failed receive.
        if (!m_bWriteFailureEndsFile)
            throw;
        m_writer.Discard();
        if (m_file.IsOpen())
            m_file.Close(); // what was written stays
        m_bTargetFailed = true;
        OnTargetWriteFailed(error);
        return false;
    }
}

void CQBXDownloadClient::FlushTarget() {
    if (m_file.IsOpen())
        m_writer.Flush(m_file);
    else
        m_writer.Discard();
}

void CQBXDownloadClient::OnDownload() {
    if (!UpdateData(true))
        return;
    std::string entry;
    if (!GetSelectedFileEntry(entry)) {
        ShowText(IDS_SELECT_FILE, MB_OK);
        return;
    }
    // A folder that cannot be made shows only as the file that cannot be.
    if (!m_strDownloadFolder.empty() && access(m_strDownloadFolder.c_str(), F_OK) != 0)
        mkdir(m_strDownloadFolder.c_str(), 0777);

    std::string name;
    std::string path;
    if (GetTargetName(entry, name))
        path = TargetPath(m_strDownloadFolder, name);
    // The old content stays until the server has answered, and a link put in
    // the target's place is refused rather than written through.
    if (path.empty() ||
        !m_file.Open(path, CFile::modeWrite | CFile::modeCreate | CFile::modeNoTruncate |
                               CFile::modeNoLinks | CFile::shareExclusive)) {
        ShowText(IDS_CREATE_FILE_FAILED, MB_OK | MB_ICONERROR);
        OnDownloadEnded(EDownloadResult::cannotCreateFile);
        return;
    }

    m_writer.Discard();
    m_bTargetFailed = false;
    m_nBytesReceived = 0;
    m_bLengthAnnounced = false;
    m_bTargetEmptied = false;
    CQBXMessage request(idRequestFile);
    request.Add(entry);
    if (!SendMessageToServer(request)) {
        // No request left, so nothing will ever end this download: stay idle
        // rather than hold the target open until some later disconnection.
        if (m_file.IsOpen())
            m_file.Close();
        UpdateControls();
        OnDownloadEnded(EDownloadResult::connectionLost);
        return;
    }
    m_bDownloading = true;
    UpdateControls();
}

void CQBXDownloadClient::EmptyTargetOnce() {
    if (m_bTargetEmptied)
        return;
    m_file.SetLength(0);
    m_bTargetEmptied = true;
}

void CQBXDownloadClient::EndDownload(EDownloadResult result) {
    m_file.Close();
    m_bDownloading = false;
    SetProgressPos(0);
    if (result == EDownloadResult::succeeded)
        ShowText(IDS_DOWNLOAD_SUCCEEDED, MB_OK);
    else
        ShowText(IDS_DOWNLOAD_INCOMPLETE, MB_OK | MB_ICONERROR);
    UpdateControls();
    OnDownloadEnded(result);
}

void CQBXDownloadClient::OnMessage(CQBXMessage& message) {
    switch (message.GetId()) {
    case idFileList:
        for (int i = 0; i < message.GetValueCount(); ++i) {
            const CQBXMessageData* value = message.ValueAt(i);
            AddFileEntry(value->m_type == CQBXMessageData::typeString ? value->m_string
                                                                      : std::string());
        }
        UpdateControls();
        break;
    case idFileLength: {
        // Answers that belong to no download of ours are not acted on.
        if (!m_bDownloading)
            return;
        EmptyTargetOnce();
        if (message.GetValueCount() > 0) {
            int32_t length = 0;
            message.GetAt(0, length);
            m_nFileLength = uint32_t(length);
            m_bLengthAnnounced = true;
        }
        SetProgressRange(m_nFileLength);
        m_nExpectedLength = m_nFileLength;
        m_nRequestsSent = 0;
        m_nAnswers = 0;
        // The length goes back with the first request.
        message.SetId(idRequestChunk);
        if (!SendMessageToServer(message))
            return;
        m_nRequestsSent = 1;
        // The server answers each request with one chunk, in order.
        RequestAhead();
        break;
    }
    case idFileChunk: {
        if (!m_bDownloading)
            return;
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        const CQBXMessageData* value = message.ValueAt(0);
        if (value && value->m_type == CQBXMessageData::typeBuffer) {
            data = value->m_buffer.m_pData;
            length = value->m_buffer.m_size;
        }
        // A longer chunk than the protocol allows is still written whole. A
        // failed write throws, which the engine takes as a failed receive.
        m_nChunkLength = length;
        WriteTarget(data, length, false);
        m_nBytesReceived += length;
        AdvanceProgress(length);
        // The last request that the length allows brought a chunk, not the
        // end: the file is longer by a multiple of 4 GiB.
        if (++m_nAnswers >= RequestsFor(m_nExpectedLength))
            m_nExpectedLength += uint64_t(1) << 32;
        RequestAhead();
        break;
    }
    case idEndOfFile:
        if (!m_bDownloading)
            return;
        if (!WriteTarget(nullptr, 0, true)) {
            m_bDownloading = false;
            SetProgressPos(0);
            UpdateControls();
            OnDownloadEnded(EDownloadResult::cannotWriteFile);
            break;
        }
        // The end is told by this message, so a server that sent less than
        // it announced (its file shrank) would otherwise pass for a success.
        EndDownload(m_bLengthAnnounced && m_nBytesReceived != m_nFileLength
                        ? EDownloadResult::incomplete
                        : EDownloadResult::succeeded);
        break;
    default:
        break;
    }
}

void CQBXDownloadClient::OnDisconnect(long reason) {
    uint32_t text = 0;
    switch (reason) {
    case closedByClient:
        text = IDS_DISCONNECTED;
        break;
    case serverStopped:
        text = IDS_SERVER_STOPPED;
        break;
    case sendFailed:
        text = IDS_SEND_FAILED;
        break;
    case receiveFailed:
        text = IDS_RECEIVE_FAILED;
        break;
    }
    if (m_bDownloading) {
        // What arrived reaches the disk before anyone is told; a write that
        // fails now leaves the prefix that was written.
        try {
            FlushTarget();
        } catch (const CFileException&) {
        }
    }
    if (text)
        ShowText(text, MB_OK | MB_ICONERROR);
    const bool wasDownloading = m_bDownloading;
    if (m_bDownloading) {
        // What has been written stays: the partial file is kept, closed.
        if (m_file.IsOpen())
            m_file.Close();
        m_bDownloading = false;
        SetProgressPos(0);
    }
    ClearFileList();
    UpdateControls();
    if (wasDownloading)
        OnDownloadEnded(EDownloadResult::connectionLost);
    OnDisconnected(reason);
}
