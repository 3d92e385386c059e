/*
 * Puts together the server window and drives its plain listener, its paired listener and its
 * browser share as one server. Buttons, drops and the menu change the list and the settings; a
 * start reads the port field, opens the chosen listeners, hands them the list and announces them,
 * and StopListeners undoes this for all. The list rows and the `m_listed` set hold the same paths
 * and must change together. Controls follow the state only when UpdateControls or ShowPairing is
 * called after a change. Settings are stored as they are made, while the list and the port are
 * stored on closing.
 */
#include "QBXShareServerDlg.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QFile>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include "AboutDlg.h"
#include "BrowserShareBox.h"
#include "ControlStrip.h"
#include "DialogSupport.h"
#include "Discovery.h"
#include "DisplayText.h"
#include "ElidedPathDelegate.h"
#include "Identity.h"
#include "PairedListener.h"
#include "PairedPeersDlg.h"
#include "PinStore.h"
#include "QBXServerTexts.h"
#include "SecurePeers.h"
#include "ServerEventText.h"
#include "SharePicker.h"
#include "SharedFolder.h"

namespace {

// What the picker's text holds: 1000 full paths of 260 characters, each with
// its separator, and the final terminator.
constexpr size_t kPickerBufferSize = 1000 * (260 + 1) + 1;

// Log lines of the window's own.
constexpr const char* kTextEntryLeftOut = "The entry %s is left out: ";
constexpr const char* kTextDroppedLeftOut =
    "The entry %s is left out: neither a regular file nor a folder.";
constexpr const char* kTextRememberedFileGone =
    "The file %s is no longer there; it is left out of the list.";

// The template's size, and how far the list may shrink below it so that the
// window fits a small or scaled screen.
constexpr int kTemplateWidth = 391;
constexpr int kTemplateHeight = 338;
constexpr int kListShrink = 150;

// The template's rectangles of what moves or grows with the window.
constexpr QRect kActivityGroupRect{93, 7, 291, 79};
constexpr QRect kLogRect{99, 18, 275, 59};
constexpr QRect kFilesGroupRect{7, 93, 377, 215};
constexpr QRect kListRect{14, 106, 306, 192};
constexpr QRect kAddRect{327, 106, 50, 14};
constexpr QRect kRemoveAllRect{327, 125, 50, 14};
constexpr QRect kExitRect{334, 315, 50, 16};

// stat follows symbolic links, so a link to a folder counts as a folder. A path that cannot be
// examined is neither a folder nor a regular file.
bool IsFolder(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsRegularFile(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// realpath allocates its result with malloc, hence the free. A path that cannot be resolved comes
// back as it was given.
std::string Canonical(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved)
        return path;
    std::string canonical = resolved;
    std::free(resolved);
    return canonical;
}

QListWidgetItem* MakeSharedItem(const std::string& path) {
    // Shown on one line whatever bytes the name holds; served as it is.
    const QString shown = QFile::decodeName(QByteArray::fromStdString(EscapeControlBytes(path)));
    auto* item = new QListWidgetItem(shown);
    // The exact bytes travel with the item; GetSharedFiles, SaveSharedList and OnRemoveSelected
    // read them from here. The text shown may be escaped, so it must not be turned back into a
    // path.
    item->setData(Qt::UserRole, QByteArray::fromStdString(path));
    item->setToolTip(shown);
    return item;
}

} // namespace

CActivityLog::CActivityLog(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab moves on to the next control instead of being taken by the editor.
    setTabChangesFocus(true);
    setFocusPolicy(Qt::StrongFocus);
}

// `m_text` keeps the text with its CRLF line ends; only the copy for the widget is reduced to
// plain line feeds.
void CActivityLog::SetText(const QString& text) {
    m_text = text;
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    setPlainText(shown);
}

// The controls come first, then the layout, then the servers, and last the calls that read both:
// ShowPairing asks `m_pPaired`, and OnInitDialog puts stored settings into `m_pServer`. `make` may
// supply another server for the plain port; when it is empty a CQBXFileServer is made.
CQBXShareServerDlg::CQBXShareServerDlg(QWidget* parent, const FileServerMaker& make)
    : QDialog(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setWindowTitle(QStringLiteral("QBX Share Server"));
    setFont(DialogFont());
    const CDialogUnits du(font());

    // Template order: it is the stacking and the Tab order.
    AddGroupBox(this, du, "Server Settings", {7, 7, 75, 79});
    QLabel* portLabel = AddStatic(this, du, "&Port:", {14, 22, 17, 8});
    m_pPortEdit = new QLineEdit(this);
    PlaceControl(m_pPortEdit, du, "1002", {34, 19, 40, 14});
    portLabel->setBuddy(m_pPortEdit);
    m_pStartButton = AddPushButton(this, du, "1001", "&Start Server", {19, 39, 50, 14});
    m_pStopButton = AddPushButton(this, du, "1007", "Sto&p Server", {19, 57, 50, 14});

    m_pActivityGroup = AddGroupBox(this, du, "Server Activities", kActivityGroupRect);
    m_pLog = new CActivityLog(this);
    PlaceControl(m_pLog, du, "1006", kLogRect);

    m_pFilesGroup = AddGroupBox(this, du, "Files to Share", kFilesGroupRect);
    m_pSharedList = new QListWidget(this);
    PlaceControl(m_pSharedList, du, "1009", kListRect);
    // Several entries at once, so that a folder's worth can be removed.
    m_pSharedList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Rows stay where InsertShared puts them; sorting would break the row numbers it returns and
    // the order that is served and saved.
    m_pSharedList->setSortingEnabled(false);
    m_pSharedList->setUniformItemSizes(true);
    m_pSharedList->setItemDelegate(new CElidedPathDelegate(m_pSharedList));
    m_pSharedList->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_pSharedList, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { ShowListMenu(at); });
    m_pSharedList->setAcceptDrops(true);
    // In a scrolling widget the drag and drop events arrive at the viewport, so the filter has to
    // sit there and not on the list itself.
    m_pSharedList->viewport()->installEventFilter(this);
    auto* remove = new QAction(m_pSharedList);
    remove->setShortcut(QKeySequence::Delete);
    // Delete removes entries only while the list has the focus, so it still deletes text in the
    // port field.
    remove->setShortcutContext(Qt::WidgetShortcut);
    m_pSharedList->addAction(remove);
    connect(remove, &QAction::triggered, this, [this] { OnRemoveSelected(); });
    m_pSharedList->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_pSharedList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_pAddButton = AddPushButton(this, du, "1004", "&Add...", kAddRect);
    m_pRemoveAllButton = AddPushButton(this, du, "1005", "&Remove All", kRemoveAllRect);

