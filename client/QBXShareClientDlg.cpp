/*
 * Runs the client's one window: it dials a server, lists its files, downloads the selected ones
 * into a folder and tells how that ended. Buttons, the file list and the context menu call into
 * m_engine for the connection and m_set for a run of files; their reports come back through the
 * On... methods, which feed the list, the progress bar and the boxes. UpdateData carries port and
 * folder between the fields and the members, and runs before they are used to connect or download.
 * UpdateControls derives what is enabled from the connection and busy state, so it has to follow a
 * change of either. Connecting goes in the clear or encrypted, depending on the stored pairings
 * and on the secure port of a server picked from the menu.
 */
#include "QBXShareClientDlg.h"

#include <QContextMenuEvent>
#include <QFile>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <cstdio>
#include <cstring>

#include "AboutDlg.h"
#include "DesktopNotice.h"
#include "DialogSupport.h"
#include "Discovery.h"
#include "DisplayText.h"
#include "DownloadTexts.h"
#include "ElidedPathDelegate.h"
#include "FileListModel.h"
#include "IPAddressEdit.h"
#include "Identity.h"
#include "MessageBox.h"
#include "PairedPeersDlg.h"
#include "PairingCode.h"
#include "Pickers.h"
#include "PinStore.h"
#include "QBXClientTexts.h"
#include "ServersMenu.h"

namespace {

// All places and sizes here are in dialog units, which CDialogUnits turns into pixels for the
// dialog's font. PlaceControls measures the window against these two to find how far it has grown
// or shrunk.
constexpr int kTemplateWidth = 274;
constexpr int kTemplateHeight = 378;
// How much of its height the list gives up on a small screen.
constexpr int kListShrink = 120;
// The template's places of what moves or grows with the window.
constexpr QRect kConnectionGroupRect{7, 7, 260, 52};
constexpr QRect kFolderGroupRect{7, 67, 260, 37};
constexpr QRect kFolderRect{14, 81, 225, 14};
constexpr QRect kBrowseRect{239, 81, 19, 14};
constexpr QRect kFilesGroupRect{7, 113, 260, 233};
// The list ends at 141 + 179 = 320 and the row below it starts at 325. The gap of 5 survives
// resizing because the list grows by the same amount as that row moves.
constexpr QRect kListRect{14, 141, 244, 179};
constexpr QRect kDownloadRect{14, 325, 50, 14};
constexpr QRect kProgressRect{71, 325, 187, 14};
// Ends at 7 + 205 = 212, short of Exit at 217. The line grows by as much as Exit moves, so the two
// do not meet in a wide window.
constexpr QRect kRateRect{7, 359, 205, 8};
constexpr QRect kExitRect{217, 355, 50, 16};
// A box taller than the screen would hide its OK button.
constexpr size_t kSummaryLines = 20;

// Paths are kept as the bytes the file system uses and become a QString just for display;
// EncodePath is the way back.
QString DecodePath(const std::string& path) {
    return QFile::decodeName(QByteArray::fromStdString(path));
}

std::string EncodePath(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

// The text must contain "%s": without it find gives npos, and replace throws.
std::string OfferPairingText(const std::string& address) {
    std::string text = CQBXShareClientDlg::kTextOfferPairing;
    text.replace(text.find("%s"), 2, address);
    return text;
}

} // namespace

// Builds the controls, wires them up and ends with OnInitDialog, which fills them. The order of
// creation matters, since it settles stacking and Tab order.
CQBXShareClientDlg::CQBXShareClientDlg(QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    // The folder of a first start; OnInitDialog replaces it when the settings hold another.
    m_strDownloadFolder =
        EncodePath(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));

    setWindowTitle(QStringLiteral("QBX Share Client"));
    // Has to come before the units below, which are worked out from the dialog's font.
    setFont(DialogFont());
    const CDialogUnits du(font());

    // Template order: it is the stacking and the Tab order.
    m_pConnectionGroup = AddGroupBox(this, du, "Connection", kConnectionGroupRect);
    QLabel* addressLabel = AddStatic(this, du, "Server &IP:", {14, 21, 34, 8});
    m_pAddressEdit = new CIPAddressEdit(this);
    PlaceControl(m_pAddressEdit, du, "1001", {57, 18, 100, 15});
    addressLabel->setBuddy(m_pAddressEdit);
    QLabel* portLabel = AddStatic(this, du, "Server &port:", {14, 40, 40, 8});
    m_pPortEdit = new QLineEdit(this);
    PlaceControl(m_pPortEdit, du, "1000", {57, 37, 40, 14});
    portLabel->setBuddy(m_pPortEdit);
    m_pConnectButton = AddPushButton(this, du, "1002", "&Connect", {164, 18, 50, 14});
    m_pDisconnectButton = AddPushButton(this, du, "1003", "&Disconnect", {164, 36, 50, 14});

    m_pFolderGroup = AddGroupBox(this, du, "Download Path", kFolderGroupRect);
    m_pFolderEdit = new QLineEdit(this);
    PlaceControl(m_pFolderEdit, du, "1005", kFolderRect);
    // The folder is changed through Browse, which also stores it; typing here would get round
    // that.
    m_pFolderEdit->setReadOnly(true);
    m_pBrowseButton = AddPushButton(this, du, "1006", "...", kBrowseRect);

