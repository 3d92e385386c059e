#include "TerminalClient.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>

#include "Options.h"
#include "QBXClientTexts.h"
#include "platform/Socket.h"

namespace {

void PrintLine(FILE* out, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

} // namespace

CTerminalDownloadClient::CTerminalDownloadClient(Mode mode, std::string wanted, int timeoutSeconds,
                                                 bool showProgress)
    : m_mode(mode), m_strWanted(std::move(wanted)), m_nTimeoutSeconds(timeoutSeconds),
      m_bShowProgress(showProgress), m_progress(stderr) {
    // Restarting a timer for every chunk would cost more than handling the
    // chunk; a periodic look at the time of the last message is enough.
    m_timer.setInterval(std::min(timeoutSeconds * 1000, 250));
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
        if (m_sinceMessage.hasExpired(qint64(m_nTimeoutSeconds) * 1000))
            OnTimeout();
    });
}

bool CTerminalDownloadClient::Start(const std::string& host, uint32_t port) {
    // Connecting waits like any other wait: for --timeout at most.
    qbx::SetConnectTimeoutMs(std::min(m_nTimeoutSeconds * 1000, qbx::StallTimeoutMs()));
    const bool connected = OpenConnection(host, port);
    qbx::SetConnectTimeoutMs(0);
    if (!connected && qbx::InterruptPending()) {
        Interrupt();
        return false;
    }
    if (!connected) {
        PrintLine(stderr, LoadClientText(IDS_CONNECT_FAILED));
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
    if (!m_bInterrupted && qbx::InterruptPending()) {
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
        PrintLine(stdout, name);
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

// The bar's line ends with the download (OnDownloadEnded), not here.
void CTerminalDownloadClient::SetProgressPos(uint32_t) {}

void CTerminalDownloadClient::AdvanceProgress(uint32_t amount) {
    if (m_bShowProgress)
        m_progress.Advance(amount);
}

int CTerminalDownloadClient::MessageBox(const std::string& text, unsigned type) {
    const bool question = (type & MB_TYPEMASK) == MB_YESNO;
    // Our own leaving: its closing text is no news to the user; nor is the
    // failure of a wait that a signal ended.
    if (m_bLeaving || m_bInterrupted || qbx::InterruptPending())
        return IDOK;
    if (m_bShowProgress)
        m_progress.Finish();
    const bool error = question || (type & MB_ICONMASK) == MB_ICONERROR;
    PrintLine(error ? stderr : stdout, text);
    return question ? IDYES : IDOK;
}

void CTerminalDownloadClient::OnDownloadEnded(EDownloadResult result) {
    if (m_bShowProgress)
        m_progress.Finish();
    Finish(result == EDownloadResult::succeeded ? exitSuccess : exitFailure);
}

void CTerminalDownloadClient::OnMessage(CQBXMessage& message) {
    if (m_bFinishing)
        return;
    m_sinceMessage.start();
    CQBXDownloadClient::OnMessage(message);
    if (message.GetId() == idFileList && !m_bListSeen) {
        m_bListSeen = true;
        OnFileList();
    }
}

void CTerminalDownloadClient::OnDisconnected(long reason) {
    // The window shows nothing for this reason; a terminal must say why it ends.
    if (reason == removedByServer && !m_bLeaving && !qbx::InterruptPending())
        PrintLine(stderr, "qbxshare: the server has removed this client.");
    Finish(exitFailure);
}

void CTerminalDownloadClient::OnFileList() {
    if (m_mode == Mode::list) {
        Finish(exitSuccess);
        return;
    }
    std::vector<std::string> matches;
    if (std::find(m_entries.begin(), m_entries.end(), m_strWanted) != m_entries.end()) {
        matches.push_back(m_strWanted);
    } else {
        for (const std::string& entry : m_entries)
            if (FinalComponent(entry) == m_strWanted &&
                std::find(matches.begin(), matches.end(), entry) == matches.end())
                matches.push_back(entry);
    }
    if (matches.empty()) {
        PrintLine(stderr, "qbxshare: the server shares no file '" + m_strWanted + "'.");
        Finish(exitUsage);
        return;
    }
    if (matches.size() > 1) {
        PrintLine(stderr, "qbxshare: '" + m_strWanted + "' names several shared files:");
        for (const std::string& entry : matches)
            PrintLine(stderr, "  " + entry);
        Finish(exitUsage);
        return;
    }
    m_strSelected = matches.front();
    m_bHaveSelection = true;
    OnDownload(); // a failure to start ends the command through its event
}

void CTerminalDownloadClient::OnTimeout() {
    PrintLine(stderr, "qbxshare: no answer from the server within " +
                          std::to_string(m_nTimeoutSeconds) + " seconds.");
    Finish(exitFailure);
}