    m_pExitButton = AddPushButton(this, du, "1", "&Exit", kExitRect);
    m_pExitButton->setDefault(true);

    // Below the template: the browsers' box while it serves, then our strip,
    // in that order for Tab as on the screen.
    m_pBrowsers =
        new CBrowserShareBox(this, [this](const std::string& line) { AddActivity(line); });
    m_pBrowsers->hide();

    m_pStrip = new CControlStrip(this);
    m_pPairingField = new QLineEdit;
    m_pPairingField->setObjectName(QStringLiteral("pairingCode"));
    m_pPairingField->setReadOnly(true);
    m_pPairButton = new QPushButton(QStringLiteral("Pair a &new client"));
    m_pPairButton->setObjectName(QStringLiteral("pairNewClient"));
    // A push button in a dialog is auto-default unless told otherwise and would take Enter while
    // it has the focus; this leaves Enter to the default button, Exit.
    m_pPairButton->setAutoDefault(false);
    m_pStrip->AddRow(QStringLiteral("Pairing &code:"), m_pPairingField, {m_pPairButton});
    connect(m_pPairButton, &QPushButton::clicked, this, [this] { OnPairNewClient(); });
    // Drives the countdown. ShowPairing starts the timer when it finds pairing open and stops it
    // when it finds pairing closed, so it does not run in between.
    m_pairingTick.setInterval(1000);
    connect(&m_pairingTick, &QTimer::timeout, this, [this] { ShowPairing(); });

    connect(m_pStartButton, &QPushButton::clicked, this, [this] { OnStartServer(); });
    connect(m_pStopButton, &QPushButton::clicked, this, [this] { OnStopServer(); });
    connect(m_pAddButton, &QPushButton::clicked, this, [this] { OnAddFiles(); });
    connect(m_pRemoveAllButton, &QPushButton::clicked, this, [this] { OnRemoveAll(); });
    connect(m_pExitButton, &QPushButton::clicked, this, [this] { OnExit(); });

    const QSize size = du.Size(kTemplateWidth, kTemplateHeight) + QSize(0, m_pStrip->Height());
    // Only the list gives way below the template's height, by at most `kListShrink` dialog units;
    // the strip is counted in full in `size`.
    setMinimumSize(size.width(), size.height() - du.Y(kListShrink));
    setSizeGripEnabled(true);
    // The template's size, shrunk to what the screen offers below a title bar.
    resize(SizeOnScreen(this, size));
    PlaceControls();
    m_pAnnouncer = std::make_unique<CServiceAnnouncer>();
    m_pServer = make ? make(*this) : std::make_unique<CQBXFileServer>(*this);
    m_pPaired = std::make_unique<CPairedListener>(kServerProgramName, *this);
    ShowPairing();
    OnInitDialog();
}

// The engines' own destructors stop the servers without callbacks.
CQBXShareServerDlg::~CQBXShareServerDlg() = default;

namespace {
const char* const kOneClientKey = "oneClientAtATime";
const char* const kSharedFilesKey = "sharedFiles";
const char* const kPortKey = "port";
const char* const kAllowedKey = "allowedClients";
const char* const kPairedClientsKey = "acceptPairedClients";
const char* const kPairedOnlyKey = "pairedClientsOnly";
const char* const kBrowsersKey = "shareToBrowsers";
// The browser port is the port + 2, as for qbxshare serve --web.
constexpr int kBrowserPortOffset = 2;

QSettings ServerSettings() {
    return QSettings(QStringLiteral("QBXShare"), QStringLiteral("QBXShareServer"));
}
} // namespace