    m_pFilesGroup = AddGroupBox(this, du, "Server Files", kFilesGroupRect);
    QLabel* listLabel = AddStatic(this, du, "&Select files to download:", {14, 127, 79, 8});
    m_pFileList = new QListView(this);
    PlaceControl(m_pFileList, du, "1004", kListRect);
    m_pFiles = new CFileListModel(m_pFileList);
    m_pFileList->setModel(m_pFiles);
    m_pFileList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    SelectWithTheCaret(m_pFileList);
    // Lets the view measure one row and take the others to be alike, which matters for long lists.
    m_pFileList->setUniformItemSizes(true);
    // A view does not take ownership of its delegate, so the list is also given as its parent and
    // deletes it.
    m_pFileList->setItemDelegate(new CElidedPathDelegate(m_pFileList));
    m_pFileList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_pFileList->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_pFileList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    listLabel->setBuddy(m_pFileList);
    m_pDownloadButton = AddPushButton(this, du, "1007", "&Do&wnload", kDownloadRect);
    m_pExitButton = AddPushButton(this, du, "1", "&Exit", kExitRect);
    m_pExitButton->setDefault(true);
    m_pProgress = new QProgressBar(this);
    PlaceControl(m_pProgress, du, "1008", kProgressRect);
    m_pProgress->setTextVisible(false);
    // In the free space left of Exit: which file of how many, the rate, the time left.
    m_pRateLine = AddStatic(this, du, "", kRateRect);
    m_pRateLine->setObjectName(QStringLiteral("rate"));
    // Without this a QLabel guesses the format and could read a text that looks like markup as
    // rich text.
    m_pRateLine->setTextFormat(Qt::PlainText);
    m_pRateTimer = new QTimer(this);
    m_pRateTimer->setInterval(500);
    // Each tick hands the rate the running total of bytes, not the bytes since the last tick.
    // UpdateControls starts and stops this timer.
    connect(m_pRateTimer, &QTimer::timeout, this, [this] {
        m_rate.Sample(CTransferRate::Clock::now(), m_nBytesSeen);
        ShowRateLine();
    });

    connect(m_pConnectButton, &QPushButton::clicked, this, [this] { OnConnectToServer(); });
    connect(m_pDisconnectButton, &QPushButton::clicked, this, [this] { OnDisconnectFromServer(); });
    connect(m_pBrowseButton, &QPushButton::clicked, this, [this] { OnBrowseFolder(); });
    connect(m_pDownloadButton, &QPushButton::clicked, this, [this] { OnDownload(); });
    // A double click can arrive while a download is not allowed, so the Download button's state
    // serves as the check here too.
    connect(m_pFileList, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        if (!m_pDownloadButton->isEnabled() || !index.isValid())
            return;
        // OnDownload works on the selection, so it is first cut down to the row clicked; other
        // selected rows would otherwise be fetched with it.
        m_pFileList->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
        OnDownload();
    });
    connect(m_pExitButton, &QPushButton::clicked, this, [this] { OnExit(); });

    const QSize size = du.Size(kTemplateWidth, kTemplateHeight);
    // The window may become 120 units lower than the template, 378 - 120 = 258, but no narrower.
    // PlaceControls takes the missing height from the list.
    setMinimumSize(size.width(), size.height() - du.Y(kListShrink));
    setSizeGripEnabled(true);
    resize(SizeOnScreen(this, size));
    // A window not yet shown gets its resize event later, so the controls are placed here once by
    // hand.
    PlaceControls();
    m_pServersTimer = new QTimer(this);
    m_pServersTimer->setSingleShot(true);
    // Fires at the end of a pause in which changes came in, and shows them all in one go. The menu
    // may have closed meanwhile, hence the test.
    connect(m_pServersTimer, &QTimer::timeout, this, [this] {
        m_sinceServersChange.start();
        if (m_pServersMenu)
            FillServersMenu();
    });
    // Limits how often the open menu is rebuilt. With a pause of P ms, a change at 0 fills the
    // menu at once, one at P/4 arms the timer for the remaining 3P/4, and later ones find the
    // timer active and return, as its tick will show them too.
    m_pBrowser = std::make_unique<CServiceBrowser>([this] {
        // An open menu follows the network as it changes: a change alone at
        // once, a burst of them a few times a second.
        if (!m_pServersMenu || m_pServersTimer->isActive())
            return;
        // Not valid means that no fill has been timed yet, so the first change is shown without
        // waiting.
        if (!m_sinceServersChange.isValid() || m_sinceServersChange.hasExpired(kServersPauseMs)) {
            m_sinceServersChange.start();
            FillServersMenu();
        } else {
            // The clock runs on between the test above and this call, so the rest may come out as
            // 0 or less; the lower bound of 1 keeps the interval positive.
            m_pServersTimer->start(
                int(std::max<qint64>(1, kServersPauseMs - m_sinceServersChange.elapsed())));
        }
    });
    // Comes last, as it writes into the controls and sets their state.
    OnInitDialog();
}

CQBXShareClientDlg::~CQBXShareClientDlg() = default;

namespace {
// Names under which settings are stored between starts. Renaming one loses what users have saved
// under it, and the default applies again.
const char* const kOneRequestKey = "oneRequestAtATime";
const char* const kOfferKey = "offerResumeAndChecksums";
const char* const kAddressKey = "serverAddress";
const char* const kPortKey = "serverPort";
const char* const kFolderKey = "downloadFolder";

// Opens the same store on each call. Writer and reader must use the same two names, or saved
// values are not found.
QSettings ClientSettings() {
    return QSettings(QStringLiteral("QBXShare"), QStringLiteral("QBXShareClient"));
}
} // namespace

