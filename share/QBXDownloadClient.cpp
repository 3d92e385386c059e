#include "QBXDownloadClient.h"

#include <utility>
#include <vector>

#include "DownloadOffer.h"
#include "EntryPath.h"
#include "QBXShareProtocol.h"
#include "platform/Exceptions.h"

namespace {

uint64_t RequestsFor(uint64_t length) {
    return (length + kChunkSize - 1) / kChunkSize + 1;
}

} // namespace

CQBXDownloadClient::CQBXDownloadClient(IDownloadObserver& observer) : m_observer(observer) {}

CQBXDownloadClient::~CQBXDownloadClient() {
    AbandonAhead();
}

bool CQBXDownloadClient::HoldsTarget() const {
    return (m_current.target && m_current.target->IsOpen()) ||
           (m_ahead.target && m_ahead.target->IsOpen());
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

bool CQBXDownloadClient::StartDownload(const std::string& entry, int folderFd,
                                       const std::string& folderPath) {
    QBX_ASSERT(!IsDownloading(), "a download starts once the one before has ended");
    if (HasRequestAhead()) {
        QBX_ASSERT(m_ahead.entry == entry, "the file asked for ahead starts next");
        m_current = std::exchange(m_ahead, SDownload{});
        m_writer.Discard();
        return true;
    }
    SDownload download;
    download.entry = entry;
    download.target = std::make_unique<CDownloadTarget>();
    // The old content stays until the download is whole, and a link put in
    // the target's place is refused rather than written through.
    CResult<std::string> name = TargetName(entry);
    CStatus opened = name ? download.target->OpenTarget(folderFd, folderPath, name.Value())
                          : CStatus(name.Failure());
    if (!opened) {
        SFileResult result;
        result.kind = EFileResult::cannotCreate;
        result.entry = entry;
        result.failure = opened.Failure();
        m_observer.OnFileEnded(result);
        return false;
    }
    download.offered = m_bOfferExtension;
    m_writer.Discard();
    const CQBXMessage request = FileRequest(entry, download.offered, *download.target);
    if (m_window.Follows())
        m_window.OnIdleRequestSent(CRequestWindow::Clock::now());
    // Idle until the request has left: a send that fails ends the connection
    // with no download to end, and then this one, which never began.
    if (!SendMessageToServer(request)) {
        download.target->Abandon();
        SFileResult result;
        result.kind = EFileResult::connectionLost;
        result.entry = entry;
        m_observer.OnFileEnded(result);
        return false;
    }
    download.phase = EPhase::requested;
    m_current = std::move(download);
    return true;
}

bool CQBXDownloadClient::RequestAhead() {
    QBX_ASSERT(IsDownloading(), "chunks are asked for during a download");
    static const CQBXMessage next(idRequestChunk);
    const uint64_t allowed = RequestsFor(m_current.expectedLength - m_current.resumedFrom);
    const auto window = uint64_t(m_window.Current());
    while (m_current.requestsSent < allowed &&
           m_current.requestsSent < m_current.answers + window) {
        if (!SendMessageToServer(next))
            return false;
        ++m_current.requestsSent;
    }
    // The server answers in order: after the exact count, the next file's
    // request is the one a client waiting for this end would send next.
    if (m_current.exactCount && !m_current.nextAsked && m_current.requestsSent == allowed &&
        m_window.Chosen() > 1)
        return RequestNextFile();
    return true;
}

bool CQBXDownloadClient::RequestNextFile() {
    m_current.nextAsked = true;
    SNextFile next;
    if (!m_nextSource || !m_nextSource(next))
        return true;
    QBX_ASSERT(m_ahead.phase == EPhase::idle, "one file is asked for ahead at a time");
    // A target that cannot be had now is told in its turn, when the front
    // end starts that file as usual.
    CResult<std::string> name = TargetName(next.entry);
    auto target = std::make_unique<CDownloadTarget>();
    if (!name || !target->OpenTarget(next.folderFd, next.folderPath, name.Value()))
        return true;
    m_ahead.entry = next.entry;
    m_ahead.target = std::move(target);
    m_ahead.offered = m_bOfferExtension;
    m_ahead.requestedAhead = true;
    m_ahead.phase = EPhase::requested;
    if (SendMessageToServer(FileRequest(next.entry, m_ahead.offered, *m_ahead.target)))
        return true;
    AbandonAhead();
    return false;
}

void CQBXDownloadClient::AbandonAhead() {
    if (m_ahead.target)
        m_ahead.target->Abandon();
    m_ahead = {};
}

void CQBXDownloadClient::PlaceTarget(uint64_t from) {
    if (m_current.placed)
        return;
    m_current.placed = true;
    if (!m_current.target->IsOpen())
        return;
    m_current.target->StartAt(from);
    m_current.resumedFrom = from;
    if (m_current.exactCount) {
        m_current.digest =
            m_hasher.NewStream(from > 0 ? m_current.target->PrefixHash() : CSha256());
        m_writer.HashInto(&m_hasher, m_current.digest);
    } else {
        m_writer.HashInto(nullptr, nullptr);
    }
}

bool CQBXDownloadClient::WriteTarget(const uint8_t* data, uint32_t count, bool flush) {
    if (m_current.writeFailure)
        return false;
    try {
        PlaceTarget(0);
        if (flush)
            FlushTarget();
        else
            m_writer.Write(*m_current.target, data, count);
        return true;
    } catch (const CFileException& error) {
        // A failed write throws on, which the engine takes as a failed receive.
        if (!m_bWriteFailureEndsFile)
            throw;
        m_writer.Discard();
        m_current.writeFailure =
            SFailure{"cannot be written", error.m_lOsError, m_current.target->PartPath()};
        m_current.target->Abandon(); // what was written stays, an empty .part does not
        SNotice notice;
        notice.id = ENotice::restDropped;
        notice.failure = *m_current.writeFailure;
        m_observer.OnNotice(notice);
        return false;
    }
}

void CQBXDownloadClient::FlushTarget() {
    if (m_current.target && m_current.target->IsOpen())
        m_writer.Flush(*m_current.target);
    else
        m_writer.Discard();
}

SFileResult CQBXDownloadClient::ResultOf(EFileResult kind) const {
    SFileResult result;
    result.kind = kind;
    result.entry = m_current.entry;
    result.resumedFrom = m_current.resumedFrom;
    result.received = m_current.received;
    return result;
}

void CQBXDownloadClient::EndDownload(EFileResult kind, SFailure failure, std::string serverReason) {
    QBX_ASSERT(IsDownloading(), "only a running download ends");
    // A damaged copy is worth nothing; a partial one is kept to be resumed,
    // unless nothing of it arrived.
    if (kind == EFileResult::damaged)
        m_current.target->Remove();
    else
        m_current.target->Abandon();
    m_writer.HashInto(nullptr, nullptr);
    SFileResult result = ResultOf(kind);
    result.failure = std::move(failure);
    result.serverReason = std::move(serverReason);
    // Idle before anyone is told: the next file may start from the event.
    m_current = {};
    m_observer.OnProgressPos(0);
    m_observer.OnFileEnded(result);
}

void CQBXDownloadClient::OnMessage(CQBXMessage& message) {
    if (m_bStopped)
        return;
    ++m_nMessages;
    try {
        switch (message.GetId()) {
        case idFileList:
            OnFileList(message);
            break;
        case idFileLength:
            OnFileLength(message);
            break;
        case idFileChunk:
            OnFileChunk(message);
            break;
        case idEndOfFile:
            // A download requested ahead has no end until its length came:
            // this one belongs to the file before, past its early end.
            if (IsDownloading() &&
                !(m_current.requestedAhead && m_current.phase == EPhase::requested))
                FinishFile(&message);
            break;
        default:
            break;
        }
    } catch (const CFileException& error) {
        // The engine ends the connection as a failed receive; this side's
        // reason goes with it.
        if (!m_connectionCause)
            m_connectionCause =
                SFailure{"cannot be written", error.m_lOsError,
                         m_current.target ? m_current.target->PartPath() : std::string()};
        throw;
    }
}

void CQBXDownloadClient::OnFileList(CQBXMessage& message) {
    std::vector<std::string> entries;
    entries.reserve(message.m_values.size());
    // The message is the engine's own copy: its texts move into the list.
    for (CQBXMessageData& value : message.m_values)
        entries.push_back(value.m_type == CQBXMessageData::typeString ? std::move(value.m_string)
                                                                      : std::string());
    m_observer.OnFileListAdded(entries);
}

void CQBXDownloadClient::OnFileLength(CQBXMessage& message) {
    // Answers that belong to no download of ours are not acted on.
    if (!IsDownloading())
        return;
    if (m_current.phase == EPhase::receiving && HasRequestAhead()) {
        // The answer to the request sent ahead: this file ended without its
        // end (a server that miscounted). The front end starts the next one
        // as the file ends, and this answer is that one's.
        FinishFile(nullptr);
        if (!IsDownloading() || m_current.phase != EPhase::requested)
            return;
    }
    m_current.phase = EPhase::receiving;
    std::string refusal;
    if (m_current.offered && ReadError(message, refusal)) {
        // Nothing more comes for this file: no chunk request goes out.
        EndDownload(EFileResult::refused, {}, std::move(refusal));
        return;
    }
    uint64_t length64 = 0;
    uint64_t from = 0;
    m_current.exactCount =
        m_current.offered &&
        ReadAcceptance(message, m_current.target->ResumeOffset(), from, length64);
    PlaceTarget(from);
    if (message.GetValueCount() > 0) {
        int32_t length = 0;
        message.GetAt(0, length);
        m_nFileLength = uint32_t(length);
        m_current.lengthAnnounced = true;
    }
    const uint64_t resumedFrom = m_current.resumedFrom;
    m_observer.OnProgressRange(m_nFileLength);
    if (resumedFrom > 0) {
        m_observer.OnProgressPos(uint32_t(resumedFrom));
        SNotice notice;
        notice.id = ENotice::resumingAt;
        notice.offset = resumedFrom;
        m_observer.OnNotice(notice);
    }
    // An observer may have ended the connection, and the download with it.
    if (!IsDownloading())
        return;
    m_current.expectedLength = m_current.exactCount ? length64 : m_nFileLength;
    m_current.requestsSent = 0;
    m_current.answers = 0;
    if (!m_current.requestedAhead && m_window.Follows())
        m_window.OnIdleRequestAnswered(CRequestWindow::Clock::now());
    // The length goes back with the first request, as an original client
    // sends it: without the values of our offer, echoed or not.
    if (m_current.offered && message.GetValueCount() > 1)
        message.m_values.resize(1);
    message.SetId(idRequestChunk);
    if (!SendMessageToServer(message))
        return;
    m_current.requestsSent = 1;
    // The server answers each request with one chunk, in order.
    RequestAhead();
}

void CQBXDownloadClient::OnFileChunk(const CQBXMessage& message) {
    if (!IsDownloading())
        return;
    // Until its length comes, a download requested ahead has no chunk: this
    // answers a request of the file before, past its early end.
    if (m_current.requestedAhead && m_current.phase == EPhase::requested)
        return;
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    const CQBXMessageData* value = message.ValueAt(0);
    if (value && value->m_type == CQBXMessageData::typeBuffer) {
        data = value->m_buffer.m_pData;
        length = value->m_buffer.m_size;
    }
    // A longer chunk than the protocol allows is still written whole.
    WriteTarget(data, length, false);
    m_current.received += length;
    m_observer.OnProgressAdvance(length);
    // An observer may have ended the connection, and the download with it.
    if (!IsDownloading())
        return;
    // The last request that the length allows brought a chunk, not the
    // end: the file is longer by a multiple of 4 GiB.
    if (++m_current.answers >= RequestsFor(m_current.expectedLength) && !m_current.exactCount)
        m_current.expectedLength += uint64_t(1) << 32;
    if (m_window.CountAnswer())
        m_window.Sample(CRequestWindow::Clock::now());
    RequestAhead();
}

void CQBXDownloadClient::FinishFile(const CQBXMessage* end) {
    if (!WriteTarget(nullptr, 0, true)) {
        // Nothing of the target is open any more: only what is told is left.
        SFailure failure = *m_current.writeFailure;
        m_writer.HashInto(nullptr, nullptr);
        SFileResult result = ResultOf(EFileResult::writeFailed);
        result.failure = std::move(failure);
        m_current = {};
        m_observer.OnProgressPos(0);
        m_observer.OnFileEnded(result);
        return;
    }
    // The end is told by a message, so a server that sent less than it
    // announced (its file shrank) would otherwise pass for a success.
    const bool whole =
        m_current.exactCount
            ? m_current.resumedFrom + m_current.received == m_current.expectedLength
            : !m_current.lengthAnnounced || uint32_t(m_current.received) == m_nFileLength;
    if (!whole || !end) {
        EndDownload(EFileResult::incomplete);
        return;
    }
    CSha256::Digest digest{};
    if (m_current.exactCount &&
        (!ReadEndDigest(*end, digest) || digest != m_hasher.Digest(m_current.digest))) {
        EndDownload(EFileResult::damaged);
        return;
    }
    m_writer.HashInto(nullptr, nullptr);
    const CStatus placed = m_current.target->Complete();
    if (placed)
        EndDownload(EFileResult::arrived);
    else
        EndDownload(EFileResult::cannotCreate, placed.Failure());
}

void CQBXDownloadClient::OnDisconnect(long reason) {
    m_bStopped = false;
    SDisconnect disconnect;
    disconnect.reason = reason;
    disconnect.duringDownload = IsDownloading();
    disconnect.localCause = std::exchange(m_connectionCause, std::nullopt);
    // A request sent ahead was never answered: nothing of its file is left.
    AbandonAhead();
    SFileResult result;
    if (disconnect.duringDownload) {
        // What arrived reaches the disk before anyone is told; a write that
        // fails now leaves the prefix that was written. The partial file is
        // kept, closed, unless nothing of it arrived.
        try {
            FlushTarget();
        } catch (const CFileException&) {
        }
        result = ResultOf(EFileResult::connectionLost);
        if (m_current.target)
            m_current.target->Abandon();
        m_writer.HashInto(nullptr, nullptr);
        m_current = {};
    }
    m_observer.OnDisconnected(disconnect);
    if (disconnect.duringDownload)
        m_observer.OnProgressPos(0);
    m_observer.OnFileListCleared();
    if (disconnect.duringDownload)
        m_observer.OnFileEnded(result);
}