// Sets the plain server at once and stores the choice. The paired listener copies the limit from
// there in StartPairedListener.
void CQBXShareServerDlg::SetOneClientAtATime(bool one) {
    m_pServer->SetMaxClients(one ? 1 : CQBXFileServer::kDefaultMaxClients);
    ServerSettings().setValue(kOneClientKey, one);
}

bool CQBXShareServerDlg::SetAllowedClientsText(const std::string& text, std::string& reason) {
    // The list is read into a filter of its own first, so text that does not parse changes neither
    // the server nor the stored setting and only fills `reason`. Empty text skips the parsing and
    // leaves an empty filter, which admits every client. What is stored is the filter's own text,
    // not the text typed.
    CAddressFilter filter;
    if (!text.empty() && !filter.Add(text, reason))
        return false;
    m_pServer->SetAllowedClients(filter);
    ServerSettings().setValue(kAllowedKey, QString::fromStdString(filter.Text()));
    return true;
}

void CQBXShareServerDlg::OnAllowedClients() {
    QString text = QString::fromStdString(GetAllowedClients().Text());
    // Asks until the text is accepted or the box is cancelled. `text` lives outside the loop, so a
    // refused entry is offered again for correction instead of being lost.
    for (;;) {
        bool ok = false;
        text = QInputDialog::getText(
            this, QString::fromUtf8(kTextCaption),
            QStringLiteral("Clients admitted, as IPv4 addresses and networks\n"
                           "(192.168.1.0/24, 10.0.0.7); empty admits every client:"),
            QLineEdit::Normal, text, &ok);
        if (!ok)
            return;
        std::string reason;
        if (SetAllowedClientsText(text.trimmed().toStdString(), reason))
            return;
        MessageBox(reason, MB_OK | MB_ICONERROR);
    }
}

// Only records the choice; OnStartServer acts on it, so listeners already running are left as they
// are. The same holds for the next two settings.
void CQBXShareServerDlg::SetAcceptPairedClients(bool accept) {
    m_bPairedClients = accept;
    ServerSettings().setValue(kPairedClientsKey, accept);
}

void CQBXShareServerDlg::SetPairedOnly(bool only) {
    m_bPairedOnly = only;
    ServerSettings().setValue(kPairedOnlyKey, only);
}

void CQBXShareServerDlg::SetShareToBrowsers(bool share) {
    m_bShareToBrowsers = share;
    ServerSettings().setValue(kBrowsersKey, share);
}

// The box stands in a strip below the template's area; the window grows by
// it, so the template's part stays as it was.
void CQBXShareServerDlg::ShowBrowserBox(bool show) {
    // StopListeners hides the box whether or not it was shown; without this test each such stop
    // would take a strip off the window's height.
    if (show == m_pBrowsers->isVisible())
        return;
    // The strip the window grew by is the one it gives back.
    if (show)
        m_nBrowserStrip = m_pBrowsers->sizeHint().height() + CDialogUnits(font()).Y(7);
    const int strip = m_nBrowserStrip;
    m_pBrowsers->setVisible(show);
    // The minimum changes before the size, because on hiding a resize below the old minimum would
    // be held back. With a strip of 120, a minimum of 300 and a height of 450 become 420 and 570,
    // and return to 300 and 450 on hiding.
    const QSize least = minimumSize();
    setMinimumSize(least.width(), least.height() + (show ? strip : -strip));
    resize(width(), height() + (show ? strip : -strip));
    PlaceControls();
}

void CQBXShareServerDlg::OnPairedClients() {
    std::string fingerprint = m_pPaired->Fingerprint();
    // The listener has no fingerprint before its identity is loaded, so it is read from the same
    // store here, which creates the identity if there is none. If that fails, the dialog opens
    // with an empty fingerprint.
    if (fingerprint.empty()) {
        // Shown before the first start too, so that it can be compared at once.
        CIdentity identity;
        std::string error;
        if (identity.LoadOrCreate(kServerProgramName, error))
            fingerprint = identity.Fingerprint();
    }
    const CPairedPeersDlg::SWording wording{
        "Paired clients",
        "This server's fingerprint:", "C&lients that may connect without a code:", kTextCaption};
    CPairedPeersDlg dialog(CPin::ERole::client, wording, CPinStore::PathFor(kServerProgramName),
                           fingerprint, this);
    dialog.exec();
}

// Either listener counts, since with only paired clients accepted the plain one is not started.
bool CQBXShareServerDlg::IsServing() const {
    return m_pServer->IsStarted() || m_pPaired->IsStarted();
}

int CQBXShareServerDlg::ConnectedUsers() const {
    return m_pServer->GetUserCount() + m_pPaired->Server().GetUserCount();
}

// Follows the field while it holds a valid port and otherwise the last accepted one: 7000 in the
// field gives 7001, and unreadable text with `m_nPort` at 6000 gives 6001. It shows no message, so
// the menu can call it at any time.
int32_t CQBXShareServerDlg::PairedPortShown() const {
    const CIntegerExchange port =
        ExchangeInteger(m_pPortEdit->text().toStdString(), kMinPort, kMaxPort);
    return (port.ok ? port.value : m_nPort) + 1;
}

