#include "TerminalClient.h"

#include <QCoreApplication>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "Console.h"
#include "DisplayText.h"
#include "DownloadTexts.h"
#include "MessageBox.h"
#include "Options.h"
#include "QBXClientTexts.h"
#include "SignalWatcher.h"
#include "TransferRate.h"

namespace {

void PrintLine(FILE* out, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

// "3145728 bytes in 0.42 s, 7.1 MiB/s"
std::string Took(uint64_t bytes, qint64 ms) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f s", double(ms) / 1000.0);
    std::string text = std::to_string(bytes) + " bytes in " + seconds;
    if (ms > 0)
        text += ", " + CTransferRate::RateText(double(bytes) * 1000.0 / double(ms));
    return text;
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
        if (m_engine.MessagesHandled() != m_nMessagesLooked) {
            m_nMessagesLooked = m_engine.MessagesHandled();
            m_sinceMessage.start();
        } else if (m_sinceMessage.hasExpired(qint64(m_nTimeoutSeconds) * 1000)) {
            OnTimeout();
        }
    });
    // A server that never answers a file of several (an original one has no
    // refusal to send) costs that file, not the rest.
    m_set.SetReopenAfterNoAnswer([this] { return Start(m_strHost, m_nPort); });
}

bool CTerminalDownloadClient::Start(const std::string& host, uint32_t port) {
    m_strHost = host;
    m_nPort = port;
    // Connecting waits like any other wait: for --timeout at most.
    m_engine.SetConnectTimeoutMs(
        std::min(m_nTimeoutSeconds * 1000, m_engine.GetWaits().stallTimeoutMs));
    PrintNote("connecting to " + host + " port " + std::to_string(port));
    const bool connected = m_engine.OpenConnection(host, port);
    if (!connected && m_engine.InterruptPending()) {
        Interrupt();
        return false;
    }
    if (!connected) {
        if (m_pConnectFailure && !m_pConnectFailure->empty()) {
            PrintError(*m_pConnectFailure);
        } else {
            PrintError(LoadClientText(IDS_CONNECT_FAILED));
            PrintError(ConnectFailureWords(host, port, m_engine.GetLastError()));
        }
        m_nExitCode = exitFailure;
        return false;
    }
    m_nMessagesLooked = m_engine.MessagesHandled();
    m_sinceMessage.start();
    m_timer.start();
    return true;
}

void CTerminalDownloadClient::Interrupt() {
    if (!m_bInterrupted) {
        m_bInterrupted = true;
        PrintError("interrupted.");
    }
    const int signal = CSignalWatcher::Caught();
    Finish(ExitCodeForSignal(signal != 0 ? signal : SIGINT));
}

void CTerminalDownloadClient::Finish(int code) {
    if (m_bFinishing)
        return;
    // A signal ends the waits on the server first: the command ends for the
    // signal, not for the failure that it caused.
    if (!m_bInterrupted && m_engine.InterruptPending()) {
        Interrupt();
        return;
    }
    m_bFinishing = true;
    m_nExitCode = code;
    m_timer.stop();
    m_set.Stop();
    m_engine.StopAnswering();
    // Leave from the event loop, not from inside the engine's callbacks.
    QTimer::singleShot(0, [this] {
        m_bLeaving = true;
        m_engine.CloseConnection();
        if (m_bShowProgress)
            m_progress.Finish();
        QCoreApplication::exit(m_nExitCode);
    });
}

bool CTerminalDownloadClient::Quiet() const {
    return m_bLeaving || m_bInterrupted || m_engine.InterruptPending();
}

void CTerminalDownloadClient::OnFileListAdded(const std::vector<std::string>& entries) {
    if (m_bFinishing)
        return;
    for (const std::string& name : entries) {
        m_entries.push_back(name);
        if (m_mode == Mode::list)
            PrintResult(EscapeControlBytes(name));
    }
    if (!m_bListSeen) {
        m_bListSeen = true;
        OnFileList();
    }
}

void CTerminalDownloadClient::OnFileList() {
    PrintNote("the server lists " + std::to_string(m_entries.size()) +
              (m_entries.size() == 1 ? " file" : " files"));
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
        PrintNews("Nothing to fetch: the server shares no files.");
        Finish(exitSuccess);
        return;
    }
    if (selected.size() > 1 && m_bShowProgress)
        m_progress.StartBatch(int(selected.size()));
    // Its files' ends, whichever, come as OnFileEnded, and the whole as OnSetEnded.
    m_set.Begin(selected, m_strRoot);
}

std::string CTerminalDownloadClient::CurrentName() const {
    return Printable(m_set.CurrentFile().name);
}

void CTerminalDownloadClient::OnFileStarted(const SSetFile& file) {
    m_fileClock.start();
    if (file.count > 1 && m_bShowProgress)
        m_progress.StartFile(int(file.number), Printable(file.name));
}

void CTerminalDownloadClient::OnProgressRange(uint32_t upper) {
    if (m_bShowProgress)
        m_progress.Start(upper);
}

void CTerminalDownloadClient::OnProgressAdvance(uint32_t amount) {
    if (m_bShowProgress)
        m_progress.Advance(amount);
}

