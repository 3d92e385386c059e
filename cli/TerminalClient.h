// Download handling on a terminal: `list` prints the server's files, `get`
// downloads one or several of them, one after another on one connection.
// It owns the engine and the set beside it, and prints what they tell: the
// texts that the window shows in error boxes go to standard error, the
// others (the success text) to standard output, and the facts we add (the
// file, its folder, the system's reason) to standard error on a line of
// their own that begins `qbxshare: NAME:`.
#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DownloadPlan.h"
#include "DownloadSet.h"
#include "ProgressBar.h"
#include "QBXDownloadClient.h"

class CTerminalDownloadClient : public ISetObserver {
public:
    enum class Mode { list, get };

    CTerminalDownloadClient(Mode mode, FetchRequest request, int timeoutSeconds, bool showProgress);

    // The engine, for its settings before Start.
    CQBXDownloadClient& Engine() { return m_engine; }
    // Where `get` puts what it fetches (--to).
    void SetDownloadFolder(std::string folder) { m_strRoot = std::move(folder); }
    // Connects and starts waiting for the file list; false when the server
    // cannot be reached (the failure has been reported).
    bool Start(const std::string& host, uint32_t port);
    // Ends the command with `code` once the current event is handled.
    void Finish(int code);
    // SIGINT or SIGTERM: says so once and ends the command with the
    // signal's exit status (130, 143).
    void Interrupt();
    int ExitCode() const { return m_nExitCode; }
    // What to say instead of the connection failure text when it holds one
    // (a secure connection refused for its peer's identity).
    void SetConnectFailure(std::shared_ptr<std::string> text) {
        m_pConnectFailure = std::move(text);
    }

    void OnFileListAdded(const std::vector<std::string>& entries) override;
    void OnFileListCleared() override {}
    void OnProgressRange(uint32_t upper) override;
    void OnProgressPos(uint32_t) override {}
    void OnProgressAdvance(uint32_t amount) override;
    void OnDisconnected(const SDisconnect& disconnect) override;
    void OnNotice(const SNotice& notice) override;
    void OnFileStarted(const SSetFile& file) override;
    void OnFileEnded(const SSetFile& file, const SFileResult& result) override;
    void OnSetEnded(const SSetSummary& summary) override;

private:
    void OnFileList();
    void OnTimeout();
    // The name that messages about the current file give it.
    std::string CurrentName() const;
    // Our own leaving and the failures that a signal caused are no news.
    bool Quiet() const;
    // A line about one file of several: "qbxshare: 'NAME' what."
    void FileLine(const std::string& name, const std::string& what);

    Mode m_mode;
    FetchRequest m_request;
    int m_nTimeoutSeconds;
    bool m_bShowProgress;
    std::string m_strRoot; // --to
    std::vector<std::string> m_entries;
    bool m_bListSeen = false;
    bool m_bFinishing = false;
    // Our own leaving: its closing text is no news to the user.
    bool m_bLeaving = false;
    bool m_bInterrupted = false;
    bool m_bArrived = false; // the file of a single download arrived
    std::string m_strHost;
    uint32_t m_nPort = 0;
    int m_nExitCode = 0;
    QTimer m_timer;
    QElapsedTimer m_sinceMessage;
    QElapsedTimer m_fileClock; // since the current file was asked for
    uint64_t m_nMessagesLooked = 0;
    CProgressBar m_progress;
    std::shared_ptr<std::string> m_pConnectFailure;

    // The engine reports to the set, which reports here.
    CQBXDownloadClient m_engine{m_set};
    CDownloadSet m_set{m_engine, *this};
};