// Brings stored settings into the members and the server before anything is shown from them. The
// port must be read before UpdateData(false) copies it to the field, and the list restored before
// UpdateControls, which enables Remove All by the number of rows.
void CQBXShareServerDlg::OnInitDialog() {
    const QSettings settings = ServerSettings();
    m_bPairedClients = settings.value(kPairedClientsKey, false).toBool();
    m_bPairedOnly = settings.value(kPairedOnlyKey, false).toBool();
    m_bShareToBrowsers = settings.value(kBrowsersKey, false).toBool();
    m_pServer->SetMaxClients(
        settings.value(kOneClientKey, false).toBool() ? 1 : CQBXFileServer::kDefaultMaxClients);
    {
        // A stored list that no longer reads admits everyone, as before it.
        CAddressFilter filter;
        std::string reason;
        if (filter.Add(settings.value(kAllowedKey).toString().toStdString(), reason))
            m_pServer->SetAllowedClients(filter);
    }
    const int port = settings.value(kPortKey, m_nPort).toInt();
    // A stored port outside the accepted range is passed over, and `m_nPort` keeps the value it
    // had.
    if (port >= kMinPort && port <= kMaxPort)
        m_nPort = port;
    UpdateData(false);
    // The port field takes the focus first; with its text selected, a port
    // typed as soon as the window opens replaces 6000 instead of joining it.
    m_pPortEdit->selectAll();
    setWindowIcon(MakeShareIcon(EShareIcon::server));
    RestoreSharedList();
    UpdateControls();
}

// Paths hold any byte but NUL, so one NUL-separated value keeps them exactly.
void CQBXShareServerDlg::RestoreSharedList() {
    const QByteArray stored = ServerSettings().value(kSharedFilesKey).toByteArray();
    // Splitting an empty array still yields one empty piece, which would be logged as a remembered
    // file that is gone.
    if (stored.isEmpty())
        return;
    std::vector<std::string> paths;
    for (const QByteArray& path : stored.split('\0')) {
        const std::string name = path.toStdString();
        // Only regular files are taken back, since Expand has already turned folders into their
        // files before the list was saved. Each path that fails gets a line in the log.
        if (IsRegularFile(name))
            paths.push_back(name);
        else
            AddActivity(FormatText(kTextRememberedFileGone, name));
    }
    InsertShared(0, paths);
}

void CQBXShareServerDlg::SaveSharedList() const {
    QByteArray stored;
    for (int row = 0; row < m_pSharedList->count(); ++row) {
        // The separator goes between rows and not after the last, so that reading back yields no
        // empty path: "/a" and "/b" are stored as five bytes, the NUL in the middle.
        if (row > 0)
            stored += '\0';
        stored += m_pSharedList->item(row)->data(Qt::UserRole).toByteArray();
    }
    ServerSettings().setValue(kSharedFilesKey, stored);
}

// Every way of closing comes here, Escape and the close box too, so no way
// loses the list or the port.
void CQBXShareServerDlg::done(int result) {
    SaveSharedList();
    // The port as the field shows it, when it would pass; no box on the way out.
    const CIntegerExchange port =
        ExchangeInteger(m_pPortEdit->text().toStdString(), kMinPort, kMaxPort);
    // A field that does not hold a valid port stores the last accepted one instead, so a
    // half-typed number does not replace it.
    ServerSettings().setValue(kPortKey, port.ok ? port.value : m_nPort);
    QDialog::done(result);
}

// Inserts the paths from `row` down in their order and returns the row after the last one
// inserted, so a caller can go on from there. A path already listed is skipped and does not
// advance the row: a, b, a inserted at 0 into an empty list returns 2. Painting is held back until
// the end, so a large folder does not repaint for each row.
int CQBXShareServerDlg::InsertShared(int row, const std::vector<std::string>& paths) {
    m_pSharedList->setUpdatesEnabled(false);
    for (const std::string& path : paths) {
        // The set decides whether the path is new, without a search through the rows. It compares
        // exact bytes, so two spellings of one file count as two entries.
        if (m_listed.insert(path).second)
            m_pSharedList->insertItem(row++, MakeSharedItem(path));
    }
    m_pSharedList->setUpdatesEnabled(true);
    return row;
}

// Turns one path into the files to list: anything but a folder is returned as it is, without a
// check, and a folder gives the files that CollectFolderFiles finds.
std::vector<std::string> CQBXShareServerDlg::Expand(const std::string& path) {
    if (!IsFolder(path))
        return {path};
    std::vector<std::string> files;
    // Resolving the folder first gives its files the same paths whether it was reached directly or
    // through a link, so `m_listed` recognises them as duplicates.
    const std::string folder = Canonical(path);
    const bool opened = CollectFolderFiles(
        folder, files, [this](const std::string& entry, ELeftOut, const std::string& why) {
            AddActivity(FormatText(kTextEntryLeftOut, entry) + why + '.');
        });
    if (!opened)
        AddActivity(FormatText(kTextEntryLeftOut, path) + "the folder cannot be opened.");
    return files;
}

std::vector<std::string> CQBXShareServerDlg::GetSharedFiles() const {
    std::vector<std::string> files;
    files.reserve(size_t(m_pSharedList->count()));
    for (int row = 0; row < m_pSharedList->count(); ++row)
        files.push_back(m_pSharedList->item(row)->data(Qt::UserRole).toByteArray().toStdString());
    return files;
}

