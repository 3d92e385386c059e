// The QBXShareClient window: connect to a server, pick a file, download it.
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QPointer>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DownloadSet.h"
#include "QBXDownloadClient.h"
#include "QBXShareProtocol.h"
#include "SecurePeers.h"
#include "TransferRate.h"

class CIPAddressEdit;
class CServiceBrowser;
class CServersMenu;
struct SFoundServer;
class QDBusConnection;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class CFileListModel;
class QListView;
class QProgressBar;
class QPushButton;
class QTimer;

class CQBXShareClientDlg : public QDialog, public ISetObserver {
    Q_OBJECT
public:
    // The context menu's list of servers that announce themselves.
    static constexpr const char* kTextServersMenu = "Servers on this network";
    static constexpr const char* kTextNoResponder = "No mDNS responder is running";
    static constexpr const char* kTextNoServers = "No servers found";
    // The context menu's entries of paired servers.
    static constexpr const char* kTextPairEntry = "Pair with this server...";
    static constexpr const char* kTextPairedServersEntry = "Paired servers...";
    static constexpr const char* kTextNoCode =
        "A pairing code is the 6 digits that the server shows, as in 482 193.";
    static constexpr const char* kTextOfferPairing =
        "The server at %s accepts encrypted connections from paired computers. Pair with it "
        "now?\n\nNo connects without encryption.";
    // The window's identity and pins, apart from the server window's and qbxshare's.
    static constexpr const char* kProgramName = "QBXShareClient";

    explicit CQBXShareClientDlg(QWidget* parent = nullptr);
    // The engine's destructor sends the closing notice, without callbacks.
    ~CQBXShareClientDlg() override;

    // What the download tells the window: the list, the progress, each
    // file's end, the set's end and the connection's.
    void OnFileListAdded(const std::vector<std::string>& entries) override;
    void OnFileListCleared() override;
    void OnProgressRange(uint32_t upper) override;
    void OnProgressPos(uint32_t position) override;
    void OnProgressAdvance(uint32_t amount) override;
    void OnDisconnected(const SDisconnect& disconnect) override;
    void OnNotice(const SNotice& notice) override;
    void OnFileStarted(const SSetFile& file) override;
    void OnFileEnded(const SSetFile& file, const SFileResult& result) override;
    void OnSetEnded(const SSetSummary& summary) override;
    // A modal box, as a person sees it: `text` as its main text, and what we
    // add to it (the file, the folder, the system's reason) as its
    // informative text.
    virtual int ShowBox(const std::string& text, unsigned type,
                        const std::string& informative = {});

    bool IsConnected() const { return m_engine.IsConnected(); }
    bool IsSecure() const { return m_engine.IsSecure(); }
    // A file is being downloaded.
    bool IsDownloading() const { return m_engine.IsDownloading(); }
    int GetFileEntryCount() const;
    // The port and the download folder as the fields last gave them.
    int Port() const { return m_nPort; }
    const std::string& DownloadFolder() const { return m_strDownloadFolder; }
    int GetRequestWindow() const { return m_engine.GetRequestWindow(); }
    bool GetOfferExtension() const { return m_engine.GetOfferExtension(); }

    // Commands.
    void OnConnectToServer();
    // Download: the selected entries, in list order.
    void OnDownload();
    void OnDisconnectFromServer();
    void OnBrowseFolder();
    void OnExit();
    void OnAbout();
    // Asks for the code the server shows, pairs on its secure port and
    // stays connected there.
    void OnPairWithServer();
    void OnPairedServers();

    // The folder picker, starting at `folder`; false when cancelled.
    virtual bool PickFolder(std::string& folder);

    // Whether downloads ask for one chunk at a time (for a server that cannot
    // take requests ahead); remembered across starts.
    bool IsOneRequestAtATime() const { return GetRequestWindow() == 1; }
    void SetOneRequestAtATime(bool one);
    // Whether file requests offer resume and the end-to-end checksum; off,
    // the bytes are exactly an original client's. Remembered across starts.
    void SetOfferResume(bool offer);

