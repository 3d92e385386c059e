#include "QBXDownloadClient.h"

#include <cassert>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "DownloadOffer.h"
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

std::string PathFor(const std::string& entry, const std::string& folder) {
    std::string name;
    return CQBXDownloadClient::GetTargetName(entry, name) ? TargetPath(folder, name)
                                                          : std::string();
}

uint64_t RequestsFor(uint64_t length) {
    return (length + kChunkSize - 1) / kChunkSize + 1;
}

} // namespace

CQBXDownloadClient::~CQBXDownloadClient() {
    AbandonNextFile();
}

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

bool CQBXDownloadClient::RequestAhead() {
    static const CQBXMessage next(idRequestChunk);
    const uint64_t allowed = RequestsFor(m_nExpectedLength - m_nResumedFrom);
    const auto window = uint64_t(m_window.Current());
    while (m_nRequestsSent < allowed && m_nRequestsSent < m_nAnswers + window) {
        if (!SendMessageToServer(next))
            return false;
        ++m_nRequestsSent;
    }
    // The server answers in order: after the exact count, the next file's
    // request is the one a client waiting for this end would send next.
    if (m_bExactCount && !m_bNextAsked && m_nRequestsSent == allowed && m_window.Chosen() > 1)
        return RequestNextFile();
    return true;
}

bool CQBXDownloadClient::RequestNextFile() {
    m_bNextAsked = true;
    std::string entry;
    std::string folder;
    if (!GetNextDownload(entry, folder))
        return true;
    // A target that cannot be had now is reported in its turn, when the
    // front end starts that file as usual.
    const std::string path = PathFor(entry, folder);
    if (path.empty() || !m_nextFile.OpenTarget(path))
        return true;
    m_strNextEntry = entry;
    m_strNextPath = path;
    m_bNextOffered = m_bOfferExtension;
    m_bNextRequested = true;
    if (SendMessageToServer(FileRequest(entry, m_bNextOffered, m_nextFile)))
        return true;
    AbandonNextFile();
    return false;
}

void CQBXDownloadClient::AbandonNextFile() {
    m_nextFile.Abandon();
    m_bNextRequested = false;
}

CQBXMessage CQBXDownloadClient::FileRequest(const std::string& entry, bool offer,
                                            CDownloadTarget& target) {
    CQBXMessage request(idRequestFile);
    request.Add(entry);
    if (offer) {
        const uint64_t resume = target.PrepareResume();
        AddOffer(request, resume, resume ? target.PrefixHash().Current() : CSha256::Digest{});
    }
    return request;
}

void CQBXDownloadClient::BeginDownload(bool offered, bool requestedAhead) {
    m_writer.Discard();
    m_bTargetFailed = false;
    m_nBytesReceived = 0;
    m_nReceived = 0;
    m_nResumedFrom = 0;
    m_bLengthAnnounced = false;
    m_bTargetEmptied = false;
    m_bOffered = offered;
    m_bExactCount = false;
    m_bLengthSeen = false;
    m_bRequestedAhead = requestedAhead;
    m_bNextAsked = false;
    m_nRequestsSent = 0;
    m_nAnswers = 0;
}

int CQBXDownloadClient::ShowText(uint32_t id, unsigned type, const std::string& arg) {
    m_nLastTextShown = id;
    std::string text = LoadClientText(id);
    const auto at = text.find("%s");
    if (at != std::string::npos)
        text.replace(at, 2, arg);
    return MessageBox(text, type);
}