// The newest line goes on top, so the latest activity is visible without scrolling. The log's
// whole text is set anew for each line.
void CQBXShareServerDlg::AddActivity(const std::string& line) {
    m_pLog->SetText(QString::fromUtf8(line) + QStringLiteral("\r\n") + m_pLog->GetText());
}

void CQBXShareServerDlg::OnServerEvent(const SServerEvent& event) {
    // The line is logged before the box opens, because ShowDepartureBox returns only once the box
    // is answered.
    AddActivity(ActivityLine(event));
    if (event.kind == EServerEvent::clientDisconnected)
        ShowDepartureBox(event.reason);
    if (event.kind == EServerEvent::pairingCode || event.kind == EServerEvent::pairingClosed)
        ShowPairing();
}

void CQBXShareServerDlg::OnPairNewClient() {
    if (m_pPaired->IsStarted())
        m_pPaired->OpenPairing();
}

// Brings the button, the field and the timer in line with the paired listener's present state. It
// keeps no state of its own between calls, so it may be called at any time after `m_pPaired`
// exists, as the timer, the events and UpdateControls do.
void CQBXShareServerDlg::ShowPairing() {
    const bool listening = m_pPaired->IsStarted();
    m_pPairButton->setEnabled(listening);
    if (!m_pPaired->IsPairingOpen()) {
        m_pairingTick.stop();
        m_pPairingField->clear();
        m_pPairingField->setPlaceholderText(listening ? QStringLiteral("closed") : QString());
        return;
    }
    // Rounded up: the field shows 2:00 at the opening and 0:01 in its last second.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_pPaired->PairingTimeLeft());
    // With 64,200 ms left this is 65,199 / 1000 = 65 seconds, shown as 1:05; the seconds are
    // padded to two digits. A single millisecond left still gives 0:01.
    const int64_t seconds = (ms.count() + 999) / 1000;
    m_pPairingField->setText(QStringLiteral("%1 (%2:%3 left)")
                                 .arg(QString::fromStdString(m_pPaired->PairingCodeShown()))
                                 .arg(seconds / 60)
                                 .arg(seconds % 60, 2, 10, QLatin1Char('0')));
    // Starting an active timer would begin its second again, so calls from events would keep
    // putting off the next tick.
    if (!m_pairingTick.isActive())
        m_pairingTick.start();
}

// A departure while a box is open, on either port, goes to the log only.
void CQBXShareServerDlg::ShowDepartureBox(int reason) {
    const SServerBox box = DepartureBox(reason);
    // A null text means that this reason has no box. The flag covers departures that arrive while
    // MessageBox is still waiting for its answer, which would otherwise stack boxes on top of each
    // other.
    if (!box.text || m_bDepartureBoxOpen)
        return;
    m_bDepartureBoxOpen = true;
    MessageBox(box.text, box.type);
    m_bDepartureBoxOpen = false;
}

// Call this after each change to the list or to what is serving. Adding and removing are closed
// while serving because the servers work from the list taken at the start.
void CQBXShareServerDlg::UpdateControls() {
    const bool started = IsServing();
    m_pStartButton->setEnabled(!started);
    m_pStopButton->setEnabled(started);
    m_pAddButton->setEnabled(!started);
    m_pRemoveAllButton->setEnabled(!started && m_pSharedList->count() > 0);
    ShowPairing();
}

int CQBXShareServerDlg::MessageBox(const std::string& text, unsigned type) {
    return ShowMessageBox(this, kTextCaption, text, type);
}

// With false the member is written to the field; with true the field is checked and written to the
// member. A value that fails leaves `m_nPort` as it was, shows why, and puts the focus on the
// field with its text selected for retyping.
bool CQBXShareServerDlg::UpdateData(bool saveAndValidate) {
    if (!saveAndValidate) {
        m_pPortEdit->setText(QString::number(m_nPort));
        return true;
    }
    const CIntegerExchange port =
        ExchangeInteger(m_pPortEdit->text().toStdString(), kMinPort, kMaxPort);
    if (!port.ok) {
        MessageBox(port.failText, port.failType);
        m_pPortEdit->setFocus(Qt::OtherFocusReason);
        m_pPortEdit->selectAll();
        return false;
    }
    m_nPort = port.value;
    return true;
}

