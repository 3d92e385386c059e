#include "DownloadSet.h"

#include "QBXDownloadClient.h"

CDownloadSet::CDownloadSet(CQBXDownloadClient& engine, ISetObserver& observer)
    : m_engine(engine), m_observer(observer) {
    m_nextTimer.setSingleShot(true);
    m_nextTimer.setInterval(0);
    m_nextTimer.callOnTimeout([this] {
        if (m_bRunning && !m_bInFile && m_engine.IsConnected())
            StartNext();
    });
}

CDownloadSet::~CDownloadSet() {
    // The engine may outlive the set: it must not ask it for files.
    if (m_bRunning)
        m_engine.SetNextFileSource(nullptr);
}

void CDownloadSet::Begin(const std::vector<std::string>& entries, const std::string& root) {
    QBX_ASSERT(!m_bRunning && !m_engine.IsDownloading(), "one set at a time");
    QBX_ASSERT(!entries.empty(), "a set has a file");
    m_plan = entries.size() == 1 ? std::vector<PlannedFile>{PlanSingleDownload(entries.front())}
                                 : PlanDownloads(entries, root);
    // The download folder is looked up once; every file goes below this descriptor.
    m_folders.Open(root);
    m_nNext = 0;
    m_bInFile = false;
    m_summary = {};
    m_summary.count = m_plan.size();
    m_bRunning = true;
    // One file that cannot be written must not cost the others; one alone
    // ends the connection as a window always did.
    const bool several = m_plan.size() > 1;
    m_engine.SetWriteFailureEndsFile(several);
    if (several)
        m_engine.SetNextFileSource(
            [this](CQBXDownloadClient::SNextFile& next) { return PeekNext(next); });
    else
        m_engine.SetNextFileSource(nullptr);
    StartNext();
}

void CDownloadSet::Stop() {
    if (!m_bRunning)
        return;
    m_bRunning = false;
    m_bInFile = false;
    m_bAwaitingList = false;
    m_nextTimer.stop();
    m_folders.Close();
    m_engine.SetNextFileSource(nullptr);
    m_engine.SetWriteFailureEndsFile(false);
}

const PlannedFile& CDownloadSet::Current() const {
    QBX_ASSERT(m_nNext > 0 && m_nNext <= m_plan.size(), "a set has a current file once it began");
    return m_plan[m_nNext - 1];
}

SSetFile CDownloadSet::FileAt(size_t index) const {
    QBX_ASSERT(index < m_plan.size(), "a file of the plan");
    const PlannedFile& file = m_plan[index];
    return {index + 1, m_plan.size(), file.refusal.empty() ? file.Relative() : file.entry};
}

void CDownloadSet::Record(size_t index, const SFileResult& result) {
    if (result.kind == EFileResult::arrived)
        ++m_summary.arrived;
    else
        m_summary.failures.push_back({FileAt(index).name, result});
}

void CDownloadSet::StartNext() {
    QBX_ASSERT(m_bRunning && !m_bInFile, "the next file starts once the one before has ended");
    while (m_bRunning && m_nNext < m_plan.size()) {
        const size_t index = m_nNext++;
        const PlannedFile& file = m_plan[index];
        SFileResult refused;
        refused.kind = EFileResult::notFetched;
        refused.entry = file.entry;
        if (!file.refusal.empty()) {
            refused.failure.reason = file.refusal;
            Record(index, refused);
            m_observer.OnFileEnded(FileAt(index), refused);
            continue;
        }
        CResult<SPreparedFolder> folder = m_folders.Prepare(index, file);
        if (!folder) {
            refused.failure = folder.Failure();
            Record(index, refused);
            m_observer.OnFileEnded(FileAt(index), refused);
            continue;
        }
        m_bInFile = true;
        m_observer.OnFileStarted(FileAt(index));
        // The target is created before this returns; its folder may close
        // then. Its end, whichever, comes as OnFileEnded.
        m_engine.StartDownload(file.entry, folder.Value().fd, folder.Value().path);
        return;
    }
    if (m_bRunning)
        Finish(false);
}