bool CQBXDownloadClient::WriteTarget(const uint8_t* data, uint32_t count, bool flush) {
    if (m_bTargetFailed)
        return false;
    try {
        PlaceTargetOnce(0);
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
        m_file.Abandon(); // what was written stays, an empty .part does not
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
    if (m_bNextRequested) {
        StartRequestedDownload(entry);
        return;
    }
    // A folder that cannot be made shows only as the file that cannot be.
    if (!m_strDownloadFolder.empty() && access(m_strDownloadFolder.c_str(), F_OK) != 0)
        mkdir(m_strDownloadFolder.c_str(), 0777);

    // The old content stays until the download is whole, and a link put in
    // the target's place is refused rather than written through.
    const std::string path = PathFor(entry, m_strDownloadFolder);
    if (path.empty() || !m_file.OpenTarget(path)) {
        ShowText(IDS_CREATE_FILE_FAILED, MB_OK | MB_ICONERROR);
        OnDownloadEnded(EDownloadResult::cannotCreateFile);
        return;
    }

    BeginDownload(m_bOfferExtension, false);
    const CQBXMessage request = FileRequest(entry, m_bOffered, m_file);
    if (m_window.Follows())
        m_window.OnIdleRequestSent(CRequestWindow::Clock::now());
    if (!SendMessageToServer(request)) {
        // No request left, so nothing will ever end this download: stay idle
        // rather than hold the target open until some later disconnection.
        m_file.Abandon();
        UpdateControls();
        OnDownloadEnded(EDownloadResult::connectionLost);
        return;
    }
    m_bDownloading = true;
    UpdateControls();
}

void CQBXDownloadClient::StartRequestedDownload(const std::string& entry) {
    assert(entry == m_strNextEntry && PathFor(entry, m_strDownloadFolder) == m_strNextPath &&
           "the file named by GetNextDownload starts next");
    (void)entry;
    m_file.TakeOver(m_nextFile);
    m_bNextRequested = false;
    BeginDownload(m_bNextOffered, true);
    m_bDownloading = true;
    UpdateControls();
}

void CQBXDownloadClient::PlaceTargetOnce(uint64_t from) {
    if (m_bTargetEmptied)
        return;
    m_bTargetEmptied = true;
    if (!m_file.IsOpen())
        return;
    m_file.StartAt(from);
    m_nResumedFrom = from;
    if (m_bExactCount) {
        m_digest = m_hasher.NewStream(from > 0 ? m_file.PrefixHash() : CSha256());
        m_writer.HashInto(&m_hasher, m_digest);
    } else {
        m_writer.HashInto(nullptr, nullptr);
    }
}

void CQBXDownloadClient::EndDownload(EDownloadResult result) {
    // A damaged copy is worth nothing; a partial one is kept to be resumed,
    // unless nothing of it arrived.
    if (result == EDownloadResult::damaged)
        m_file.Remove();
    else
        m_file.Abandon();
    m_writer.HashInto(nullptr, nullptr);
    m_bDownloading = false;
    SetProgressPos(0);
    switch (result) {
    case EDownloadResult::succeeded:
        ShowText(IDS_DOWNLOAD_SUCCEEDED, MB_OK);
        break;
    case EDownloadResult::cannotCreateFile:
        ShowText(IDS_CREATE_FILE_FAILED, MB_OK | MB_ICONERROR);
        break;
    case EDownloadResult::damaged:
        ShowText(IDS_DOWNLOAD_DAMAGED, MB_OK | MB_ICONERROR);
        break;
    case EDownloadResult::refusedByServer:
        ShowText(IDS_FILE_REFUSED, MB_OK | MB_ICONERROR, m_strRefusal);
        break;
    default:
        ShowText(IDS_DOWNLOAD_INCOMPLETE, MB_OK | MB_ICONERROR);
        break;
    }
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
        if (m_bLengthSeen && m_bNextRequested) {
            // The answer to the request sent ahead: this file ended without
            // its end (a server that miscounted).
            FinishFile(nullptr);
            if (!m_bDownloading || m_bLengthSeen)
                return;
        }
        m_bLengthSeen = true;
        if (m_bOffered && ReadError(message, m_strRefusal)) {
            // Nothing more comes for this file: no chunk request goes out.
            EndDownload(EDownloadResult::refusedByServer);
            return;
        }
        uint64_t length64 = 0;
        uint64_t from = 0;
        m_bExactCount =
            m_bOffered && ReadAcceptance(message, m_file.ResumeOffset(), from, length64);
        PlaceTargetOnce(from);
        if (message.GetValueCount() > 0) {
            int32_t length = 0;
            message.GetAt(0, length);
            m_nFileLength = uint32_t(length);
            m_bLengthAnnounced = true;
        }
        SetProgressRange(m_nFileLength);
        if (m_nResumedFrom > 0)
            SetProgressPos(uint32_t(m_nResumedFrom));
        m_nExpectedLength = m_bExactCount ? length64 : m_nFileLength;
        m_nRequestsSent = 0;
        m_nAnswers = 0;
        if (!m_bRequestedAhead && m_window.Follows())
            m_window.OnIdleRequestAnswered(CRequestWindow::Clock::now());
        // The length goes back with the first request, as an original
        // client sends it: without the values of our offer, echoed or not.
        if (m_bOffered && message.GetValueCount() > 1)
            message.m_values.resize(1);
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
        // Until its length comes, a download requested ahead has no chunk:
        // this answers a request of the file before, past its early end.
        if (m_bRequestedAhead && !m_bLengthSeen)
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
        m_nReceived += length;
        AdvanceProgress(length);
        // The last request that the length allows brought a chunk, not the
        // end: the file is longer by a multiple of 4 GiB.
        if (++m_nAnswers >= RequestsFor(m_nExpectedLength) && !m_bExactCount)
            m_nExpectedLength += uint64_t(1) << 32;
        if (m_window.CountAnswer())
            m_window.Sample(CRequestWindow::Clock::now());
        RequestAhead();
        break;
    }
    case idEndOfFile:
        if (!m_bDownloading || (m_bRequestedAhead && !m_bLengthSeen))
            return;
        FinishFile(&message);
        break;
    default:
        break;
    }
}

void CQBXDownloadClient::FinishFile(const CQBXMessage* end) {
    if (!WriteTarget(nullptr, 0, true)) {
        m_writer.HashInto(nullptr, nullptr);
        m_bDownloading = false;
        SetProgressPos(0);
        UpdateControls();
        OnDownloadEnded(EDownloadResult::cannotWriteFile);
        return;
    }
    // The end is told by a message, so a server that sent less than it
    // announced (its file shrank) would otherwise pass for a success.
    const bool whole = m_bExactCount ? m_nResumedFrom + m_nReceived == m_nExpectedLength
                                     : !m_bLengthAnnounced || m_nBytesReceived == m_nFileLength;
    if (!whole || !end) {
        EndDownload(EDownloadResult::incomplete);
        return;
    }
    CSha256::Digest digest{};
    if (m_bExactCount && (!ReadEndDigest(*end, digest) || digest != m_hasher.Digest(m_digest))) {
        EndDownload(EDownloadResult::damaged);
        return;
    }
    m_writer.HashInto(nullptr, nullptr);
    EndDownload(m_file.Complete() ? EDownloadResult::succeeded : EDownloadResult::cannotCreateFile);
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
    // A request sent ahead was never answered: nothing of its file is left.
    AbandonNextFile();
    const bool wasDownloading = m_bDownloading;
    if (m_bDownloading) {
        // What has been written stays: the partial file is kept, closed,
        // unless nothing of it arrived.
        m_file.Abandon();
        m_writer.HashInto(nullptr, nullptr);
        m_bDownloading = false;
        SetProgressPos(0);
    }
    ClearFileList();
    UpdateControls();
    if (wasDownloading)
        OnDownloadEnded(EDownloadResult::connectionLost);
    OnDisconnected(reason);
}
