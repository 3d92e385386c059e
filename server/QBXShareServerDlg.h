// The QBXShareServer window: the operator's controls over the file server.
#pragma once

#include <QDialog>
#include <QPlainTextEdit>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "MessageBox.h"
#include "QBXFileServer.h"
#include "ServerEvents.h"

class CBrowserShareBox;
class CControlStrip;
class CPairedListener;
class CServiceAnnouncer;
class QGroupBox;
class QLineEdit;
class QListWidget;
class QPushButton;

// The activity log keeps its text with the CR LF line ends it was given; the
// widget only shows it.
class CActivityLog : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit CActivityLog(QWidget* parent);

    const QString& GetText() const { return m_text; }
    void SetText(const QString& text);

private:
    QString m_text;
};

// The server window's identity and pins are its own, apart from qbxshare's.
inline constexpr const char* kServerProgramName = "QBXShareServer";

class CQBXShareServerDlg : public QDialog, public IFileServerObserver {
    Q_OBJECT
public:
    // Makes the file server of the plain port; a test gives one that it can
    // hold back.
    using FileServerMaker = std::function<std::unique_ptr<CQBXFileServer>(IFileServerObserver&)>;
    explicit CQBXShareServerDlg(QWidget* parent = nullptr, const FileServerMaker& make = {});
    ~CQBXShareServerDlg() override;

    // What the file servers ask and tell.
    std::vector<std::string> GetSharedFiles() const override;
    void OnServerEvent(const SServerEvent& event) override;
    void UpdateControls() override;

    // One line at the top of the activity log.
    void AddActivity(const std::string& line);
    // A message box; returns when it is closed, with IDOK, IDYES or IDNO.
    virtual int MessageBox(const std::string& text, unsigned type);

    // Commands.
    void OnStartServer();
    void OnStopServer();
    void OnAddFiles();
    void OnRemoveAll();
    // Delete on the list or "Remove" in its right-click menu, while stopped.
    void OnRemoveSelected();
    void OnExit();
    void OnAbout();

    // The files and folders named when the program starts ("Open With"):
    // listed top to bottom in the given order, above what is listed, as
    // absolute paths, a folder as the regular files below it. Returns the
    // paths left out because they name neither a regular file nor a folder.
    std::vector<std::string> ShareFiles(const std::vector<std::string>& paths);

    // Reads and checks the port field into m_nPort, or shows m_nPort in it.
    bool UpdateData(bool saveAndValidate = true);

    // The file picker: full paths in the picker's order; false when cancelled.
    virtual bool PickFilesToShare(std::vector<std::string>& paths);

    // Whether a selection fits the picker's text: the folder and each name with
    // its separator and the final terminator, in 261001 characters.
    static bool FitsPickerBuffer(const std::vector<std::string>& paths);

    int32_t m_nPort = kDefaultPort;

    // "One client at a time" in the right-click menu, remembered across starts.
    bool IsOneClientAtATime() const { return m_pServer->GetMaxClients() == 1; }
    void SetOneClientAtATime(bool one);
    // "Allowed clients..." in the right-click menu, remembered across starts:
    // ADDRESS[/BITS],... as `serve --allow` takes it; empty admits everyone.
    // False, with the reason, when `text` is no such list (nothing changes).
    bool SetAllowedClientsText(const std::string& text, std::string& reason);
    const CAddressFilter& GetAllowedClients() const { return m_pServer->GetAllowedClients(); }
    void OnAllowedClients();