// Works at once on the engine and is saved for the next start, where OnInitDialog applies it again
// in the same way.
void CQBXShareClientDlg::SetOneRequestAtATime(bool one) {
    m_engine.SetRequestWindow(one ? 1 : CQBXDownloadClient::kDefaultRequestWindow);
    ClientSettings().setValue(kOneRequestKey, one);
}

void CQBXShareClientDlg::SetOfferResume(bool offer) {
    m_engine.SetOfferExtension(offer);
    ClientSettings().setValue(kOfferKey, offer);
}

void CQBXShareClientDlg::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    PlaceControls();
}

// Places each control from its template rectangle plus the window's growth, not from where it
// stands now, so repeated resizing adds up no rounding errors.
void CQBXShareClientDlg::PlaceControls() {
    // A resize may come while the constructor is still at work. The rate line is the last of the
    // controls placed here to be created, so once it exists the others do too.
    if (!m_pRateLine)
        return;
    const CDialogUnits du(font());
    const QSize base = du.Size(kTemplateWidth, kTemplateHeight);
    // Width is held at 0 or more, but dy may be negative, since the window is allowed to be lower
    // than the template. At the minimum height dy is 120 units below zero, and the list keeps 179
    // - 120 = 59 units.
    const int dx = std::max(0, width() - base.width());
    const int dy = height() - base.height();
    // The first pair of numbers shifts the control, the second stretches it, all in pixels on top
    // of the converted rectangle.
    const auto place = [&du](QWidget* control, QRect units, int moveX, int moveY, int growX,
                             int growY) {
        const QRect at = du.Rect(units.x(), units.y(), units.width(), units.height());
        control->setGeometry(at.x() + moveX, at.y() + moveY, at.width() + growX,
                             at.height() + growY);
    };
    // What spans the window grows by dx, and what sits at the right edge moves by dx. The files
    // group and the list also take up dy, and everything below the list moves by it.
    place(m_pConnectionGroup, kConnectionGroupRect, 0, 0, dx, 0);
    place(m_pFolderGroup, kFolderGroupRect, 0, 0, dx, 0);
    place(m_pFolderEdit, kFolderRect, 0, 0, dx, 0);
    place(m_pBrowseButton, kBrowseRect, dx, 0, 0, 0);
    place(m_pFilesGroup, kFilesGroupRect, 0, 0, dx, dy);
    place(m_pFileList, kListRect, 0, 0, dx, dy);
    place(m_pDownloadButton, kDownloadRect, 0, dy, 0, 0);
    place(m_pProgress, kProgressRect, 0, dy, dx, 0);
    place(m_pRateLine, kRateRect, 0, dy, dx, 0);
    place(m_pExitButton, kExitRect, dx, dy, 0, 0);
}

// Applies the saved settings to the engine, the members and the fields. The members hold their
// defaults on entry, and a missing or unusable value leaves them so.
void CQBXShareClientDlg::OnInitDialog() {
    m_engine.SetRequestWindow(ClientSettings().value(kOneRequestKey, false).toBool()
                                  ? 1
                                  : CQBXDownloadClient::kDefaultRequestWindow);
    // What the last start left, or the defaults on the first.
    const QSettings settings = ClientSettings();
    m_engine.SetOfferExtension(settings.value(kOfferKey, true).toBool());
    const int port = settings.value(kPortKey, m_nPort).toInt();
    // The settings file can be edited by hand, so a port out of range is dropped and the default
    // stays.
    if (port >= kMinPort && port <= kMaxPort)
        m_nPort = port;
    // Kept as bytes, since a folder's name need not be valid text in any encoding.
    const QByteArray folder = settings.value(kFolderKey).toByteArray();
    if (!folder.isEmpty())
        m_strDownloadFolder = folder.toStdString();
    // Port and folder are settled by now; this writes them into the fields.
    UpdateData(false);
    setWindowIcon(MakeShareIcon(EShareIcon::client));
    in_addr address{};
    const std::string dialed = settings.value(kAddressKey).toString().toStdString();
    // Gives 1 just for a well-formed dotted address; a missing setting reads as an empty string
    // and fails here.
    if (inet_pton(AF_INET, dialed.c_str(), &address) == 1) {
        uint8_t part[4];
        std::memcpy(part, &address.s_addr, sizeof part);
        m_pAddressEdit->SetAddress(part[0], part[1], part[2], part[3]);
    } else {
        m_pAddressEdit->SetAddress(128, 0, 0, 1);
    }
    // No length is known yet; a range of 0 shows as an empty bar.
    OnProgressRange(0);
    UpdateControls();
}

// Entries may come in several batches. Each batch is appended whole and sorted once, and the
// controls follow because Download needs at least one entry.
void CQBXShareClientDlg::OnFileListAdded(const std::vector<std::string>& entries) {
    for (const std::string& entry : entries)
        m_pFiles->Append(entry);
    m_pFiles->Sort();
    UpdateControls();
}

void CQBXShareClientDlg::OnFileListCleared() {
    m_pFiles->Clear();
    UpdateControls();
}

int CQBXShareClientDlg::GetFileEntryCount() const {
    return m_pFiles->Count();
}