void CTerminalDownloadClient::OnNotice(const SNotice& notice) {
    if (m_bFinishing)
        return;
    switch (notice.id) {
    case ENotice::resumingAt:
        // The position wraps at 4 GiB, like the range; the offset does not.
        if (m_bShowProgress)
            m_progress.Resume(notice.offset);
        else
            PrintNews(CurrentName() + ": " + ResumingText(notice.offset));
        break;
    case ENotice::restDropped: {
        // One file that cannot be written must not cost the others: its
        // remaining chunks are still asked for, as the server expects.
        const int error = notice.failure.osError;
        FileLine(m_set.CurrentFile().name,
                 "cannot be written (" +
                     std::string(error != 0 ? std::strerror(error) : "a file error") +
                     "); the rest of it is dropped");
        break;
    }
    }
}

void CTerminalDownloadClient::FileLine(const std::string& name, const std::string& what) {
    if (m_bShowProgress)
        m_progress.Finish();
    PrintError("'" + Printable(name) + "' " + what + ".");
}

void CTerminalDownloadClient::OnFileEnded(const SSetFile& file, const SFileResult& result) {
    if (m_bFinishing)
        return;
    const SShownText shown = FileResultText(result);
    if (result.kind == EFileResult::arrived && Verbosity() == EVerbosity::verbose) {
        // The note takes a line of its own, not the end of the progress line.
        if (m_bShowProgress)
            m_progress.Finish();
        PrintNote(Printable(file.name) + ": " + Took(result.received, m_fileClock.elapsed()) +
                  (result.resumedFrom > 0
                       ? ", after the " + std::to_string(result.resumedFrom) + " bytes resumed"
                       : std::string()));
    }
    if (file.count == 1) {
        m_bArrived = result.kind == EFileResult::arrived;
        if (m_bShowProgress)
            m_progress.Finish();
        if (!shown.id || Quiet())
            return;
        if ((shown.type & MB_ICONMASK) == MB_ICONERROR)
            PrintError(shown.text);
        else
            PrintNews(shown.text);
        if (result.kind == EFileResult::cannotCreate || result.kind == EFileResult::notFetched)
            PrintError(Printable(file.name) + ": " + FailureWords(result.failure));
        return;
    }
    switch (result.kind) {
    case EFileResult::arrived:
        // Counted by what arrived, not by the file's place in the set: the
        // last such line says how many did.
        if (!m_bShowProgress)
            PrintNews(std::to_string(m_set.Summary().arrived) + "/" + std::to_string(file.count) +
                      " files: " + Printable(file.name) + " (" + std::to_string(result.received) +
                      " bytes)");
        break;
    case EFileResult::notFetched:
        if (m_bShowProgress)
            m_progress.Finish();
        PrintError(NotFetchedWords(file.name, result.failure) + ".");
        break;
    case EFileResult::noAnswer:
        FileLine(file.name, "got no answer from the server within " +
                                std::to_string(m_nTimeoutSeconds) +
                                " seconds; the connection is opened again for the rest");
        break;
    case EFileResult::writeFailed:    // told as it happened
    case EFileResult::connectionLost: // told with the set's end
        break;
    case EFileResult::cannotCreate:
    case EFileResult::incomplete:
    case EFileResult::damaged:
    case EFileResult::refused:
        if (Quiet())
            break;
        if (m_bShowProgress)
            m_progress.Finish();
        // With several files, a text about one of them names it.
        PrintError(Printable(file.name) + ": " + shown.text);
        break;
    }
}

void CTerminalDownloadClient::OnSetEnded(const SSetSummary& summary) {
    if (m_bFinishing)
        return;
    if (summary.count == 1) {
        Finish(m_bArrived ? exitSuccess : exitFailure);
        return;
    }
    if (m_bShowProgress)
        m_progress.Finish();
    const std::string arrived = std::to_string(summary.arrived) + " of " +
                                std::to_string(summary.count) + " files arrived.";
    if (summary.connectionEnded) {
        if (!Quiet())
            PrintError("the connection ended; " + arrived);
        Finish(exitFailure);
    } else if (summary.failures.empty()) {
        PrintNews(arrived);
        Finish(exitSuccess);
    } else {
        PrintError(arrived);
        Finish(exitFailure);
    }
}

void CTerminalDownloadClient::OnDisconnected(const SDisconnect& disconnect) {
    if (m_bFinishing)
        return;
    const SShownText shown = DisconnectText(disconnect.reason);
    if (!Quiet()) {
        if (m_bShowProgress)
            m_progress.Finish();
        if (shown.id)
            PrintError(shown.text);
        if (disconnect.localCause)
            PrintError(CurrentName() + ": " + FailureWords(*disconnect.localCause));
        // The window shows nothing for this reason; a terminal must say why it ends.
        if (disconnect.reason == CQBXClient::removedByServer)
            PrintError("the server has removed this client.");
    }
    // A set that runs ends with the connection, and says what arrived.
    if (!m_set.IsRunning())
        Finish(exitFailure);
}

void CTerminalDownloadClient::OnTimeout() {
    if (m_set.OnNoAnswer())
        return;
    PrintError("no answer from the server within " + std::to_string(m_nTimeoutSeconds) +
               " seconds.");
    const SSetSummary& summary = m_set.Summary();
    if (summary.count > 1)
        PrintError(std::to_string(summary.arrived) + " of " + std::to_string(summary.count) +
                   " files arrived.");
    Finish(exitFailure);
}
