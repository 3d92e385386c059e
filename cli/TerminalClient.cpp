#include "TerminalClient.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "DisplayText.h"
#include "Options.h"
#include "QBXClientTexts.h"
#include "platform/Exceptions.h"
#include "platform/Socket.h"

namespace {

void PrintLine(FILE* out, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

} // namespace

CTerminalDownloadClient::CTerminalDownloadClient(Mode mode, FetchRequest request,
                                                 int timeoutSeconds, bool showProgress)
    : m_mode(mode), m_request(std::move(request)), m_nTimeoutSeconds(timeoutSeconds),
      m_bShowProgress(showProgress), m_progress(stderr) {
    // Restarting a timer, or even reading the clock, for every chunk would
    // cost more than handling the chunk; a periodic look at whether messages
    // came since the last look is enough.
    m_timer.setInterval(std::min(timeoutSeconds * 1000, 250));
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
        if (m_nMessages != m_nMessagesLooked) {
            m_nMessagesLooked = m_nMessages;
            m_sinceMessage.start();
        } else if (m_sinceMessage.hasExpired(qint64(m_nTimeoutSeconds) * 1000)) {
            OnTimeout();
        }
    });
}

bool CTerminalDownloadClient::Start(const std::string& host, uint32_t port) {
    m_strHost = host;
    m_nPort = port;
    // Connecting waits like any other wait: for --timeout at most.
    SetConnectTimeoutMs(std::min(m_nTimeoutSeconds * 1000, GetWaits().stallTimeoutMs));
    const bool connected = OpenConnection(host, port);
    if (!connected && InterruptPending()) {
        Interrupt();
        return false;
    }
    if (!connected) {
        const bool refused = m_pConnectFailure && !m_pConnectFailure->empty();
        PrintLine(stderr, refused ? *m_pConnectFailure : LoadClientText(IDS_CONNECT_FAILED));
        m_nExitCode = exitFailure;
        return false;
    }
    m_sinceMessage.start();
    m_timer.start();
    return true;
}

void CTerminalDownloadClient::Interrupt() {
    if (!m_bInterrupted) {
        m_bInterrupted = true;
        PrintLine(stderr, "qbxshare: interrupted.");
    }
    Finish(exitFailure);
}

void CTerminalDownloadClient::Finish(int code) {
    if (m_bFinishing)
        return;
    // A signal ends the waits on the server first: the command ends for the
    // signal, not for the failure that it caused.
    if (!m_bInterrupted && InterruptPending()) {
        Interrupt();
        return;
    }
    m_bFinishing = true;
    m_nExitCode = code;
    m_timer.stop();
    // Leave from the event loop, not from inside the engine's callbacks.
    QTimer::singleShot(0, [this] {
        m_bLeaving = true;
        CloseConnection();
        if (m_bShowProgress)
            m_progress.Finish();
        QCoreApplication::exit(m_nExitCode);
    });
}

void CTerminalDownloadClient::AddFileEntry(const std::string& name) {
    m_entries.push_back(name);
    if (m_mode == Mode::list)
        PrintLine(stdout, EscapeControlBytes(name));
}

bool CTerminalDownloadClient::GetSelectedFileEntry(std::string& name) const {
    if (!m_bHaveSelection)
        return false;
    name = m_strSelected;
    return true;
}

void CTerminalDownloadClient::SetProgressRange(uint32_t upper) {
    if (m_bShowProgress)
        m_progress.Start(upper);
}

// The bar's line ends with the download (OnDownloadEnded), not here; a
// position is set otherwise only when a resumed download starts.
void CTerminalDownloadClient::SetProgressPos(uint32_t) {
    // The position wraps at 4 GiB, like the range; the offset does not.
    const uint64_t offset = GetResumeOffset();
    if (offset == 0 || !m_bDownloading)
        return;
    if (m_bShowProgress)
        m_progress.Resume(offset);
    else
        PrintLine(stdout, CurrentName() + ": " + ResumingText(offset));
}

std::string CTerminalDownloadClient::CurrentName() const {
    if (m_bSeveral && m_nNext > 0)
        return Printable(m_plan[m_nNext - 1].Relative());
    std::string name;
    return Printable(GetTargetName(m_strSelected, name) ? name : m_strSelected);
}

void CTerminalDownloadClient::AdvanceProgress(uint32_t amount) {
    m_nFileBytes += amount;
    if (m_bShowProgress)
        m_progress.Advance(amount);
}

