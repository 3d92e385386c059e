/*
 * Drives the client and server windows through real clicks and key presses, while message boxes
 * and pickers get their answers from fields that a test fills beforehand. Menus and modal dialogs
 * block their caller, so the helpers for them start a polling timer first and only then trigger
 * the window; the timer answers from inside the blocked call. The test server window makes its
 * base class use a file server that can queue requests, which keeps a download in progress for as
 * long as a test needs.
 */
#include "WindowTestKit.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

#include "AboutDlg.h"
#include "EventLoopWait.h"
#include "IPAddressEdit.h"

namespace qbxtest {

namespace {
// Each test starts the client window as a first start would: what one test
// made it remember is not another test's starting point.
class CForgetClientSettings : public ::testing::EmptyTestEventListener {
    // googletest calls this before it constructs the test's fixture, so a window made in a fixture
    // also finds the settings cleared.
    void OnTestStart(const ::testing::TestInfo&) override { ForgetClientSettings(); }
};
// Only the initialiser matters: it runs during static initialisation, so linking this code in is
// enough to register the listener. The listener list owns the object and deletes it.
const bool kForgetting = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new CForgetClientSettings);
    return true;
}();
} // namespace

int CScriptedBoxes::Show(const std::string& text, unsigned type, const std::string& informative) {
    m_shown.push_back({text, type, informative});
    // The callback is taken out before it runs, so a box opened from inside it does not run it
    // again, and it may set a new one for a later box. The current box is already in m_shown by
    // then.
    if (auto whileOpen = std::exchange(m_whileOpen, {}))
        whileOpen();
    // The mask drops icon and default button flags, so MB_YESNO combined with an icon still counts
    // as a question. Other boxes get IDOK and use up no queued answer.
    if ((type & MB_TYPEMASK) != MB_YESNO)
        return IDOK;
    // An unplanned question is noted and answered No instead of blocking, so a test can check
    // afterwards that m_unexpected is empty.
    if (m_answers.empty()) {
        m_unexpected.push_back(text);
        return IDNO;
    }
    const int answer = m_answers.front();
    m_answers.pop_front();
    return answer;
}

std::vector<std::string> CScriptedBoxes::Texts() const {
    std::vector<std::string> texts;
    for (const CShownBox& box : m_shown)
        texts.push_back(box.text);
    return texts;
}

// Holding starts with the first chunk request; requests before it pass straight through. After
// that, requests of all kinds and from all users queue up while m_bHold is set.
void CHoldingFileServer::OnMessage(int32_t userId, CQBXMessage& message) {
    // What comes after a held request waits behind it: the server answers in order.
    if (m_bHold && (message.GetId() == idRequestChunk || !m_held.empty())) {
        m_held.emplace_back(userId, message);
        return;
    }
    CQBXFileServer::OnMessage(userId, message);
}

// With chunk A, another request and chunk B held, the first call answers A only, and the second
// answers the other request and then B. On an empty queue it does nothing.
void CHoldingFileServer::ServeOneHeldChunk() {
    while (!m_held.empty()) {
        // The entry is copied out and erased before it is handled, so the queue is already
        // consistent if handling it leads back here.
        auto [userId, message] = m_held.front();
        m_held.erase(m_held.begin());
        // Read beforehand, because OnMessage takes the message by non-const reference and could
        // change it.
        const bool chunk = message.GetId() == idRequestChunk;
        CQBXFileServer::OnMessage(userId, message);
        if (chunk)
            return;
    }
}

void CHoldingFileServer::ReleaseHeldChunks() {
    // The flag is cleared and the queue swapped out before anything is answered, so a request
    // arriving meanwhile is not held again and cannot disturb the loop.
    m_bHold = false;
    std::vector<std::pair<int32_t, CQBXMessage>> held;
    held.swap(m_held);
    for (auto& [userId, message] : held)
        CQBXFileServer::OnMessage(userId, message);
}

// The cast relies on the factory given to the base, which makes a CHoldingFileServer. m_holder is
// declared ahead of the two references and so is set before they bind to its fields; writing
// m_bHoldChunks therefore changes the server's own flag.
CTestServerDlg::CTestServerDlg()
    : CQBXShareServerDlg(nullptr,
                         [](IFileServerObserver& observer) {
                             return std::make_unique<CHoldingFileServer>(observer);
                         }),
      m_holder(static_cast<CHoldingFileServer&>(FileServer())), m_bHoldChunks(m_holder.m_bHold),
      m_held(m_holder.m_held) {}

bool CTestServerDlg::PickFilesToShare(std::vector<std::string>& paths) {
    // Counted even when the pick is cancelled; a cancelled pick leaves `paths` untouched.
    ++m_nPicks;
    if (!m_bConfirmPick)
        return false;
    paths = m_nextPick;
    return true;
}

