// The real windows with their message boxes and pickers answered by a script
// instead of a person, and the steps that drive them through their widgets.
#pragma once

#include <QAbstractItemView>
#include <QDBusConnection>
#include <QLineEdit>
#include <QListView>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QBXShareClientDlg.h"
#include "QBXShareServerDlg.h"

namespace qbxtest {

template <class W> W* Control(const QWidget* dialog, const char* id) {
    return dialog->findChild<W*>(QString::fromLatin1(id));
}

struct CShownBox {
    std::string text;
    unsigned type = 0;
    std::string informative; // what the box says below its text
};

// Records every box; answers questions from a queue and OK boxes with OK.
class CScriptedBoxes {
public:
    int Show(const std::string& text, unsigned type, const std::string& informative = {});
    std::vector<std::string> Texts() const;

    std::vector<CShownBox> m_shown;
    std::deque<int> m_answers;
    // Questions that came with no answer queued (they were answered No).
    std::vector<std::string> m_unexpected;
    // Runs once, inside the next box, as what happens while a person has
    // not yet closed it.
    std::function<void()> m_whileOpen;
};

// The file server of a test window: its requests can be held back, so a
// download stays in the middle.
class CHoldingFileServer : public CQBXFileServer {
public:
    using CQBXFileServer::CQBXFileServer;
    void OnMessage(int32_t userId, CQBXMessage& message) override;
    // Answers the held requests up to the oldest chunk request, and goes on
    // holding the next ones.
    void ServeOneHeldChunk();
    void ReleaseHeldChunks();

    bool m_bHold = false;
    std::vector<std::pair<int32_t, CQBXMessage>> m_held;
};

class CTestServerDlg : public CQBXShareServerDlg {
public:
    CTestServerDlg();

    int MessageBox(const std::string& text, unsigned type) override {
        return m_boxes.Show(text, type);
    }
    bool PickFilesToShare(std::vector<std::string>& paths) override;
    void ServeOneHeldChunk() { m_holder.ServeOneHeldChunk(); }
    void ReleaseHeldChunks() { m_holder.ReleaseHeldChunks(); }

    // The plain port's state.
    bool IsStarted() const { return FileServer().IsStarted(); }
    int GetUserCount() const { return FileServer().GetUserCount(); }

    QString LogText() const;
    std::vector<std::string> ListedFiles() const;

    CScriptedBoxes m_boxes;
    bool m_bConfirmPick = true;
    std::vector<std::string> m_nextPick;
    int m_nPicks = 0;
    CHoldingFileServer& m_holder;
    // Chunk requests are held while it is set.
    bool& m_bHoldChunks;
    std::vector<std::pair<int32_t, CQBXMessage>>& m_held;
};

class CTestClientDlg : public CQBXShareClientDlg {
public:
    int ShowBox(const std::string& text, unsigned type, const std::string& informative) override {
        return m_boxes.Show(text, type, informative);
    }
    bool PickFolder(std::string& folder) override;
    // Only on a bus that the test gives: notices never reach the desktop of
    // whoever runs the tests.
    void SendNotice(const std::string& text) override {
        if (m_noticeBus)
            SendNoticeOn(*m_noticeBus, text);
    }

    CScriptedBoxes m_boxes;
    std::optional<QDBusConnection> m_noticeBus;
    bool m_bConfirmPick = true;
    std::string m_nextFolder;
    std::string m_pickStartedAt;
    int m_nPicks = 0;
};

// What the client window remembers goes, as before its first start; each
// test begins so.
void ForgetClientSettings();

// The client's file list, and its rows as they are shown.
QListView* FileList(const QWidget* client);
int RowCount(const QAbstractItemView* list);
QString RowText(const QAbstractItemView* list, int row);
// The row showing exactly `text`, or -1.
int FindRow(const QAbstractItemView* list, const QString& text);
// Clicks the middle of a row, with `modifiers` held.
void ClickRow(QAbstractItemView* list, int row, Qt::KeyboardModifiers modifiers = {});
// A double click as the platform delivers it: press, release, then the
// second press as a double click, and its release.
void DoubleClickRow(QAbstractItemView* list, int row);

// Replaces a field's text the way a person does: select all, type.
void TypeInto(QLineEdit* edit, const QString& text);
// Types into whatever part of `window` has the focus, key by key, so that
// focus moves made by the keys themselves count.
void TypeKeys(QWidget* window, const QString& text);
void Click(QWidget* window, const char* id);

// A port from 1 to 9999 that nothing listens on right now (by a bind probe).
int FreePort();
// Starts the server window through its port field and Start button on a
// free port, trying again when another process takes the port first.
// Returns the port, or 0.
int StartOnFreePort(CTestServerDlg& server);
// Types 127.0.0.1 and `port` into the client window and presses Connect;
// false, without pressing, when the address field did not end up 127.0.0.1.
bool ConnectTo(CTestClientDlg& client, int port);

// Hands the next modal window that opens (a picker, a box) to `answer`,
// which must close it; one that is still open after the wait is closed.
void AnswerNextModal(std::function<void(QWidget*)> answer);

// What a right click on the window's background offered, and the About box
// that its entry opened (closed again with its OK button).
struct CAboutSeen {
    QString menuEntry;
    QString title;
    QStringList labels;
    bool closedByOk = false;
};
CAboutSeen OpenAboutFromContextMenu(QWidget* window);

// Right-clicks the window's background (or `target` at `at`) and picks the
// entry `text` with the keyboard; false when the menu offered no such enabled
// entry. `checked` receives the entry's check state as the menu showed it.
bool PickFromContextMenu(QWidget* window, const QString& text, bool* checked = nullptr,
                         QWidget* target = nullptr, QPoint at = QPoint(2, 2));

// Opens the server window's "Allowed clients..." and types `list` into its
// field, then Enter; false when the menu offered no such entry.
bool TypeAllowedClients(QWidget* server, const QString& list);

} // namespace qbxtest
