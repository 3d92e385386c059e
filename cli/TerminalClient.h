// Download handling on a terminal: `list` prints the server's files, `get`
// downloads one or several of them, one after another on one connection.
// Texts that the window would show in error boxes go to standard error, the
// others (the success text) to standard output; the command ends on the
// logic's events, never on a text.
#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DownloadPlan.h"
#include "ProgressBar.h"
#include "QBXDownloadClient.h"

class CTerminalDownloadClient : public CQBXDownloadClient {
public:
    enum class Mode { list, get };

    CTerminalDownloadClient(Mode mode, FetchRequest request, int timeoutSeconds, bool showProgress);

    // Connects and starts waiting for the file list; false when the server
    // cannot be reached (the failure has been reported).
    bool Start(const std::string& host, uint32_t port);
    // Ends the command with `code` once the current event is handled.
    void Finish(int code);
    // SIGINT or SIGTERM: says so once and ends the command as failed.
    void Interrupt();
    int ExitCode() const { return m_nExitCode; }
    // What to say instead of the connection failure text when it holds one
    // (a secure connection refused for its peer's identity).
    void SetConnectFailure(std::shared_ptr<std::string> text) {
        m_pConnectFailure = std::move(text);
    }

    void AddFileEntry(const std::string& name) override;
    void ClearFileList() override { m_entries.clear(); }
    int GetFileEntryCount() const override { return int(m_entries.size()); }
    bool GetSelectedFileEntry(std::string& name) const override;
    void SetProgressRange(uint32_t upper) override;
    void SetProgressPos(uint32_t position) override;
    void AdvanceProgress(uint32_t amount) override;
    int MessageBox(const std::string& text, unsigned type) override;
    void UpdateControls() override {}
    bool UpdateData(bool) override { return true; }

    void OnMessage(CQBXMessage& message) override;
    void OnDownloadEnded(EDownloadResult result) override;
    void OnDisconnected(long reason) override;
    void OnTargetWriteFailed(const CFileException& error) override;
    bool GetNextDownload(std::string& entry, std::string& folder) override;

private:
    void OnFileList();
    void OnTimeout();
    // Several files: the current one got no answer in time (a server that
    // has no refusal to send): the connection is opened again for the rest.
    void Reconnect();
    // The name that messages about the current file give it.
    std::string CurrentName() const;
    // Several files: the next one that can be fetched, or the end.
    void StartNextFile();
    // Makes the folders of the plan's file `index`; the folder it goes to
    // is kept, so that the file named ahead starts in that same folder.
    bool PrepareFile(size_t index, std::string& folder, std::string& reason);
    void FileFailed(const std::string& reason);
    void ConnectionEnded();

    Mode m_mode;
    FetchRequest m_request;
    int m_nTimeoutSeconds;
    bool m_bShowProgress;
    std::vector<std::string> m_entries;
    std::string m_strSelected;
    bool m_bHaveSelection = false;
    bool m_bListSeen = false;
    bool m_bFinishing = false;
    // Our own leaving: its closing text is no news to the user.
    bool m_bLeaving = false;
    bool m_bInterrupted = false;
    // Closing and opening the connection again: the events of the closing
    // are no news.
    bool m_bReconnecting = false;
    std::string m_strHost;
    uint32_t m_nPort = 0;
    int m_nExitCode = 0;
    QTimer m_timer;
    QElapsedTimer m_sinceMessage;
    uint64_t m_nMessages = 0;
    uint64_t m_nMessagesLooked = 0;
    CProgressBar m_progress;

    // A download of several files; a single one goes on as in the window.
    bool m_bSeveral = false;
    std::string m_strRoot; // --to
    std::vector<PlannedFile> m_plan;
    size_t m_nNext = 0;
    CDownloadFolders m_folders; // --to, open, and the folder of the file prepared last
    int m_nArrived = 0;
    int m_nFailed = 0;
    uint64_t m_nFileBytes = 0;
    // The current file could not be written: its chunks are taken and dropped.
    bool m_bEnded = false;
    std::shared_ptr<std::string> m_pConnectFailure;
};