QString CTestServerDlg::LogText() const {
    return Control<CActivityLog>(this, "1006")->GetText();
}

std::vector<std::string> CTestServerDlg::ListedFiles() const {
    std::vector<std::string> files;
    const auto* list = Control<QListWidget>(this, "1009");
    for (int row = 0; row < list->count(); ++row)
        files.push_back(list->item(row)->text().toStdString());
    return files;
}

bool CTestClientDlg::PickFolder(std::string& folder) {
    ++m_nPicks;
    // `folder` works both ways: the value passed in is recorded before a confirmed pick overwrites
    // it.
    m_pickStartedAt = folder;
    if (!m_bConfirmPick)
        return false;
    folder = m_nextFolder;
    return true;
}

void ForgetClientSettings() {
    // Both names must equal those the client window stores its settings under, or nothing would be
    // forgotten.
    QSettings(QStringLiteral("QBXShare"), QStringLiteral("QBXShareClient")).clear();
}

QListView* FileList(const QWidget* client) {
    return Control<QListView>(client, "1004");
}

int RowCount(const QAbstractItemView* list) {
    return list->model()->rowCount();
}

QString RowText(const QAbstractItemView* list, int row) {
    return list->model()->index(row, 0).data().toString();
}

int FindRow(const QAbstractItemView* list, const QString& text) {
    // Matches the whole text, case included, so "a.txt" does not find "a.txt.bak". The search
    // stops at the first hit.
    const QModelIndexList found = list->model()->match(list->model()->index(0, 0), Qt::DisplayRole,
                                                       text, 1, Qt::MatchExactly);
    return found.isEmpty() ? -1 : found.front().row();
}

void ClickRow(QAbstractItemView* list, int row, Qt::KeyboardModifiers modifiers) {
    const QModelIndex index = list->model()->index(row, 0);
    // A row outside the visible part has a rectangle outside the viewport, where a click would
    // miss it, so the list scrolls before visualRect is asked.
    list->scrollTo(index);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, modifiers,
                      list->visualRect(index).center());
}

void DoubleClickRow(QAbstractItemView* list, int row) {
    const QModelIndex index = list->model()->index(row, 0);
    list->scrollTo(index);
    const QPoint at = list->visualRect(index).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, at);
}

void TypeInto(QLineEdit* edit, const QString& text) {
    edit->setFocus(Qt::OtherFocusReason);
    edit->selectAll();
    // Deleting explicitly matters for an empty `text`, which types no keys and would otherwise
    // leave the old content in place.
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
}

void TypeKeys(QWidget* window, const QString& text) {
    for (const QChar c : text) {
        // Looked up again for each key, since the previous one may have moved the focus.
        // Characters outside Latin-1 cannot be typed this way.
        QWidget* target = window->focusWidget();
        if (!target)
            target = window;
        QTest::keyClick(target, c.toLatin1());
    }
}

void Click(QWidget* window, const char* id) {
    QTest::mouseClick(Control<QPushButton>(window, id), Qt::LeftButton);
}

int FreePort() {
    std::mt19937 random(std::random_device{}());
    // Starts at 1024 because lower ports need extra rights by default on Linux.
    std::uniform_int_distribution<int> pick(1024, 9999);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = pick(random);
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        if (probe < 0)
            return 0;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(uint16_t(port));
        // Binding to all interfaces fails if the port is in use on one of them. The probe is
        // closed at once, so the port is free for the server but not reserved.
        const bool bound =
            ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(probe);
        if (bound)
            return port;
    }
    // Reached after 200 taken ports; 0 also reports that no socket could be created.
    return 0;
}

int StartOnFreePort(CTestServerDlg& server) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int port = FreePort();
        if (port == 0)
            return 0;
        TypeInto(Control<QLineEdit>(&server, "1002"), QString::number(port));
        // A failed start may add a box. With one box recorded before and two after, the list is
        // cut back to one, so a test sees only boxes from outside the retries.
        const size_t boxes = server.m_boxes.m_shown.size();
        Click(&server, "1001");
        if (server.IsStarted())
            return port;
        // Taken between the probe and the start: forget that box, try another.
        server.m_boxes.m_shown.resize(boxes);
    }
    return 0;
}

bool ConnectTo(CTestClientDlg& client, int port) {
    auto* address = Control<CIPAddressEdit>(&client, "1001");
    address->ClearAddress();
    address->Part(0)->setFocus(Qt::OtherFocusReason);
    TypeKeys(&client, QStringLiteral("127.0.0.1"));
    // Never connect anywhere but here, whatever the typing did.
    uint8_t part[4] = {};
    if (address->GetAddress(part[0], part[1], part[2], part[3]) != 4 || part[0] != 127 ||
        part[1] != 0 || part[2] != 0 || part[3] != 1)
        return false;
    TypeInto(Control<QLineEdit>(&client, "1000"), QString::number(port));
    Click(&client, "1002");
    // Says only that Connect was clicked; the connection itself may still be pending or fail.
    return true;
}