    // The progress as the logic set it; the bar shows it scaled to its range.
    uint32_t GetProgressUpper() const { return m_nProgressUpper; }
    uint32_t GetProgressPos() const { return m_nProgressPos; }
    // Whether a download of several files is under way.
    bool IsFetchingSeveral() const { return m_set.IsRunning() && m_set.Count() > 1; }

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // The engine, for a test that changes its waits.
    CQBXDownloadClient& Engine() { return m_engine; }
    // A desktop notice of `text`, on the session bus if there is one.
    virtual void SendNotice(const std::string& text);
    void SendNoticeOn(const QDBusConnection& bus, const std::string& text);
    // The address field's four numbers as the text that Connect dials.
    virtual std::string AddressToDial() const;

private:
    void OnInitDialog();
    // The template's places, moved and grown by what the window has beyond it.
    void PlaceControls();
    std::vector<int> SelectedRows() const;
    // A download of one file or of several runs.
    bool IsBusy() const { return IsDownloading() || m_set.IsRunning(); }
    void UpdateControls();
    // Reads and checks the fields into m_nPort and m_strDownloadFolder
    // (saveAndValidate), or shows those members in the fields.
    bool UpdateData(bool saveAndValidate = true);
    // The connection could not be opened: text 102, and why.
    void ShowConnectFailure(const std::string& address, uint32_t port, const std::string& refusal);
    std::string SetSummary(const SSetSummary& summary, unsigned& type) const;
    void ShowRateLine();
    // A desktop notice of `text` when the window is not in front.
    void NoticeEnd(const std::string& text);
    void ShowProgress();
    void FillServersMenu();
    // Puts a found server's address and port into the fields, as typing would.
    void UseFoundServer(const SFoundServer& server);
    // A server paired under `address` is reached only on its secure port.
    static bool IsPaired(const std::string& address);
    // The secure port: the one announced by the server picked from the menu
    // when the fields still name it, else the plain port + 1.
    uint32_t SecurePort(const std::string& address) const;
    // Whether the server picked from the menu, still in the fields, announced a secure port.
    bool AnnouncesSecurePort(const std::string& address) const;
    // Opens the connection on the secure port, checked against the pin of
    // `address`, or pairing first when `pairing` is given; on failure the
    // text to show is in `failure` (empty: the usual text of a failed connect).
    bool OpenSecurely(const std::string& address, securepeers::PairingMaker pairing,
                      std::string& failure, std::string* serverFingerprint = nullptr);
    void RememberServer(const std::string& address);

    QGroupBox* m_pConnectionGroup = nullptr;
    QGroupBox* m_pFolderGroup = nullptr;
    QGroupBox* m_pFilesGroup = nullptr;
    CIPAddressEdit* m_pAddressEdit = nullptr;
    QLineEdit* m_pPortEdit = nullptr;
    QPushButton* m_pConnectButton = nullptr;
    QPushButton* m_pDisconnectButton = nullptr;
    QLineEdit* m_pFolderEdit = nullptr;
    QPushButton* m_pBrowseButton = nullptr;
    QListView* m_pFileList = nullptr;
    CFileListModel* m_pFiles = nullptr;
    QPushButton* m_pDownloadButton = nullptr;
    QPushButton* m_pExitButton = nullptr;
    QProgressBar* m_pProgress = nullptr;
    QLabel* m_pRateLine = nullptr;

    static constexpr int kProgressSteps = 1000;
    uint32_t m_nProgressUpper = 0;
    uint32_t m_nProgressPos = 0;

    int32_t m_nPort = kDefaultPort;
    std::string m_strDownloadFolder;
    // The engine reports to the set, which reports here.
    CQBXDownloadClient m_engine{m_set};
    CDownloadSet m_set{m_engine, *this};

    // Sampled a few times a second while a download runs.
    QTimer* m_pRateTimer = nullptr;
    CTransferRate m_rate;
    uint64_t m_nBytesSeen = 0;

    // Browses for as long as the window is open; the menu shows what it has.
    std::unique_ptr<CServiceBrowser> m_pBrowser;
    QPointer<QMenu> m_pServersMenu;
    std::unique_ptr<CServersMenu> m_pServers;
    // The network's changes reach an open menu a few times a second at most.
    static constexpr int kServersPauseMs = 250;
    QTimer* m_pServersTimer = nullptr;
    QElapsedTimer m_sinceServersChange;
    std::vector<uint32_t> m_localAddresses;
    // The server last picked from the menu, for its announced secure port.
    std::string m_strPickedAddress;
    int m_nPickedPort = 0;
    uint16_t m_nPickedSecurePort = 0;
};