int CTerminalDownloadClient::MessageBox(const std::string& text, unsigned type) {
    const bool question = (type & MB_TYPEMASK) == MB_YESNO;
    // Our own leaving: its closing text is no news to the user; nor is the
    // failure of a wait that a signal ended.
    if (m_bLeaving || m_bInterrupted || m_bReconnecting || InterruptPending())
        return IDOK;
    // With several files each one gets a line of its own that names it.
    if (m_bSeveral && LastTextShown() == IDS_DOWNLOAD_SUCCEEDED)
        return IDOK;
    if (m_bShowProgress)
        m_progress.Finish();
    const bool error = question || (type & MB_ICONMASK) == MB_ICONERROR;
    // With several files, a text about one of them names it.
    const uint32_t shown = LastTextShown();
    if (m_bSeveral && (shown == IDS_CREATE_FILE_FAILED || shown == IDS_DOWNLOAD_INCOMPLETE ||
                       shown == IDS_DOWNLOAD_DAMAGED || shown == IDS_FILE_REFUSED))
        PrintLine(stderr, "qbxshare: " + CurrentName() + ": " + text);
    else
        PrintLine(error ? stderr : stdout, text);
    return question ? IDYES : IDOK;
}

void CTerminalDownloadClient::OnDownloadEnded(EDownloadResult result) {
    if (m_bReconnecting)
        return;
    if (!m_bSeveral) {
        if (m_bShowProgress)
            m_progress.Finish();
        Finish(result == EDownloadResult::succeeded ? exitSuccess : exitFailure);
        return;
    }
    if (result == EDownloadResult::connectionLost) {
        ConnectionEnded();
        return;
    }
    if (result == EDownloadResult::succeeded) {
        ++m_nArrived;
        if (!m_bShowProgress)
            PrintLine(stdout, std::to_string(m_nNext) + "/" + std::to_string(m_plan.size()) +
                                  " files: " + Printable(m_plan[m_nNext - 1].Relative()) + " (" +
                                  std::to_string(m_nFileBytes) + " bytes)");
    } else {
        ++m_nFailed;
    }
    // The next file's request left already, and its answer may be the next
    // message: it starts now. Otherwise its request goes out from the event
    // loop, after this end is handled.
    if (HasRequestAhead())
        StartNextFile();
    else
        QTimer::singleShot(0, [this] { StartNextFile(); });
}

void CTerminalDownloadClient::OnMessage(CQBXMessage& message) {
    if (m_bFinishing)
        return;
    ++m_nMessages;
    CQBXDownloadClient::OnMessage(message);
    if (message.GetId() == idFileList && m_bReconnecting) {
        m_bReconnecting = false;
        StartNextFile();
    } else if (message.GetId() == idFileList && !m_bListSeen) {
        m_bListSeen = true;
        OnFileList();
    }
}

// One file that cannot be written must not cost the others: its remaining
// chunks are still asked for, as the server expects, and dropped.
void CTerminalDownloadClient::OnTargetWriteFailed(const CFileException& error) {
    const std::string cause =
        error.m_lOsError != 0 ? std::strerror(error.m_lOsError) : error.what();
    FileFailed("cannot be written (" + cause + "); the rest of it is dropped");
}

void CTerminalDownloadClient::OnDisconnected(long reason) {
    if (m_bReconnecting)
        return;
    // The window shows nothing for this reason; a terminal must say why it ends.
    if (reason == removedByServer && !m_bLeaving && !InterruptPending())
        PrintLine(stderr, "qbxshare: the server has removed this client.");
    if (m_bSeveral && !m_bLeaving)
        ConnectionEnded();
    Finish(exitFailure);
}

void CTerminalDownloadClient::OnFileList() {
    if (m_mode == Mode::list) {
        Finish(exitSuccess);
        return;
    }
    std::vector<std::string> selected;
    std::vector<std::string> problems;
    if (!SelectEntries(m_entries, m_request, selected, problems)) {
        for (const std::string& line : problems)
            PrintLine(stderr, line);
        Finish(exitUsage);
        return;
    }
    if (selected.empty()) {
        PrintLine(stdout, "Nothing to fetch: the server shares no files.");
        Finish(exitSuccess);
        return;
    }
    if (selected.size() == 1) {
        m_strSelected = selected.front();
        m_bHaveSelection = true;
        OnDownload(); // a failure to start ends the command through its event
        return;
    }
    m_bSeveral = true;
    SetWriteFailureEndsFile(true);
    m_strRoot = m_strDownloadFolder;
    m_plan = PlanDownloads(selected, m_strRoot);
    // The download folder is looked up once; every file goes below this descriptor.
    m_folders.Open(m_strRoot);
    if (m_bShowProgress)
        m_progress.StartBatch(int(m_plan.size()));
    StartNextFile();
}