    // "Accept paired clients on port N" (N: the port + 1) in the right-click
    // menu, remembered: Start opens that port too, over TLS, for paired
    // clients with the same list.
    bool IsAcceptingPairedClients() const { return m_bPairedClients || m_bPairedOnly; }
    void SetAcceptPairedClients(bool accept);
    // "Accept only paired clients", remembered: Start opens no plain port.
    bool IsPairedOnly() const { return m_bPairedOnly; }
    void SetPairedOnly(bool only);
    // "Paired clients...": the pinned clients, one of which can be forgotten.
    void OnPairedClients();
    // "Pair a new client", below the template while the port for paired
    // clients listens: opens pairing for 2 minutes (or gives it its 2
    // minutes again), its code and the time left in the field beside it.
    void OnPairNewClient();
    // Either port listening.
    bool IsServing() const;
    // The file server of the plain port, and the port for paired clients,
    // listening or not.
    const CQBXFileServer& FileServer() const { return *m_pServer; }
    CQBXFileServer& FileServer() { return *m_pServer; }
    const CPairedListener& PairedListener() const { return *m_pPaired; }

    // "Share to browsers on port N" (N: the port + 2) in the right-click
    // menu, remembered: Start opens the browser port too, with the same list,
    // and its box shows the address below the template's area.
    bool IsSharingToBrowsers() const { return m_bShareToBrowsers; }
    void SetShareToBrowsers(bool share);
    const CBrowserShareBox& BrowserShare() const { return *m_pBrowsers; }

    void done(int result) override;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    // Files and folders dropped on the list from a file manager.
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void OnInitDialog();
    // Inserts `paths` from `row` on, leaving out those already listed;
    // returns the row after the last one inserted.
    int InsertShared(int row, const std::vector<std::string>& paths);
    // What one picked or given path shares: a folder's files, sorted, with
    // what is left out of it in the log; anything else as it is.
    std::vector<std::string> Expand(const std::string& path);
    void RestoreSharedList();
    void SaveSharedList() const;
    void ShowListMenu(const QPoint& at);
    // Places the controls by the template, with the room beyond the
    // template's size given to the log and the list.
    void PlaceControls();
    // Users of both ports.
    int ConnectedUsers() const;
    // Stops whichever listeners are started, with one stopped line (also
    // when none is, as Exit always said it).
    void StopListeners();
    // The port for paired clients that Start would open.
    int32_t PairedPortShown() const;
    // The paired port's listener, with the failure shown when it cannot start.
    bool StartPairedListener();
    void ShowDepartureBox(int reason);
    // The pairing field and button as the paired port and its pairing are now.
    void ShowPairing();

    QLineEdit* m_pPortEdit = nullptr;
    QPushButton* m_pStartButton = nullptr;
    QPushButton* m_pStopButton = nullptr;
    CActivityLog* m_pLog = nullptr;
    QListWidget* m_pSharedList = nullptr;
    QPushButton* m_pAddButton = nullptr;
    QPushButton* m_pRemoveAllButton = nullptr;
    QPushButton* m_pExitButton = nullptr;
    QGroupBox* m_pActivityGroup = nullptr;
    QGroupBox* m_pFilesGroup = nullptr;
    // Ours, below the template.
    CControlStrip* m_pStrip = nullptr;
    QLineEdit* m_pPairingField = nullptr;
    QPushButton* m_pPairButton = nullptr;
    // The time left in the pairing field, each second while it is open.
    QTimer m_pairingTick;
    // The listed paths, so that none is listed twice.
    std::unordered_set<std::string> m_listed;
    // The server on the local network's mDNS responder while it is started.
    std::unique_ptr<CServiceAnnouncer> m_pAnnouncer;
    std::unique_ptr<CQBXFileServer> m_pServer;
    std::unique_ptr<CPairedListener> m_pPaired;
    bool m_bPairedClients = false;
    bool m_bPairedOnly = false;
    // One departure box at a time: each box would otherwise open inside the
    // last one's modal loop, and a host that comes and goes fast enough
    // would exhaust the stack.
    bool m_bDepartureBoxOpen = false;
    // Shown only while browsers are served.
    CBrowserShareBox* m_pBrowsers = nullptr;
    bool m_bShareToBrowsers = false;
    int m_nBrowserStrip = 0;
    void ShowBrowserBox(bool show);
};