bool CDownloadSet::PeekNext(CQBXDownloadClient::SNextFile& next) {
    if (!m_bRunning || m_nNext >= m_plan.size() || !m_plan[m_nNext].refusal.empty())
        return false;
    // Its failure, if any, is told in its turn.
    CResult<SPreparedFolder> folder = m_folders.Prepare(m_nNext, m_plan[m_nNext]);
    if (!folder)
        return false;
    next.entry = m_plan[m_nNext].entry;
    next.folderFd = folder.Value().fd;
    next.folderPath = folder.Value().path;
    return true;
}

void CDownloadSet::Finish(bool connectionEnded) {
    m_summary.connectionEnded = connectionEnded;
    m_summary.notStarted = connectionEnded ? m_plan.size() - m_nNext : 0;
    Stop();
    m_observer.OnSetEnded(m_summary);
}

bool CDownloadSet::OnNoAnswer() {
    if (!m_reopen || !m_bRunning || m_plan.size() < 2 || !m_bInFile || !m_engine.IsDownloading())
        return false;
    SFileResult given;
    given.kind = EFileResult::noAnswer;
    given.entry = Current().entry;
    m_bInFile = false;
    Record(m_nNext - 1, given);
    m_observer.OnFileEnded(CurrentFile(), given);
    // The unanswered request's target goes with the connection (nothing of
    // it arrived, so nothing of it is left).
    m_bClosingToReopen = true;
    m_engine.CloseConnection();
    m_bClosingToReopen = false;
    if (!m_bRunning)
        return true;
    if (!m_reopen()) {
        if (m_bRunning)
            Finish(true);
        return true;
    }
    // The rest starts when the new connection's file list has come.
    m_bAwaitingList = true;
    return true;
}

void CDownloadSet::OnFileListAdded(const std::vector<std::string>& entries) {
    if (m_bAwaitingList) {
        m_bAwaitingList = false;
        if (m_bRunning && !m_bInFile)
            StartNext();
        return;
    }
    m_observer.OnFileListAdded(entries);
}

void CDownloadSet::OnFileListCleared() {
    if (m_bClosingToReopen)
        return;
    m_observer.OnFileListCleared();
    // Between two files no download is there to end with the connection.
    if (m_bRunning && !m_bInFile)
        Finish(true);
}

void CDownloadSet::OnProgressRange(uint32_t upper) {
    m_observer.OnProgressRange(upper);
}

void CDownloadSet::OnProgressPos(uint32_t position) {
    if (!m_bClosingToReopen)
        m_observer.OnProgressPos(position);
}

void CDownloadSet::OnProgressAdvance(uint32_t amount) {
    m_observer.OnProgressAdvance(amount);
}

void CDownloadSet::OnDisconnected(const SDisconnect& disconnect) {
    m_bAwaitingList = false;
    if (!m_bClosingToReopen)
        m_observer.OnDisconnected(disconnect);
}

void CDownloadSet::OnNotice(const SNotice& notice) {
    m_observer.OnNotice(notice);
}

void CDownloadSet::OnFileEnded(const SFileResult& result) {
    if (m_bClosingToReopen || !m_bRunning)
        return;
    QBX_ASSERT(m_bInFile, "the engine ends only the file the set started");
    m_bInFile = false;
    const size_t index = m_nNext - 1;
    Record(index, result);
    m_observer.OnFileEnded(FileAt(index), result);
    if (!m_bRunning)
        return; // stopped meanwhile
    if (result.kind == EFileResult::connectionLost) {
        Finish(true);
        return;
    }
    // The next file's request left already, and its answer may be the next
    // message: it starts now. Otherwise it goes out from the event loop,
    // after this end is handled; a file alone ends its set at once.
    if (m_engine.HasRequestAhead() || m_plan.size() == 1)
        StartNext();
    else
        m_nextTimer.start();
}