void CTerminalDownloadClient::StartNextFile() {
    if (m_bFinishing)
        return;
    while (m_nNext < m_plan.size()) {
        const PlannedFile& file = m_plan[m_nNext++];
        if (!file.refusal.empty()) {
            FileFailed("is not fetched: " + file.refusal);
            ++m_nFailed;
            continue;
        }
        std::string folder;
        std::string reason;
        if (!PrepareFile(m_nNext - 1, folder, reason)) {
            FileFailed("is not fetched: " + reason);
            ++m_nFailed;
            continue;
        }
        m_strDownloadFolder = folder;
        m_strSelected = file.entry;
        m_bHaveSelection = true;
        m_nFileBytes = 0;
        if (m_bShowProgress)
            m_progress.StartFile(int(m_nNext), Printable(file.Relative()));
        // The target is created before this returns; its folder may close then.
        OnDownload(); // its end, whichever, comes as OnDownloadEnded
        return;
    }
    if (m_bShowProgress)
        m_progress.Finish();
    const std::string summary =
        std::to_string(m_nArrived) + " of " + std::to_string(m_plan.size()) + " files arrived.";
    if (m_nFailed == 0) {
        PrintLine(stdout, summary);
        Finish(exitSuccess);
    } else {
        PrintLine(stderr, "qbxshare: " + summary);
        Finish(exitFailure);
    }
}

bool CTerminalDownloadClient::PrepareFile(size_t index, std::string& folder, std::string& reason) {
    return m_folders.Prepare(index, m_plan[index], folder, reason);
}

// The file that StartNextFile will start, if it can be fetched; its failure
// is left for StartNextFile to report in its turn.
bool CTerminalDownloadClient::GetNextDownload(std::string& entry, std::string& folder) {
    if (!m_bSeveral || m_bFinishing || m_nNext >= m_plan.size() || !m_plan[m_nNext].refusal.empty())
        return false;
    std::string reason;
    if (!PrepareFile(m_nNext, folder, reason))
        return false;
    entry = m_plan[m_nNext].entry;
    return true;
}

void CTerminalDownloadClient::FileFailed(const std::string& reason) {
    if (m_bShowProgress)
        m_progress.Finish();
    const PlannedFile& file = m_plan[m_nNext - 1];
    const std::string name = file.refusal.empty() ? file.Relative() : file.entry;
    PrintLine(stderr, "qbxshare: '" + Printable(name) + "' " + reason + ".");
}

void CTerminalDownloadClient::ConnectionEnded() {
    // Our own leaving (a time-out, a signal) has said why already.
    if (m_bEnded || m_bLeaving)
        return;
    m_bEnded = true;
    if (m_bShowProgress)
        m_progress.Finish();
    PrintLine(stderr, "qbxshare: the connection ended; " + std::to_string(m_nArrived) + " of " +
                          std::to_string(m_plan.size()) + " files arrived.");
    Finish(exitFailure);
}

void CTerminalDownloadClient::OnTimeout() {
    if (m_bSeveral && m_bDownloading && !m_bReconnecting) {
        FileFailed("got no answer from the server within " + std::to_string(m_nTimeoutSeconds) +
                   " seconds; the connection is opened again for the rest");
        ++m_nFailed;
        Reconnect();
        return;
    }
    PrintLine(stderr, "qbxshare: no answer from the server within " +
                          std::to_string(m_nTimeoutSeconds) + " seconds.");
    if (m_bSeveral)
        PrintLine(stderr, "qbxshare: " + std::to_string(m_nArrived) + " of " +
                              std::to_string(m_plan.size()) + " files arrived.");
    Finish(exitFailure);
}

void CTerminalDownloadClient::Reconnect() {
    m_bReconnecting = true;
    // The unanswered request's target goes with the connection (nothing of
    // it arrived, so nothing of it is left).
    CloseConnection();
    if (!Start(m_strHost, m_nPort)) {
        m_bReconnecting = false;
        if (!m_bInterrupted)
            ConnectionEnded();
        return;
    }
    // The rest starts when the new connection's file list has come.
}