// Opens up to three ports counted from the one in the field: with 6000, the plain listener takes
// 6000, the paired one 6001 and the browsers 6002. Only the listeners decide whether the start
// succeeds; browsers that cannot be served cost a message and nothing else.
void CQBXShareServerDlg::OnStartServer() {
    if (!UpdateData(true))
        return;
    const bool plain = !m_bPairedOnly;
    if (plain && !m_pServer->StartListening(m_nPort)) {
        MessageBox(kTextCannotStart, MB_OK | MB_ICONERROR);
        return;
    }
    // Both listeners are up before the first line, as with qbxshare serve; a
    // port for paired clients that cannot open leaves the plain one serving.
    const bool paired = IsAcceptingPairedClients() && StartPairedListener();
    // With only paired clients accepted, a failed paired listener leaves nothing serving.
    // StartPairedListener has already shown the reason, so there is no second message.
    if (!plain && !paired)
        return;
    if (plain) {
        // The plain server takes the list only once its port is open, so a start that fails at the
        // port leaves the list it had.
        m_pServer->TakeSharedList();
        m_pServer->ReportStarted();
    }
    if (paired)
        m_pPaired->ReportStarted();
    if (m_bShareToBrowsers) {
        const CStatus browsers =
            m_pBrowsers->Start(uint16_t(m_nPort + kBrowserPortOffset), GetSharedFiles(),
                               m_pServer->GetAllowedClients(), m_pServer->GetMaxClients());
        if (browsers)
            ShowBrowserBox(true);
        else
            MessageBox("Browsers cannot be served: " + browsers.Failure().Text() + ".",
                       MB_OK | MB_ICONERROR);
    }
    UpdateControls();
    // Port 0 and an empty fingerprint tell the announcer that there is no paired listener.
    // Otherwise it gets the first 16 characters of the fingerprint, not the whole.
    const uint16_t pairedPort = paired ? uint16_t(m_pPaired->Server().GetListeningPort()) : 0;
    m_pAnnouncer->SetSecure(pairedPort, paired ? m_pPaired->Fingerprint().substr(0, 16) : "");
    // The paired port is announced as the main one when there is no plain listener. The secure
    // part is set beforehand, so it is in place when the announcement is made.
    m_pAnnouncer->Announce(plain ? uint16_t(m_nPort) : pairedPort);
}

bool CQBXShareServerDlg::StartPairedListener() {
    // Paired or not, a client is admitted by the same settings.
    CQBXFileServer& server = m_pPaired->Server();
    // The plain server holds the settings even when it is not started itself. They are copied on
    // each start, so a change made while serving reaches the paired listener at the next one.
    server.SetAllowedClients(m_pServer->GetAllowedClients());
    server.SetMaxClients(m_pServer->GetMaxClients());
    const int32_t port = m_nPort + 1;
    const CStatus identity = m_pPaired->LoadIdentity();
    if (identity && m_pPaired->Start(port))
        return true;
    // The message depends on the step that failed: an identity that cannot be loaded gives its own
    // reason, and a loaded one means that the port could not be opened.
    MessageBox(identity ? FormatText(kTextSecureCannotStart, int(port)) : identity.Failure().Text(),
               MB_OK | MB_ICONERROR);
    return false;
}

// Also runs with nothing started, as on leaving a window that never served; the calls for the box
// and the pairing field then change nothing.
void CQBXShareServerDlg::StopListeners() {
    // One line says the server stopped, for both listeners.
    if (!m_pServer->IsStarted() && m_pPaired->IsStarted()) {
        // Alone, the paired listener reports the stop itself. When the plain one runs too, that
        // one reports it and the paired one is stopped quietly below.
        m_pPaired->Stop(false);
    } else {
        m_pServer->StopServer();
        if (m_pPaired->IsStarted())
            m_pPaired->Stop(true);
    }
    m_pAnnouncer->Withdraw();
    m_pBrowsers->Stop();
    ShowBrowserBox(false);
    ShowPairing();
}

void CQBXShareServerDlg::OnStopServer() {
    // The question appears only while someone is connected on either listener, and any answer but
    // Yes keeps the server running.
    if (ConnectedUsers() > 0 &&
        MessageBox(kTextStopWithClient, MB_YESNO | MB_ICONQUESTION) != IDYES)
        return;
    StopListeners();
}

void CQBXShareServerDlg::OnAddFiles() {
    std::vector<std::string> picked;
    // A cancelled pick, or one too long for the picker's buffer, adds nothing at all rather than a
    // part.
    if (PickFilesToShare(picked) && FitsPickerBuffer(picked)) {
        // Each pick goes on top; a folder's files keep their sorted order.
        for (const std::string& path : picked)
            InsertShared(0, Expand(path));
    }
    UpdateControls();
}

// Lists the given files and folders at the top in the order given, and returns the ones that are
// neither, so that each caller can report them in its own way. `row` carries the position from one
// path to the next; inserting each at 0, as OnAddFiles does, would reverse them.
std::vector<std::string> CQBXShareServerDlg::ShareFiles(const std::vector<std::string>& paths) {
    std::vector<std::string> left;
    int row = 0;
    for (const std::string& given : paths) {
        struct stat info {};
        std::error_code error;
        // Made absolute so that the entry does not depend on the working directory later, when it
        // is served or restored. The normal form is worked out from the text alone:
        // "/srv/./a/../b.txt" is listed as "/srv/b.txt".
        const std::filesystem::path absolute = std::filesystem::absolute(given, error);
        if (error || stat(given.c_str(), &info) != 0 ||
            (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))) {
            left.push_back(given);
            continue;
        }
        // The path's bytes are what the server opens; the text only shows them.
        row = InsertShared(row, Expand(absolute.lexically_normal().string()));
    }
    UpdateControls();
    return left;
}

void CQBXShareServerDlg::OnRemoveAll() {
    // Both must be emptied: a path left in `m_listed` could not be added again.
    m_pSharedList->clear();
    m_listed.clear();
    UpdateControls();
}