// Call this before the step that opens the window, since that step may block. The timer lives on
// the heap under qApp because this function returns before the window appears.
void AnswerNextModal(std::function<void(QWidget*)> answer) {
    auto* poll = new QTimer(qApp);
    poll->setInterval(5);
    const QDeadlineTimer deadline(kWaitMs);
    QObject::connect(poll, &QTimer::timeout, [poll, deadline, answer = std::move(answer)] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal) {
            // Stopped before the answer runs, so one call handles at most one modal window.
            // deleteLater keeps the timer, and with it this running lambda, alive until the
            // handler is done.
            poll->stop();
            poll->deleteLater();
            answer(modal);
            if (modal->isVisible())
                modal->close();
        } else if (deadline.hasExpired()) {
            // When no modal window came in time, the timer ends quietly and `answer` never runs.
            poll->stop();
            poll->deleteLater();
        }
    });
    poll->start();
}

CAboutSeen OpenAboutFromContextMenu(QWidget* window) {
    CAboutSeen seen;
    bool menuHandled = false;
    const QDeadlineTimer deadline(kWaitMs);
    // This timer can live on the stack, and its lambda can capture by reference, because sendEvent
    // below returns only after the menu and the box have closed.
    QTimer poll;
    poll.setInterval(5);
    // The menu and the About box run their own loops; this timer plays the
    // person in front of them.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!menuHandled) {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                // Set before the key press: later ticks then look for the About box and no longer
                // for a menu.
                menuHandled = true;
                if (menu->actions().isEmpty()) {
                    menu->close();
                    return;
                }
                QAction* entry = menu->actions().front();
                seen.menuEntry = entry->text();
                menu->setActiveAction(entry);
                QTest::keyClick(menu, Qt::Key_Return);
            } else if (deadline.hasExpired()) {
                poll.stop();
            }
            return;
        }
        if (auto* about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget())) {
            seen.title = about->windowTitle();
            for (const QLabel* label : about->findChildren<QLabel*>()) {
                if (!label->text().isEmpty())
                    seen.labels << label->text();
            }
            Click(about, "1");
            seen.closedByOk = !about->isVisible();
            poll.stop();
        } else if (deadline.hasExpired()) {
            // A different modal window still open at the deadline is closed, or its loop would
            // keep sendEvent from returning.
            if (QWidget* modal = QApplication::activeModalWidget())
                modal->close();
            poll.stop();
        }
    });
    poll.start();
    const QPoint at(2, 2);
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, window->mapToGlobal(at));
    QApplication::sendEvent(window, &event);
    // Needed when the window opened no menu: sendEvent then returns at once with the timer still
    // active and `seen` empty.
    poll.stop();
    return seen;
}

bool PickFromContextMenu(QWidget* window, const QString& text, bool* checked, QWidget* target,
                         QPoint at) {
    bool picked = false;
    const QDeadlineTimer deadline(kWaitMs);
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) {
            if (deadline.hasExpired())
                poll.stop();
            return;
        }
        poll.stop();
        for (QAction* entry : menu->actions()) {
            // A disabled entry counts as not offered.
            if (entry->text() != text || !entry->isEnabled())
                continue;
            // Read before the key press, because triggering a checkable entry flips its state.
            if (checked)
                *checked = entry->isChecked();
            menu->setActiveAction(entry);
            QTest::keyClick(menu, Qt::Key_Return);
            picked = true;
            return;
        }
        // Without a matching entry the menu has to be closed here, or its loop would never end;
        // `picked` stays false.
        menu->close();
    });
    poll.start();
    QWidget* over = target ? target : window;
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, over->mapToGlobal(at));
    QApplication::sendEvent(over, &event);
    poll.stop();
    return picked;
}

bool TypeAllowedClients(QWidget* server, const QString& list) {
    // Armed first, because the menu pick below opens the dialog. `list` is captured by value since
    // the timer can outlive this call.
    AnswerNextModal([list](QWidget* dialog) {
        auto* field = dialog->findChild<QLineEdit*>();
        // A failed assertion leaves only this lambda; AnswerNextModal then closes the dialog that
        // is still open.
        ASSERT_NE(field, nullptr);
        field->setFocus();
        QTest::keyClicks(field, list);
        QTest::keyClick(field, Qt::Key_Return);
    });
    return PickFromContextMenu(server, QStringLiteral("Allowed clients..."));
}

} // namespace qbxtest