// Collects rows from the selection's ranges, which come in the order they were made. Sorting and
// removing doubles yields list order: ranges 4-5 and 1-2 become 1, 2, 4, 5.
std::vector<int> CQBXShareClientDlg::SelectedRows() const {
    std::vector<int> rows;
    for (const QItemSelectionRange& range : m_pFileList->selectionModel()->selection())
        for (int row = range.top(); row <= range.bottom(); ++row)
            rows.push_back(row);
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

// Starts a run over the selected files. The names are the entries' own bytes, not the text the
// rows show, because the server has to recognize them.
void CQBXShareClientDlg::OnDownload() {
    if (!UpdateData(true))
        return;
    const std::vector<int> rows = SelectedRows();
    if (rows.empty()) {
        ShowBox(LoadClientText(IDS_SELECT_FILE), MB_OK);
        return;
    }
    // Copies, so the run does not depend on rows that may be cleared while it goes on.
    std::vector<std::string> entries;
    entries.reserve(rows.size());
    for (int row : rows)
        entries.push_back(m_pFiles->Entry(row));
    // One file goes as it always did; several one after another, each told
    // in one box at the end.
    m_set.Begin(entries, m_strDownloadFolder);
    UpdateControls();
}

void CQBXShareClientDlg::OnFileStarted(const SSetFile&) {
    UpdateControls();
    ShowRateLine();
}

namespace {

// What a file of several that did not arrive is said to have met.
std::string SetFailureLine(const SSetFailure& failure) {
    // Gives one line of the summary box: the file's name, then what happened to it.
    const SFileResult& result = failure.result;
    std::string phrase;
    switch (result.kind) {
    case EFileResult::notFetched:
        // These words already include the name, so this returns at once and skips the prefix added
        // at the end.
        return NotFetchedWords(failure.name, result.failure);
    case EFileResult::cannotCreate:
        phrase = "the file could not be created";
        break;
    case EFileResult::incomplete:
        phrase = "not downloaded completely";
        break;
    case EFileResult::writeFailed:
        // An osError of 0 means that the system gave no reason, and the brackets are left out.
        phrase = result.failure.osError != 0
                     ? "could not be written (" +
                           std::string(std::strerror(result.failure.osError)) + ")"
                     : std::string("could not be written");
        break;
    case EFileResult::damaged:
        phrase = "arrived damaged (its checksum does not match)";
        break;
    case EFileResult::refused:
        phrase = "cannot be opened on the server (" + result.serverReason + ")";
        break;
    case EFileResult::connectionLost:
        phrase = "the connection ended";
        break;
    case EFileResult::noAnswer:
        phrase = "got no answer from the server";
        break;
    case EFileResult::arrived:
        break;
    }
    return EscapeControlBytes(failure.name) + ": " + phrase;
}

// The system's reasons beside a box's text, one a line.
std::string LocalFailureWords(const std::vector<SSetFailure>& failures, size_t most) {
    // Picks the failures that the local system explained, at most `most` of them, for the smaller
    // text of a box.
    std::string words;
    size_t shown = 0;
    for (const SSetFailure& failure : failures) {
        const EFileResult kind = failure.result.kind;
        // Failures on the server or the connection have no local reason to tell, and neither does
        // one without an error number.
        if (failure.result.failure.osError == 0 ||
            (kind != EFileResult::cannotCreate && kind != EFileResult::writeFailed &&
             kind != EFileResult::notFetched))
            continue;
        // Counts just the failures that passed the test above. With most = 1 the first finds 0 and
        // is added; the second finds 1 and ends the loop.
        if (shown++ == most)
            break;
        words += (words.empty() ? "" : "\n") + FailureWords(failure.result.failure) + ".";
    }
    return words;
}

} // namespace

// Tells the end of a file fetched alone. OnSetEnded is its counterpart for two or more, so a
// download is told by one of them and not by both.
void CQBXShareClientDlg::OnFileEnded(const SSetFile& file, const SFileResult& result) {
    // Several files are told in one box at the end.
    if (file.count > 1)
        return;
    const SShownText shown = FileResultText(result);
    // A lost connection was told by its own box.
    if (!shown.id)
        return;
    // A download ended: told before the box, which waits for the person.
    if (result.kind != EFileResult::cannotCreate && result.kind != EFileResult::notFetched)
        NoticeEnd(shown.text);
    // Wraps the one result as a list, so that the same filter decides whether there is a system
    // reason to add.
    ShowBox(shown.text, shown.type, LocalFailureWords({{file.name, result}}, 1));
}

void CQBXShareClientDlg::OnSetEnded(const SSetSummary& summary) {
    // Comes before the box, so the window behind it already shows that the download is over.
    UpdateControls();
    if (summary.count < 2)
        return;
    unsigned type = MB_OK;
    // Sets `type` as well: the error icon appears as soon as one file is missing.
    const std::string text = SetSummary(summary, type);
    NoticeEnd(text);
    ShowBox(text, type, LocalFailureWords(summary.failures, kSummaryLines));
}

void CQBXShareClientDlg::OnDisconnected(const SDisconnect& disconnect) {
    // Reasons without a text id end the connection silently.
    const SShownText shown = DisconnectText(disconnect.reason);
    if (!shown.id)
        return;
    // A download ended: told before the box, which waits for the person.
    if (disconnect.duringDownload)
        NoticeEnd(shown.text);
    ShowBox(shown.text, shown.type,
            disconnect.localCause ? FailureWords(*disconnect.localCause) + "." : std::string());
}

void CQBXShareClientDlg::OnNotice(const SNotice&) {
    // The bar starts where a resume does; a file that cannot be written is
    // named in the summary.
}

// Words the end of a run of several files and picks the box's icon to match.
std::string CQBXShareClientDlg::SetSummary(const SSetSummary& summary, unsigned& type) const {
    // Files that failed and files never asked for are counted apart; success needs both to be
    // absent.
    if (summary.failures.empty() && summary.notStarted == 0) {
        type = MB_OK;
        return "All " + std::to_string(summary.count) + " files were downloaded successfully.";
    }
    type = MB_OK | MB_ICONERROR;
    std::string text = std::to_string(summary.arrived) + " of " + std::to_string(summary.count) +
                       " files were downloaded.\n";
    const std::vector<SSetFailure>& failures = summary.failures;
    // Long lists are cut to fit the screen: with 23 failures, 20 are named and the next lines add
    // "... and 3 more."
    for (size_t i = 0; i < failures.size() && i < kSummaryLines; ++i)
        text += "\n" + SetFailureLine(failures[i]);
    if (failures.size() > kSummaryLines)
        text += "\n... and " + std::to_string(failures.size() - kSummaryLines) + " more.";
    if (summary.notStarted > 0)
        text += "\n\n" + std::to_string(summary.notStarted) +
                (summary.notStarted == 1 ? " file was" : " files were") +
                " not requested: the connection ended.";
    return text;
}

// Rewrites the line below the bar, or empties it when nothing is being downloaded. Called on each
// tick of the timer, when a file starts, and when UpdateControls starts or stops the timer.
void CQBXShareClientDlg::ShowRateLine() {
    if (!IsBusy()) {
        m_pRateLine->clear();
        return;
    }
    // A single file is passed as 1 of 1, whether or not a set reports it.
    const bool several = m_set.IsRunning() && m_set.Count() > 1;
    // The last argument is what is left to receive. It cannot wrap below 0, because the progress
    // methods keep the position within the range.
    m_pRateLine->setText(QString::fromStdString(CTransferRate::Line(
        several ? m_set.Number() : 1, several ? m_set.Count() : 1, m_rate.BytesPerSecond(),
        m_engine.IsLengthAnnounced(), uint64_t(m_nProgressUpper - m_nProgressPos))));
}

// Like the toolkit's bar, the position never leaves the range.
void CQBXShareClientDlg::OnProgressRange(uint32_t upper) {
    // A shorter range pulls the position back with it: position 80 under a new upper end of 50
    // becomes 50.
    m_nProgressUpper = upper;
    m_nProgressPos = std::min(m_nProgressPos, upper);
    ShowProgress();
}

void CQBXShareClientDlg::OnProgressPos(uint32_t position) {
    m_nProgressPos = std::min(position, m_nProgressUpper);
    ShowProgress();
}

void CQBXShareClientDlg::OnProgressAdvance(uint32_t amount) {
    // Counted apart from the position, which can be set directly and is capped at the range; the
    // rate must reflect just the bytes that came in.
    m_nBytesSeen += amount;
    // Added in 64 bits and then capped. In 32 bits, 4294967000 + 1000 would wrap round to 704 and
    // throw the bar back to its start.
    m_nProgressPos =
        uint32_t(std::min<uint64_t>(uint64_t(m_nProgressPos) + amount, m_nProgressUpper));
    ShowProgress();
}

void CQBXShareClientDlg::ShowProgress() {
    // The bar shows a fixed number of steps, finer than its width in pixels:
    // it then changes once in many chunks instead of at every chunk, where
    // each change costs more than receiving the chunk. This also covers
    // lengths of 2 GiB and more, which the bar's int could not hold.
    // An empty range would make the bar a busy indicator, so it shows empty.
    m_pProgress->setRange(0, kProgressSteps);
    // Multiplied in 64 bits before dividing: position 1500000000 of 3000000000 gives half the
    // steps, while dividing first would give 0 until the very end. The test for 0 also avoids a
    // division by zero.
    const int steps = m_nProgressUpper == 0
                          ? 0
                          : int(uint64_t(m_nProgressPos) * kProgressSteps / m_nProgressUpper);
    m_pProgress->setValue(steps);
}

void CQBXShareClientDlg::NoticeEnd(const std::string& text) {
    // Someone working in this window sees the box anyway; the desktop notice is for when another
    // window is active.
    if (!isActiveWindow())
        SendNotice(text);
}

void CQBXShareClientDlg::SendNotice(const std::string& text) {
    SendNoticeOn(SessionBusIfAny(), text);
}

// Takes the bus as a parameter, so the caller decides where the notice goes; SendNotice passes the
// session bus.
void CQBXShareClientDlg::SendNoticeOn(const QDBusConnection& bus, const std::string& text) {
    NotifyDesktop(bus, QStringLiteral("QBX Share Client"), QStringLiteral("QBXShareClient"),
                  QStringLiteral("QBX Share Client"), QString::fromStdString(text));
}

// Returns the button pressed, which callers that ask a question compare with IDYES.
int CQBXShareClientDlg::ShowBox(const std::string& text, unsigned type,
                                const std::string& informative) {
    return ShowMessageBox(this, kClientCaption, text, type, informative);
}

// Works out the title and the state of the controls afresh from the connection, the list and the
// busy state. Calling it once too often does no harm.
void CQBXShareClientDlg::UpdateControls() {
    const bool connected = IsConnected();
    setWindowTitle(connected && IsSecure() ? QStringLiteral("QBX Share Client (encrypted)")
                                           : QStringLiteral("QBX Share Client"));
    const bool entries = m_pFiles->Count() > 0;
    // Address, port and folder are locked while connected, so they keep matching the connection in
    // use.
    m_pAddressEdit->setEnabled(!connected);
    m_pPortEdit->setEnabled(!connected);
    m_pConnectButton->setEnabled(!connected);
    m_pDisconnectButton->setEnabled(connected);
    m_pBrowseButton->setEnabled(!connected);
    const bool busy = IsBusy();
    m_pFileList->setEnabled(connected && !busy);
    m_pDownloadButton->setEnabled(connected && entries && !busy);
    m_pProgress->setEnabled(connected && busy);
    // Whether the timer runs tells if the last call already saw a download. The rate is thus reset
    // once when work begins and carries on through further calls while it lasts.
    if (busy && !m_pRateTimer->isActive()) {
        m_rate.Reset();
        m_nBytesSeen = 0;
        // A first sample of 0 bytes gives the first tick something to measure from.
        m_rate.Sample(CTransferRate::Clock::now(), 0);
        m_pRateTimer->start();
        ShowRateLine();
    } else if (!busy && m_pRateTimer->isActive()) {
        // Nothing is busy any more, so the call below empties the line.
        m_pRateTimer->stop();
        ShowRateLine();
    }
}

// With false, copies the members to the fields; with true, the fields to the members. If the port
// is not a number in range, it tells the user and returns false with both members unchanged, and
// callers must then stop.
bool CQBXShareClientDlg::UpdateData(bool saveAndValidate) {
    if (!saveAndValidate) {
        m_pPortEdit->setText(QString::number(m_nPort));
        m_pFolderEdit->setText(DecodePath(m_strDownloadFolder));
        return true;
    }
    const CIntegerExchange port =
        ExchangeInteger(m_pPortEdit->text().toStdString(), kMinPort, kMaxPort);
    if (!port.ok) {
        ShowBox(port.failText, port.failType);
        // Selects the rejected text, so that typing replaces it.
        m_pPortEdit->setFocus(Qt::OtherFocusReason);
        m_pPortEdit->selectAll();
        return false;
    }
    m_nPort = port.value;
    m_strDownloadFolder = EncodePath(m_pFolderEdit->text());
    return true;
}

// Takes one of three ways: a paired server is dialed encrypted, a server that announces a secure
// port is first offered for pairing, and any other, or one for which the user declined, is dialed
// in the clear.
void CQBXShareClientDlg::OnConnectToServer() {
    if (!UpdateData(true))
        return;
    const std::string address = AddressToDial();
    std::string failure;
    bool opened = false;
    uint32_t port = uint32_t(m_nPort);
    // The port is kept for the failure text, which must name the one really dialed. A failed
    // encrypted attempt ends in that text and does not go on to a clear one.
    if (IsPaired(address)) {
        port = SecurePort(address);
        opened = OpenSecurely(address, nullptr, failure);
    } else if (AnnouncesSecurePort(address) &&
               ShowBox(OfferPairingText(address), MB_YESNO | MB_ICONQUESTION) == IDYES) {
        // Pairing opens the connection, remembers the server and reports failures itself, so
        // nothing is left to do here.
        OnPairWithServer();
        return;
    } else {
        // The engine is reused between connections, so the context and gate of an earlier
        // encrypted attempt are taken out first.
        m_engine.SetSecure(nullptr, {});
        opened = m_engine.OpenConnection(address, port);
    }
    if (opened) {
        // Stored after a successful connection, so a mistyped address does not replace the last
        // one that worked.
        RememberServer(address);
        UpdateControls();
    } else {
        ShowConnectFailure(address, port, failure);
    }
}

void CQBXShareClientDlg::ShowConnectFailure(const std::string& address, uint32_t port,
                                            const std::string& refusal) {
    // A secure gate's refusal says it all; otherwise the system says why.
    if (!refusal.empty()) {
        ShowBox(refusal, MB_OK | MB_ICONERROR);
        return;
    }
    // The engine's last error is turned into words for this address and port; when there are none,
    // the box shows its main text alone.
    const std::string why = ConnectFailureWords(address, port, m_engine.GetLastError());
    ShowBox(LoadClientText(IDS_CONNECT_FAILED), MB_OK | MB_ICONERROR,
            why.empty() ? why : why + ".");
}

// Stores the port from the field even after an encrypted connection, because SecurePort works out
// the other one from it.
void CQBXShareClientDlg::RememberServer(const std::string& address) {
    QSettings settings = ClientSettings();
    settings.setValue(kAddressKey, QString::fromStdString(address));
    settings.setValue(kPortKey, m_nPort);
}

bool CQBXShareClientDlg::IsPaired(const std::string& address) {
    // Reads the store afresh each time, so a pairing made or forgotten since the last call counts
    // at once.
    CPinStore store(CPinStore::PathFor(kProgramName));
    std::string error;
    return store.Load(error) && store.FindByName(CPin::ERole::server, address) != nullptr;
}

bool CQBXShareClientDlg::AnnouncesSecurePort(const std::string& address) const {
    // The announced port belongs to the server picked from the menu. It stops counting once the
    // address or port is changed by hand; 0 means that none was announced. m_nPort must be
    // current, so UpdateData(true) comes first.
    return m_nPickedSecurePort != 0 && address == m_strPickedAddress && m_nPort == m_nPickedPort;
}

uint32_t CQBXShareClientDlg::SecurePort(const std::string& address) const {
    // Without an announcement the secure port is the one after the plain port: 5000 gives 5001. If
    // the picked server at 5000 announced 6000, it is 6000.
    return AnnouncesSecurePort(address) ? m_nPickedSecurePort : uint32_t(m_nPort) + 1;
}

// Opens an encrypted connection. An empty `pairing` is passed for a server already paired, a
// filled one to pair now. On failure, `failure` holds the reason if the context or the gate gave
// one and is empty otherwise; ShowConnectFailure relies on that.
bool CQBXShareClientDlg::OpenSecurely(const std::string& address, securepeers::PairingMaker pairing,
                                      std::string& failure, std::string* serverFingerprint) {
    std::shared_ptr<CQBXTlsContext> context;
    std::string fingerprint;
    if (!securepeers::MakeContext(kProgramName, CQBXTlsContext::ERole::client, context, fingerprint,
                                  failure))
        return false;
    // Shared, because the gate is handed to the engine and can outlive this call.
    auto refused = std::make_shared<std::string>();
    CQBXClient::Gate gate = MakePinnedServerGate(CPinStore::PathFor(kProgramName), address,
                                                 std::move(pairing), refused);
    // Wraps the gate so that the server's fingerprint is handed out just for a session that the
    // gate has accepted.
    m_engine.SetSecure(context, [gate, serverFingerprint](CQBXTlsSession& session) {
        if (!gate(session))
            return false;
        if (serverFingerprint)
            *serverFingerprint = secure::Fingerprint(session.PeerCertificate());
        return true;
    });
    const bool opened = m_engine.OpenConnection(address, SecurePort(address));
    // Read after the attempt, as the gate writes it while the connection is being opened.
    failure = *refused;
    return opened;
}

// Asks for the code the server shows, connects with it and then shows the server's fingerprint.
// Reached from the menu and from the offer in OnConnectToServer.
void CQBXShareClientDlg::OnPairWithServer() {
    if (IsConnected() || !UpdateData(true))
        return;
    // Taken before the question is shown, so the address named there is the one dialed afterwards.
    const std::string address = AddressToDial();
    std::shared_ptr<CQBXTlsContext> context;
    std::string own, error;
    // Made here for this computer's fingerprint, which the question shows; OpenSecurely makes its
    // own context for the connection.
    if (!securepeers::MakeContext(kProgramName, CQBXTlsContext::ERole::client, context, own,
                                  error)) {
        ShowBox(error, MB_OK | MB_ICONERROR);
        return;
    }
    QInputDialog ask(this);
    ask.setWindowTitle(QStringLiteral("Pair with this server"));
    ask.setLabelText(QString::fromStdString("The code that the server at " + address +
                                            " shows now:\n\nThis computer's fingerprint:\n" +
                                            secure::FingerprintForDisplay(own)));
    ask.setInputMode(QInputDialog::TextInput);
    if (ask.exec() != QDialog::Accepted)
        return;
    // Input that is not a code ends here, before a connection is tried.
    const std::optional<std::string> digits = CPairingCode::Parse(ask.textValue().toStdString());
    if (!digits) {
        ShowBox(kTextNoCode, MB_OK | MB_ICONERROR);
        return;
    }
    std::string failure, theirs;
    // Fills `theirs` when the gate accepts the server, for the box at the end.
    if (!OpenSecurely(address, securepeers::ClientPairing(*digits), failure, &theirs)) {
        ShowConnectFailure(address, SecurePort(address), failure);
        return;
    }
    RememberServer(address);
    UpdateControls();
    ShowBox("Paired with the server at " + address + "; its fingerprint:\n" +
                secure::FingerprintForDisplay(theirs),
            MB_OK);
}

void CQBXShareClientDlg::OnPairedServers() {
    std::shared_ptr<CQBXTlsContext> context;
    std::string own, error;
    // Needed just for the fingerprint it yields; the dialog opens even if this gives none.
    securepeers::MakeContext(kProgramName, CQBXTlsContext::ERole::client, context, own, error);
    const CPairedPeersDlg::SWording wording{"Paired servers", "This computer's fingerprint:",
                                            "&Servers reached with encryption:", kClientCaption};
    CPairedPeersDlg dialog(CPin::ERole::server, wording, CPinStore::PathFor(kProgramName), own,
                           this);
    dialog.exec();
}

std::string CQBXShareClientDlg::AddressToDial() const {
    uint8_t part[4] = {};
    m_pAddressEdit->GetAddress(part[0], part[1], part[2], part[3]);
    char address[16];
    std::snprintf(address, sizeof address, "%d.%d.%d.%d", part[0], part[1], part[2], part[3]);
    return address;
}

void CQBXShareClientDlg::OnDisconnectFromServer() {
    if (!UpdateData(true))
        return;
    // Asks just when a download would be cut off; an idle connection is closed without a question.
    if (!IsBusy() || ShowBox(LoadClientText(IDS_DISCONNECT_WHILE_DOWNLOADING),
                             MB_YESNO | MB_ICONQUESTION) == IDYES)
        m_engine.CloseConnection();
    // Also after No: the download goes on, but the list is gone.
    m_pFiles->Clear();
    UpdateControls();
}

void CQBXShareClientDlg::OnBrowseFolder() {
    // The folder changes only while there is no connection.
    if (IsConnected())
        return;
    // The picker works on a copy, so cancelling leaves the folder as it was.
    std::string folder = m_strDownloadFolder;
    if (!PickFolder(folder))
        return;
    m_strDownloadFolder = folder;
    // Written as bytes, the form in which OnInitDialog reads it.
    ClientSettings().setValue(kFolderKey, QByteArray::fromStdString(folder));
    UpdateData(false);
}

// Any answer but Yes leaves the window open and the download running.
void CQBXShareClientDlg::OnExit() {
    if (IsBusy() &&
        ShowBox(LoadClientText(IDS_EXIT_WHILE_DOWNLOADING), MB_YESNO | MB_ICONQUESTION) != IDYES)
        return;
    // Leaving needs no summary of what the user chose to leave.
    m_set.Stop();
    // Comes after the set has been stopped; closing first would end the running set and bring up
    // its summary.
    m_engine.CloseConnection();
    accept();
}

void CQBXShareClientDlg::OnAbout() {
    CAboutDlg about(QStringLiteral("About QBX Share Client"),
                    QStringLiteral("QBX Share Client Version 1.0"), windowIcon(), this);
    about.exec();
}

bool CQBXShareClientDlg::PickFolder(std::string& folder) {
    return PickExistingFolder(this, folder);
}

// Builds the menu, waits in exec until it closes, then acts on the choice. While it is open the
// event loop keeps running, so the browser can refill the servers submenu through m_pServersMenu.
void CQBXShareClientDlg::contextMenuEvent(QContextMenuEvent* event) {
    // Window managers own the system menu; the About entry lives here instead.
    const QString text = QString::fromUtf8(LoadClientText(IDS_ABOUTBOX));
    if (text.isEmpty())
        return;
    QMenu menu(this);
    const QAction* about = menu.addAction(text);
    m_pServersMenu = menu.addMenu(QString::fromUtf8(kTextServersMenu));
    m_pServers = std::make_unique<CServersMenu>(
        m_pServersMenu, [this](const SFoundServer& server) { UseFoundServer(server); });
    // Looked up once for each opening; FillServersMenu uses them to put the nearest servers first.
    m_localAddresses = LocalAddresses();
    FillServersMenu();
    menu.addSeparator();
    QAction* oneAtATime = menu.addAction(QStringLiteral("One request at a time"));
    oneAtATime->setCheckable(true);
    // Choosing a checkable entry flips its mark, so isChecked() below already gives the new
    // setting.
    oneAtATime->setChecked(IsOneRequestAtATime());
    QAction* offer = menu.addAction(QStringLiteral("Offer resume and checksums"));
    offer->setCheckable(true);
    offer->setChecked(GetOfferExtension());
    menu.addSeparator();
    QAction* pair = menu.addAction(QString::fromUtf8(kTextPairEntry));
    pair->setEnabled(!IsConnected());
    const QAction* paired = menu.addAction(QString::fromUtf8(kTextPairedServersEntry));
    const QAction* chosen = menu.exec(event->globalPos());
    // From here on the browser's callback and the timer must leave the submenu alone, as it goes
    // away with `menu` at the end of this method.
    m_pServersMenu = nullptr;
    m_pServersTimer->stop();
    // Both answers are fetched before the object that holds them is destroyed.
    const bool more = m_pServers->MoreWanted();
    const std::vector<SFoundServer> all = m_pServers->All();
    m_pServers.reset();
    SFoundServer picked;
    // The wish to see all servers is acted on after the menu has closed, in a dialog of its own.
    if (more && PickFromAllServers(this, all, picked))
        UseFoundServer(picked);
    // A dismissed menu gives null, which matches no entry. Servers are handled by the callback
    // given to CServersMenu, not in this chain.
    if (chosen == about)
        OnAbout();
    else if (chosen == oneAtATime)
        SetOneRequestAtATime(oneAtATime->isChecked());
    else if (chosen == offer)
        SetOfferResume(offer->isChecked());
    else if (chosen == pair)
        OnPairWithServer();
    else if (chosen == paired)
        OnPairedServers();
}

// Shows the servers found so far, or a note that tells apart having no responder from having found
// no servers. m_pServers must exist, which holds while the menu is open.
void CQBXShareClientDlg::FillServersMenu() {
    QString note;
    std::vector<SFoundServer> servers;
    if (!m_pBrowser->HasResponder())
        note = QString::fromUtf8(kTextNoResponder);
    else if ((servers = m_pBrowser->Servers()).empty())
        note = QString::fromUtf8(kTextNoServers);
    // The fields an entry fills are locked while connected.
    m_pServers->Show(NearestFirst(std::move(servers), m_localAddresses), note, !IsConnected());
}

// Copies a found server into the fields without connecting. Ignored while connected, when the
// fields are locked, and for an address that is not dotted IPv4.
void CQBXShareClientDlg::UseFoundServer(const SFoundServer& server) {
    in_addr address{};
    if (IsConnected() || inet_pton(AF_INET, server.address.c_str(), &address) != 1)
        return;
    uint8_t part[4];
    std::memcpy(part, &address.s_addr, sizeof part);
    m_pAddressEdit->SetAddress(part[0], part[1], part[2], part[3]);
    // Changes the field alone; m_nPort follows at the next UpdateData(true).
    m_pPortEdit->setText(QString::number(server.port));
    // Remembered together, so that AnnouncesSecurePort can tell whether the fields still name this
    // server.
    m_strPickedAddress = server.address;
    m_nPickedPort = server.port;
    m_nPickedSecurePort = server.securePort;
}