void CQBXShareServerDlg::OnRemoveSelected() {
    // The list the server serves is the one taken at start.
    if (IsServing())
        return;
    QModelIndexList selected = m_pSharedList->selectionModel()->selectedRows();
    if (selected.isEmpty())
        return;
    if (selected.size() == m_pSharedList->count()) {
        OnRemoveAll();
        return;
    }
    // From the bottom up, so that each removal moves the fewest rows.
    std::sort(selected.begin(), selected.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() > b.row(); });
    m_pSharedList->setUpdatesEnabled(false);
    // These indexes are not updated as rows go, so the order also keeps them valid: with rows 2
    // and 5 selected, removing 2 first would make 5 point at what had been row 6.
    for (const QModelIndex& index : selected) {
        // takeItem hands the item over to the caller, which must delete it. Its path is read for
        // `m_listed` before that.
        QListWidgetItem* item = m_pSharedList->takeItem(index.row());
        m_listed.erase(item->data(Qt::UserRole).toByteArray().toStdString());
        delete item;
    }
    m_pSharedList->setUpdatesEnabled(true);
    UpdateControls();
}

namespace {
// The local files of a drop, or nothing when it holds anything else.
std::vector<std::string> DroppedPaths(const QMimeData* data) {
    std::vector<std::string> paths;
    if (!data || !data->hasUrls())
        return paths;
    // One address that is not a local file refuses the whole drop, so a mixed drop is not taken in
    // part.
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile())
            return {};
        paths.push_back(QFile::encodeName(url.toLocalFile()).toStdString());
    }
    return paths;
}
} // namespace

// Handles the list's drag events in place of the list's own handling; returning true stops them
// here, and everything else goes on to QDialog.
bool CQBXShareServerDlg::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_pSharedList->viewport())
        return QDialog::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // The enter and move events are both derived from QDropEvent, so one cast serves for both.
        // The move is answered as well because the answer may change during the drag.
        auto* drag = static_cast<QDropEvent*>(event);
        // Like Add..., only while the server is stopped.
        if (!IsServing() && !DroppedPaths(drag->mimeData()).empty())
            drag->acceptProposedAction();
        else
            drag->ignore();
        return true;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        const std::vector<std::string> paths = DroppedPaths(drop->mimeData());
        // Checked again at the drop itself, since the server may have started after the last move
        // was accepted.
        if (IsServing() || paths.empty()) {
            drop->ignore();
            return true;
        }
        drop->acceptProposedAction();
        for (const std::string& left : ShareFiles(paths))
            AddActivity(FormatText(kTextDroppedLeftOut, left));
        return true;
    }
    default:
        return QDialog::eventFilter(watched, event);
    }
}

void CQBXShareServerDlg::ShowListMenu(const QPoint& at) {
    QMenu menu(this);
    QAction* remove = menu.addAction(QStringLiteral("Remove"));
    remove->setEnabled(!IsServing() && m_pSharedList->selectionModel()->hasSelection());
    // exec gives null when the menu is dismissed, which does not match `remove`. The position
    // comes in viewport coordinates, so the viewport has to map it to the screen.
    if (menu.exec(m_pSharedList->viewport()->mapToGlobal(at)) == remove)
        OnRemoveSelected();
}

void CQBXShareServerDlg::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    PlaceControls();
}

void CQBXShareServerDlg::PlaceControls() {
    // Resize events can arrive while the constructor is still creating the controls; it calls this
    // itself once they exist.
    if (!m_pExitButton || !m_pBrowsers || !m_pStrip)
        return;
    const CDialogUnits du(font());
    const QSize base = du.Size(kTemplateWidth, kTemplateHeight);
    // Extra width is never negative, whereas `dy` below may be: a window lower than the template
    // takes the shortfall from the list.
    const int dx = std::max(0, width() - base.width());
    // Our strip keeps its height at the bottom, the browsers' box above it
    // while it is shown; the template's part takes the rest.
    const int controls = m_pStrip->Height();
    m_pStrip->setGeometry(0, height() - controls, width(), controls);
    // The same sum as in ShowBrowserBox, the box's height and a gap of 7 units, so the strip the
    // window grew by is the strip used here.
    const int browsers = m_pBrowsers->isVisible() ? m_pBrowsers->sizeHint().height() + du.Y(7) : 0;
    if (browsers > 0)
        m_pBrowsers->setGeometry(du.X(7), height() - controls - browsers, width() - du.X(14),
                                 browsers - du.Y(7));
    const int strip = controls + browsers;
    const int dy = height() - strip - base.height();
    // A third of the height beyond the template goes to the log, the rest
    // (and any shortfall) to the list.
    const int logDy = std::max(0, dy / 3);
    const int listDy = dy - logDy;
    // Converts a template rectangle to pixels and then moves and stretches it. It starts from the
    // template each time and not from the present geometry, so repeated resizing adds up no
    // rounding errors.
    const auto place = [&du](QWidget* control, QRect units, int moveX, int moveY, int growX,
                             int growY) {
        const QRect at = du.Rect(units.x(), units.y(), units.width(), units.height());
        control->setGeometry(at.x() + moveX, at.y() + moveY, at.width() + growX,
                             at.height() + growY);
    };
    place(m_pActivityGroup, kActivityGroupRect, 0, 0, dx, logDy);
    place(m_pLog, kLogRect, 0, 0, dx, logDy);
    // What stands below the log moves down by as much as the log grew; the Exit button moves by
    // the full `dy` and so stays in the corner.
    place(m_pFilesGroup, kFilesGroupRect, 0, logDy, dx, listDy);
    place(m_pSharedList, kListRect, 0, logDy, dx, listDy);
    place(m_pAddButton, kAddRect, dx, logDy, 0, 0);
    place(m_pRemoveAllButton, kRemoveAllRect, dx, logDy, 0, 0);
    place(m_pExitButton, kExitRect, dx, dy, 0, 0);
}

void CQBXShareServerDlg::OnExit() {
    if (ConnectedUsers() > 0) {
        if (MessageBox(kTextExitWithClient, MB_YESNO | MB_ICONQUESTION) != IDYES)
            return;
        m_pServer->DisconnectAllUsers();
        m_pPaired->Server().DisconnectAllUsers();
    }
    StopListeners();
    // The port is checked after the servers have stopped. An invalid one keeps the window open for
    // correction, with nothing serving any more; otherwise accept leads to done, which saves.
    if (UpdateData(true))
        accept();
}

void CQBXShareServerDlg::OnAbout() {
    CAboutDlg about(QStringLiteral("About QBX Share Server"),
                    QStringLiteral("QBX Share Server Version 1.0"), windowIcon(), this);
    about.exec();
}

bool CQBXShareServerDlg::PickFilesToShare(std::vector<std::string>& paths) {
    return PickFilesOrFolders(this, paths);
}

// Works out whether the picks would fit the picker's text: a single path with two terminators, or
// the common folder once and then each name with its own. For "/a/b.txt" and "/a/c.txt" that is 2
// + 1 + 1 for the folder and 5 + 1 for each name, 16 in all, against a limit of 261,001.
bool CQBXShareServerDlg::FitsPickerBuffer(const std::vector<std::string>& paths) {
    if (paths.empty())
        return true;
    if (paths.size() == 1)
        return paths.front().size() + 2 <= kPickerBufferSize;
    const std::string& first = paths.front();
    const size_t slash = first.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : first.substr(0, slash);
    size_t needed = folder.size() + 1 + 1;
    for (const std::string& path : paths) {
        // The slash is checked so that "/ab/x" does not pass for a file in "/a". A path outside
        // the first one's folder counts in full.
        const bool inFolder = path.size() > folder.size() &&
                              path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/';
        needed += (inFolder ? path.size() - folder.size() - 1 : path.size()) + 1;
    }
    return needed <= kPickerBufferSize;
}

void CQBXShareServerDlg::contextMenuEvent(QContextMenuEvent* event) {
    // Window managers own the system menu; the About entry lives here instead.
    const QString text = QString::fromUtf8(kTextAboutMenu);
    if (text.isEmpty())
        return;
    QMenu menu(this);
    const QAction* about = menu.addAction(text);
    menu.addSeparator();
    QAction* oneAtATime = menu.addAction(QStringLiteral("One client at a time"));
    oneAtATime->setCheckable(true);
    oneAtATime->setChecked(IsOneClientAtATime());
    const QAction* allowed = menu.addAction(QStringLiteral("Allowed clients..."));
    menu.addSeparator();
    // Settings of the next start; the port follows the field as it is now.
    QAction* pairedClients =
        menu.addAction(QStringLiteral("Accept paired clients on port %1").arg(PairedPortShown()));
    pairedClients->setCheckable(true);
    pairedClients->setChecked(IsAcceptingPairedClients());
    // Only paired clients means their port is open.
    pairedClients->setEnabled(!m_bPairedOnly);
    QAction* pairedOnly = menu.addAction(QStringLiteral("Accept only paired clients"));
    pairedOnly->setCheckable(true);
    pairedOnly->setChecked(m_bPairedOnly);
    const QAction* paired = menu.addAction(QStringLiteral("Paired clients..."));
    menu.addSeparator();
    // PairedPortShown is the port + 1, so that one is taken off before the browsers' offset is
    // added: 6000 in the field shows 6002.
    QAction* browsers = menu.addAction(QStringLiteral("Share to browsers on port %1")
                                           .arg(PairedPortShown() - 1 + kBrowserPortOffset));
    browsers->setCheckable(true);
    browsers->setChecked(m_bShareToBrowsers);
    QAction* renew = menu.addAction(QStringLiteral("New browser address"));
    renew->setEnabled(m_pBrowsers->IsStarted());
    // exec returns null when the menu is dismissed, and then no branch runs. A checkable entry has
    // already switched when it is returned, so isChecked gives the new setting.
    const QAction* chosen = menu.exec(event->globalPos());
    if (chosen == about)
        OnAbout();
    else if (chosen == oneAtATime)
        SetOneClientAtATime(oneAtATime->isChecked());
    else if (chosen == allowed)
        OnAllowedClients();
    else if (chosen == pairedClients)
        SetAcceptPairedClients(pairedClients->isChecked());
    else if (chosen == pairedOnly)
        SetPairedOnly(pairedOnly->isChecked());
    else if (chosen == paired)
        OnPairedClients();
    else if (chosen == browsers)
        SetShareToBrowsers(browsers->isChecked());
    else if (chosen == renew)
        m_pBrowsers->RenewAddress();
}
