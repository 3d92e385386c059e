/*
 * Drives the server's dialog the way a user would, with clicks, keys, drops and picked menu
 * entries, and then checks its log, shared list, message boxes and engine state. The fixture
 * clears the stored settings and opens a fresh dialog before each test, and tests that need
 * another start of the program open further dialogs on the same settings. Clients come from the
 * same process: engine probes that record what they are told, and raw peers that can break a
 * connection. Their effects arrive while events are being processed, so the tests spin the event
 * loop until a condition holds before they assert. Answers, picks and hooks for modal boxes must
 * be set before the click that opens the box, because that click returns after the box is done.
 */
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ControlStrip.h"
#include "DialogSupport.h"
#include "ElidedPathDelegate.h"
#include "EventLoopWait.h"
#include "LeakCheckedTest.h"
#include "QBXServerTexts.h"
#include "RawPeer.h"
#include "WindowTestKit.h"
#include "WireBytes.h"

using namespace qbxtest;

namespace {

// A bare client engine on the other end, recording what it is told.
class CProbeClient : public CQBXClient {
public:
    // Keeps just the id, which is enough to tell whether the server has spoken to this client at
    // all; the tests poll these vectors from their SpinUntil conditions.
    void OnMessage(CQBXMessage& message) override { m_ids.push_back(message.GetId()); }
    void OnDisconnect(long reason) override { m_reasons.push_back(reason); }

    // In order of arrival, so front() is the first thing the server said. Attach relies on that to
    // check that a client is greeted with the file list.
    std::vector<int32_t> m_ids;
    std::vector<long> m_reasons;
};

// Builds expected log text in the window's own layout: newest line on top, "\r\n" after every line
// including the last. Log({"b", "a"}) gives "b\r\na\r\n", so Log({line}) + logBefore describes a
// log that gained exactly one line.
QString Log(std::initializer_list<std::string> newestFirst) {
    QString text;
    for (const std::string& line : newestFirst)
        text += QString::fromStdString(line) + QStringLiteral("\r\n");
    return text;
}

// isEnabled() is also false when a parent widget is disabled, so this tells whether the user can
// really use the control.
bool Enabled(const QWidget* dlg, const char* id) {
    return Control<QWidget>(dlg, id)->isEnabled();
}

// Log lines in any order, for walks whose order the file system chooses.
QStringList SortedLines(const QString& log) {
    // The last line ends in "\r\n" too, so a plain split would leave an empty string behind it,
    // and sorting would move that to the front.
    QStringList lines = log.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    lines.sort();
    return lines;
}

// Item views take mouse and drop events on their viewport, so callers send those to viewport() and
// send keys to the list itself.
QListWidget* SharedList(const QWidget* dlg) {
    return Control<QListWidget>(dlg, "1009");
}

// A folder to share: files at two depths, and what a walk must leave out (a
// link to a file, a link to a folder, a FIFO).
struct CSharedFolder {
    // Builds the tree in the constructor, where gtest's ASSERT macros cannot be used. The outcome
    // of the special entries goes into ok instead, which each user asserts first.
    CSharedFolder() {
        // The temporary path may itself run through a symbolic link. Resolving it here gives one
        // spelling of the root for all expected paths, which are compared as plain strings.
        root = QFileInfo(dir.path()).canonicalFilePath().toStdString();
        // Opening a QFile for writing does not create missing folders, so b has to exist before
        // the loop below reaches b/2.txt.
        QDir(dir.path()).mkpath(QStringLiteral("b"));
        QDir(dir.path()).mkpath(QStringLiteral("c"));
        // The creation order differs from the order Files() returns, so a list that merely
        // followed creation would not match.
        for (const char* name : {"b/2.txt", "a.txt", "b/1.txt", "B.txt"}) {
            QFile file(dir.filePath(QString::fromUtf8(name)));
            file.open(QIODevice::WriteOnly);
        }
        // True only if all three special entries exist. The links lead back into the tree:
        // followed, c/link would bring in a.txt a second time and c/folder the two files of b.
        ok = ::symlink((root + "/a.txt").c_str(), (root + "/c/link").c_str()) == 0 &&
             ::symlink((root + "/b").c_str(), (root + "/c/folder").c_str()) == 0 &&
             ::mkfifo((root + "/c/fifo").c_str(), 0600) == 0;
    }
    // The order a walk must produce: by character code, with capitals before small letters, so
    // "B.txt" comes before "a.txt", and both before what lies in b.
    std::vector<std::string> Files() const {
        return {root + "/B.txt", root + "/a.txt", root + "/b/1.txt", root + "/b/2.txt"};
    }
    // Already in sorted order (fifo, folder, link), so it compares directly with SortedLines(). A
    // caller that appends a line has to sort again.
    QStringList LeftOut() const {
        QStringList lines;
        for (const std::string& line :
             {"The entry " + root + "/c/fifo is left out: not a regular file.",
              "The entry " + root + "/c/folder is left out: a symbolic link, not followed.",
              "The entry " + root + "/c/link is left out: a symbolic link, not followed."})
            lines << QString::fromStdString(line);
        return lines;
    }

    // Deletes the whole tree when this object goes out of scope; paths taken from Files() name
    // nothing after that.
    QTemporaryDir dir;
    std::string root;
    // Stays false unless the constructor got through the links and the FIFO.
    bool ok = false;
};

// Holds one open dialog for the simple tests. Tests that loop over cases call Open() for a fresh
// dialog per case, while m_dlg stays open beside it on the same settings.
class ServerWindow : public qbxtest::LeakCheckedTest {
protected:
    // The settings must be cleared before Open(), since a new dialog restores the list, the port
    // and the menu choices that an earlier one stored.
    void SetUp() override {
        // Each test starts as the program's first start does.
        QSettings(QStringLiteral("QBXShare"), QStringLiteral("QBXShareServer")).clear();
        m_dlg = Open();
    }

    // Fails a test that met a message box it had not accounted for. This looks at m_dlg alone;
    // dialogs a test opened for itself are gone by now. The streamed front() is evaluated only
    // when the check fails, so it never touches an empty container.
    void TearDown() override {
        if (m_dlg) {
            EXPECT_TRUE(m_dlg->m_boxes.m_unexpected.empty()) << m_dlg->m_boxes.m_unexpected.front();
        }
    }

    // Returns after the window is active, because Qt gives keyboard focus to widgets of the active
    // window only; without the wait, the hasFocus() and key checks would depend on timing. It is
    // static and touches no fixture state, so a test can have several dialogs at once.
    static std::unique_ptr<CTestServerDlg> Open() {
        auto dlg = std::make_unique<CTestServerDlg>();
        dlg->show();
        dlg->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(dlg.get(), qbxtest::kWaitMs));
        return dlg;
    }

    // Connects a probe client and waits until the server has logged it.
    static void Attach(CTestServerDlg& dlg, int port, CProbeClient& probe) {
        // For a server without clients, as the count must become exactly 1. A failed ASSERT leaves
        // just this function, not the calling test, which then goes on to its own checks.
        ASSERT_TRUE(probe.OpenConnection("127.0.0.1", uint32_t(port)));
        // Both ends have to be ready: the server counts the user, and the client has its first
        // message. Waiting for one alone would let a test act while the other half is still on its
        // way.
        ASSERT_TRUE(SpinUntil([&] { return dlg.GetUserCount() == 1 && !probe.m_ids.empty(); }));
        ASSERT_EQ(probe.m_ids.front(), idFileList);
    }

    // The port field of m_dlg; for a dialog opened inside a test, use Control() with that dialog.
    QLineEdit* Port() const { return Control<QLineEdit>(m_dlg.get(), "1002"); }

    std::unique_ptr<CTestServerDlg> m_dlg;
};

// Pins down the state of a very first start, which the later tests take as given.
TEST_F(ServerWindow, OpensStoppedOnPort6000WithEmptyLogAndList) {
    EXPECT_EQ(m_dlg->windowTitle(), QStringLiteral("QBX Share Server"));
    // The template's size, on a screen with room for it, and our strip below
    // it at the full width; and it can grow.
    const QSize templateSize = CDialogUnits(m_dlg->font()).Size(391, 338);
    // The template size is in dialog units and so depends on the font. The strip is checked
    // against the converted size: its top edge is at the template's height, and the window is
    // taller than the template by the strip's height.
    const auto* strip = m_dlg->findChild<CControlStrip*>();
    ASSERT_NE(strip, nullptr);
    EXPECT_GT(strip->Height(), 0);
    EXPECT_EQ(strip->geometry(),
              QRect(0, templateSize.height(), templateSize.width(), strip->Height()));
    EXPECT_EQ(m_dlg->size(), templateSize + QSize(0, strip->Height()));
    // A window of fixed size has a maximum equal to its size, so a larger maximum shows that it
    // can be enlarged.
    EXPECT_GT(m_dlg->maximumHeight(), m_dlg->height());
    EXPECT_GT(m_dlg->maximumWidth(), m_dlg->width());
    EXPECT_EQ(Port()->text(), QStringLiteral("6000"));
    EXPECT_TRUE(m_dlg->LogText().isEmpty());
    EXPECT_EQ(Control<QListWidget>(m_dlg.get(), "1009")->count(), 0);
    EXPECT_FALSE(m_dlg->IsStarted());
    // The default button is what Enter presses from a field, which is why Return in the port field
    // closes the window.
    EXPECT_TRUE(Control<QPushButton>(m_dlg.get(), "1")->isDefault());
    EXPECT_FALSE(m_dlg->windowIcon().isNull());
}

// Typing replaces the port only if its text is selected. With the cursor merely at the end, the
// digits would land behind 6000 instead.
TEST_F(ServerWindow, APortTypedRightAfterOpeningOrAfterItsLetterReplacesTheField) {
    for (const bool byLetter : {false, true}) {
        SCOPED_TRACE(byLetter ? "Alt+P in the field" : "right after opening");
        // Open() runs before the old dialog is released, so for a moment two are open; the new one
        // is the active window when its wait ends.
        m_dlg = Open();
        if (byLetter) {
            // A click at the end of 6000 first, so only the letter can select.
            QTest::mouseClick(Port(), Qt::LeftButton, {}, QPoint(Port()->width() - 2, 5));
            QTest::keyClick(Port(), Qt::Key_P, Qt::AltModifier);
        }
        ASSERT_TRUE(Port()->hasFocus());
        TypeKeys(m_dlg.get(), QStringLiteral("4321"));
        EXPECT_EQ(Port()->text().toStdString(), "4321");
    }
}

// The rule behind the table: Start and Add work while stopped, Stop works while started, and
// Remove all needs a stopped server and a list that is not empty. The two started rows agree, so
// the size of the list no longer matters once the server runs.
TEST_F(ServerWindow, ControlsAreEnabledByStateAndListSize) {
    struct Case {
        int files;
        bool start;
        bool startButton, stopButton, addButton, removeAllButton;
    };
    const Case cases[] = {
        {0, false, true, false, true, false},
        {2, false, true, false, true, true},
        {2, true, false, true, false, false},
        {0, true, false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.files << " files, started " << c.start);
        auto dlg = Open();
        // Add takes its result from m_nextPick. The click is skipped for empty cases, so the list
        // stays as a first start leaves it.
        dlg->m_nextPick.clear();
        for (int i = 0; i < c.files; ++i)
            dlg->m_nextPick.push_back("/srv/file" + std::to_string(i));
        if (c.files > 0)
            Click(dlg.get(), "1004");
        if (c.start) {
            ASSERT_NE(StartOnFreePort(*dlg), 0);
        }
        // 1001 is Start, 1007 Stop, 1004 Add and 1005 Remove all. The four ids in the loop below
        // have to stay usable in every state.
        EXPECT_EQ(Enabled(dlg.get(), "1001"), c.startButton);
        EXPECT_EQ(Enabled(dlg.get(), "1007"), c.stopButton);
        EXPECT_EQ(Enabled(dlg.get(), "1004"), c.addButton);
        EXPECT_EQ(Enabled(dlg.get(), "1005"), c.removeAllButton);
        for (const char* always : {"1002", "1006", "1009", "1"})
            EXPECT_TRUE(Enabled(dlg.get(), always)) << always;
    }
}

TEST_F(ServerWindow, StartOnAPortInUseSaysSoAndStaysStopped) {
    // A plain socket outside the server holds the port, so the conflict does not depend on a
    // second dialog.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    int port = 0;
    // Another process can take a port between FreePort() naming it and bind() claiming it, so up
    // to 20 candidates are tried. The port stays 0 if none could be bound, which the assertion
    // after the loop catches.
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
        const int candidate = FreePort();
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(uint16_t(candidate));
        if (::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            port = candidate;
    }
    ASSERT_NE(port, 0);
    // On Linux two sockets with address reuse may share a bound port as long as neither listens; a
    // listening holder makes the conflict certain.
    ASSERT_EQ(::listen(holder, 1), 0);

    TypeInto(Port(), QString::number(port));
    Click(m_dlg.get(), "1001");
    ::close(holder);

    // A failed start shows one box with the error icon, puts the buttons back to the stopped state
    // and writes nothing to the log, not even a line about the attempt.
    ASSERT_EQ(m_dlg->m_boxes.m_shown.size(), 1u);
    EXPECT_EQ(m_dlg->m_boxes.m_shown[0].text, kTextCannotStart);
    EXPECT_EQ(m_dlg->m_boxes.m_shown[0].type, unsigned(MB_OK | MB_ICONERROR));
    EXPECT_FALSE(m_dlg->IsStarted());
    EXPECT_TRUE(Enabled(m_dlg.get(), "1001"));
    EXPECT_FALSE(Enabled(m_dlg.get(), "1007"));
    EXPECT_TRUE(m_dlg->LogText().isEmpty());
}

// The test creates none of these files under /srv: Add lists plain names as the picker returns
// them.
TEST_F(ServerWindow, PickedFilesGoOnTopInReverseAndRepeatsAreLeftOut) {
    using Files = std::vector<std::string>;
    // Each pick goes on top of the one before: a, then b above it, then c, which leaves c, b, a.
    m_dlg->m_nextPick = {"/srv/a.txt", "/srv/b.txt", "/srv/c.txt"};
    Click(m_dlg.get(), "1004");
    const Files once{"/srv/c.txt", "/srv/b.txt", "/srv/a.txt"};
    EXPECT_EQ(m_dlg->ListedFiles(), once);

    m_dlg->m_nextPick = {"/srv/b.txt"};
    Click(m_dlg.get(), "1004");
    EXPECT_EQ(m_dlg->ListedFiles(), once);
    // The new d goes on top, a is already listed and keeps its place, and the second d repeats the
    // first within the same selection. The result is d, c, b, a.
    m_dlg->m_nextPick = {"/srv/d.txt", "/srv/a.txt", "/srv/d.txt"};
    Click(m_dlg.get(), "1004");
    const Files more{"/srv/d.txt", "/srv/c.txt", "/srv/b.txt", "/srv/a.txt"};
    EXPECT_EQ(m_dlg->ListedFiles(), more);
    EXPECT_EQ(m_dlg->GetSharedFiles(), more);

    // Stands for a cancelled picker. The fourth call is still counted in m_nPicks, which shows
    // that the picker was opened and its selection ignored, and not that the click did nothing.
    m_dlg->m_bConfirmPick = false;
    m_dlg->m_nextPick = {"/srv/e.txt"};
    Click(m_dlg.get(), "1004");
    EXPECT_EQ(m_dlg->m_nPicks, 4);
    EXPECT_EQ(m_dlg->ListedFiles(), more);

    EXPECT_TRUE(Enabled(m_dlg.get(), "1005"));
    Click(m_dlg.get(), "1005");
    EXPECT_TRUE(m_dlg->ListedFiles().empty());
    EXPECT_FALSE(Enabled(m_dlg.get(), "1005"));
    // Removed means forgotten: the same file can come back.
    m_dlg->m_bConfirmPick = true;
    m_dlg->m_nextPick = {"/srv/a.txt"};
    Click(m_dlg.get(), "1004");
    EXPECT_EQ(m_dlg->ListedFiles(), Files{"/srv/a.txt"});
}

// Files named at the start keep their given order, unlike picks from Add, which end up reversed.
TEST_F(ServerWindow, FilesGivenAtStartAreListedInOrderAsAbsolutePaths) {
    using Files = std::vector<std::string>;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string root = QFile::encodeName(dir.path()).toStdString();
    for (const char* name : {"b.txt", "a.txt", "c d.txt"}) {
        QFile file(dir.filePath(QString::fromUtf8(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);

    // Relative names are taken from the working folder, as a shell gives them.
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir.path());
    auto dlg = Open();
    // Each argument is a case of its own: a relative name, an absolute one, a path with ".." that
    // must be tidied to "c d.txt", a missing file, an empty folder, a FIFO, and a repeat of the
    // first. What comes back are the names that could not be used, spelled as they were given.
    const Files left = dlg->ShareFiles({"b.txt", root + "/a.txt", "./folder/../c d.txt",
                                        "missing.txt", "folder", "fifo", "b.txt"});
    // The working folder belongs to the whole process, and this one is deleted at the end of the
    // test, so it is put back before anything can fail or return.
    QDir::setCurrent(previous);

    // An empty folder shares nothing, and is no mistake.
    EXPECT_EQ(left, (Files{"missing.txt", "fifo"}));
    const Files listed{root + "/b.txt", root + "/a.txt", root + "/c d.txt"};
    EXPECT_EQ(dlg->ListedFiles(), listed);
    EXPECT_EQ(dlg->GetSharedFiles(), listed);

    // Nothing else happens: stopped, nothing logged, the list editable as ever.
    EXPECT_FALSE(dlg->IsStarted());
    EXPECT_TRUE(dlg->LogText().isEmpty());
    EXPECT_TRUE(Enabled(dlg.get(), "1001"));
    EXPECT_FALSE(Enabled(dlg.get(), "1007"));
    dlg->m_nextPick = {"/srv/picked.txt"};
    Click(dlg.get(), "1004");
    // A later pick still goes on top of the files given at the start.
    EXPECT_EQ(dlg->ListedFiles().front(), "/srv/picked.txt");
    EXPECT_EQ(dlg->ListedFiles().size(), listed.size() + 1);
    ASSERT_TRUE(Enabled(dlg.get(), "1005"));
    Click(dlg.get(), "1005");
    EXPECT_TRUE(dlg->ListedFiles().empty());
    EXPECT_FALSE(Enabled(dlg.get(), "1005"));
}

// Runs the same folder through both ways in, since each must expand it by the same rules.
TEST_F(ServerWindow, AFolderSharesTheRegularFilesBelowItSortedAndLogsWhatIsLeftOut) {
    using Files = std::vector<std::string>;
    const CSharedFolder folder;
    ASSERT_TRUE(folder.ok);
    for (const bool picked : {true, false}) {
        SCOPED_TRACE(picked ? "picked by Add..." : "given at start");
        auto dlg = Open();
        if (picked) {
            // The folder is picked after z.txt and so goes above it, but its files enter as one
            // block in sorted order: B.txt, a.txt, b/1.txt, b/2.txt, z.txt. Reversal applies to
            // the picked entries, not to what a folder contains.
            dlg->m_nextPick = {"/srv/z.txt", folder.root};
            Click(dlg.get(), "1004");
        } else {
            EXPECT_TRUE(dlg->ShareFiles({folder.root}).empty());
        }
        Files expected = folder.Files();
        if (picked)
            expected.push_back("/srv/z.txt");
        EXPECT_EQ(dlg->ListedFiles(), expected);
        EXPECT_EQ(SortedLines(dlg->LogText()), folder.LeftOut());

        // The same folder again adds nothing, nor does one of its files.
        dlg->m_nextPick = {folder.root + "/a.txt", folder.root};
        Click(dlg.get(), "1004");
        EXPECT_EQ(dlg->ListedFiles(), expected);
    }
}

// The real picker; Qt keeps its MIME database open for the rest of the run,
// so this test stays out of the fixture that counts open files.
TEST(ServerWindowPicker, AddOffersFoldersAndOpenOnAFolderSharesIt) {
    const CSharedFolder folder;
    ASSERT_TRUE(folder.ok);
    // Done by hand here, because the fixture's SetUp does not run for this test.
    QSettings(QStringLiteral("QBXShare"), QStringLiteral("QBXShareServer")).clear();
    // The dialog class itself and not the test subclass, whose picks come from m_nextPick, so Add
    // opens Qt's file dialog.
    CQBXShareServerDlg server;
    server.show();
    // Must be registered before the click on Add: the picker runs its own event loop inside that
    // click, and the handler is what ends it.
    AnswerNextModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        dialog->setDirectory(QString::fromStdString(folder.root));
        auto* view = dialog->findChild<QListView*>(QStringLiteral("listView"));
        ASSERT_NE(view, nullptr);
        QModelIndex b;
        // The file dialog fills its model in the background, so b appears some time after
        // setDirectory(). The root index is read anew on every pass, because it can change while
        // the folder loads.
        SpinUntil([&] {
            const QModelIndex root = view->rootIndex();
            for (int row = 0; row < view->model()->rowCount(root); ++row) {
                if (view->model()->index(row, 0, root).data().toString() == QStringLiteral("b"))
                    b = view->model()->index(row, 0, root);
            }
            return b.isValid();
        });
        ASSERT_TRUE(b.isValid());
        // One click selects the folder without entering it, so Open meets a selected folder, which
        // has to be taken as the answer.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(b).center());
        auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        ASSERT_NE(buttons, nullptr);
        QTest::mouseClick(buttons->button(QDialogButtonBox::Open), Qt::LeftButton);
    });
    Click(&server, "1004");
    EXPECT_EQ(server.GetSharedFiles(),
              (std::vector<std::string>{folder.root + "/b/1.txt", folder.root + "/b/2.txt"}));
}

TEST_F(ServerWindow, FilesAndFoldersDroppedOnTheListAreAddedWhileStopped) {
    using Files = std::vector<std::string>;
    const CSharedFolder folder;
    ASSERT_TRUE(folder.ok);
    // An entry that is already there shows where dropped ones go: above it.
    m_dlg->m_nextPick = {"/srv/before"};
    Click(m_dlg.get(), "1004");
    QWidget* target = SharedList(m_dlg.get())->viewport();
    // What a file manager's drag carries, as the window system hands it over.
    const auto drop = [target](const QList<QUrl>& urls) {
        // The events keep a pointer to this object, so it has to live until both have been
        // delivered; sendEvent() delivers them before it returns.
        QMimeData data;
        data.setUrls(urls);
        const QPoint at = target->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, {});
        QApplication::sendEvent(target, &enter);
        // In a real drag no drop follows a refused enter, so the helper stops here as well. False
        // therefore means refused at either step.
        if (!enter.isAccepted())
            return false;
        QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, {});
        QApplication::sendEvent(target, &dropped);
        return dropped.isAccepted();
    };
    const auto local = [](const std::string& path) {
        return QUrl::fromLocalFile(QString::fromStdString(path));
    };

    // Three kinds in one drop: a file, the folder that contains it, and a path that does not
    // exist. The last must not keep the others from being added.
    ASSERT_TRUE(drop({local(folder.root + "/b/2.txt"), local(folder.root), local("/nowhere/x")}));
    Files listed = folder.Files();
    listed.insert(listed.begin(), folder.root + "/b/2.txt");
    // Turns the folder's files into the expected list: with b/2.txt put in front there are two of
    // them, and the search from the second entry on removes the later one. That leaves b/2.txt,
    // B.txt, a.txt, b/1.txt, and then the entry from before.
    listed.erase(std::find(listed.begin() + 1, listed.end(), folder.root + "/b/2.txt"));
    listed.push_back("/srv/before");
    EXPECT_EQ(m_dlg->ListedFiles(), listed);
    QStringList lines = folder.LeftOut();
    lines << QStringLiteral(
        "The entry /nowhere/x is left out: neither a regular file nor a folder.");
    // The added line names a path outside the temporary folder, so its place among the others is
    // not known in advance.
    lines.sort();
    EXPECT_EQ(SortedLines(m_dlg->LogText()), lines);
    EXPECT_TRUE(Enabled(m_dlg.get(), "1005"));

    // Nothing but local files, and nothing while the server runs.
    EXPECT_FALSE(drop({QUrl(QStringLiteral("https://example.org/file"))}));
    // The same kind of drop that was accepted above is now refused, and the list the engine shares
    // stays the same.
    ASSERT_NE(StartOnFreePort(*m_dlg), 0);
    EXPECT_FALSE(drop({local(folder.root + "/a.txt")}));
    EXPECT_EQ(m_dlg->GetSharedFiles(), listed);
}

TEST_F(ServerWindow, DeleteAndRemoveTakeTheSelectedEntriesOutWhileStopped) {
    using Files = std::vector<std::string>;
    enum Way { deleteKey, menu };
    for (const Way way : {deleteKey, menu}) {
        SCOPED_TRACE(way == deleteKey ? "Delete" : "Remove in the menu");
        auto dlg = Open();
        // Picked from e to a, because Add reverses: the list then reads a to e from the top, with
        // a in row 0.
        dlg->m_nextPick = {"/srv/e", "/srv/d", "/srv/c", "/srv/b", "/srv/a"};
        Click(dlg.get(), "1004");
        QListWidget* list = SharedList(dlg.get());
        // Looked up at each call, since the rows move up after every removal.
        const auto rowAt = [list](int row) {
            return list->visualItemRect(list->item(row)).center();
        };
        // Both ways give one result to assert: a key press has nothing to report, while the menu
        // reports whether Remove could be picked.
        const auto remove = [&] {
            if (way == deleteKey) {
                QTest::keyClick(list, Qt::Key_Delete);
                return true;
            }
            // The menu is opened over row 0 even when another row is selected. The first round
            // expects /srv/b from row 1 to go, so Remove acts on the selection and not on the row
            // under the pointer.
            return PickFromContextMenu(dlg.get(), QStringLiteral("Remove"), nullptr,
                                       list->viewport(), rowAt(0));
        };
        // One entry by a click, then two more picked with Ctrl held.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rowAt(1));
        ASSERT_TRUE(remove());
        EXPECT_EQ(dlg->ListedFiles(), (Files{"/srv/a", "/srv/c", "/srv/d", "/srv/e"}));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rowAt(0));
        // Rows 0 and 2 of a, c, d, e are a and d, so c and e remain.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, rowAt(2));
        ASSERT_TRUE(remove());
        EXPECT_EQ(dlg->ListedFiles(), (Files{"/srv/c", "/srv/e"}));
        EXPECT_TRUE(Enabled(dlg.get(), "1005"));
        if (way == deleteKey) {
            // A click in the log, then the keyboard: Tab, Shift+Down, Delete.
            dlg->m_nextPick = {"/srv/y", "/srv/x"};
            // The list is now x, y, c, e. Home goes to x, Shift+Down extends the selection to y,
            // and Delete takes out both.
            Click(dlg.get(), "1004");
            auto* log = Control<QPlainTextEdit>(dlg.get(), "1006");
            QTest::mouseClick(log->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
            ASSERT_EQ(QApplication::focusWidget(), log);
            // Tab has to leave the log for the list and not be kept by the text field, or the keys
            // that follow would never reach the list.
            QTest::keyClick(log, Qt::Key_Tab);
            ASSERT_EQ(QApplication::focusWidget(), list);
            QTest::keyClick(list, Qt::Key_Home);
            QTest::keyClick(list, Qt::Key_Down, Qt::ShiftModifier);
            QTest::keyClick(list, Qt::Key_Delete);
            EXPECT_EQ(dlg->ListedFiles(), (Files{"/srv/c", "/srv/e"}));
        }

        // While the server runs the list stays as it was taken.
        ASSERT_NE(StartOnFreePort(*dlg), 0);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rowAt(0));
        if (way == deleteKey)
            QTest::keyClick(list, Qt::Key_Delete);
        else
            EXPECT_FALSE(PickFromContextMenu(dlg.get(), QStringLiteral("Remove"), nullptr,
                                             list->viewport(), rowAt(0)));
        EXPECT_EQ(dlg->ListedFiles(), (Files{"/srv/c", "/srv/e"}));
        EXPECT_EQ(dlg->GetSharedFiles(), (Files{"/srv/c", "/srv/e"}));
    }
}

TEST_F(ServerWindow, ListAndPortAreRememberedHoweverTheWindowClosesAndGoneFilesAreLeftOut) {
    using Files = std::vector<std::string>;
    const CSharedFolder folder;
    ASSERT_TRUE(folder.ok);
    enum Way { enter, escape, closeBox };
    for (const Way way : {enter, escape, closeBox}) {
        SCOPED_TRACE(way == enter ? "Enter" : way == escape ? "Escape" : "close box");
        // Without this, a later round could pass on what an earlier way of closing had stored.
        QSettings(QStringLiteral("QBXShare"), QStringLiteral("QBXShareServer")).clear();
        auto first = Open();
        // The folder b comes before a.txt, which is not sorted order, so a restored list that had
        // been sorted again would be noticed.
        first->ShareFiles({folder.root + "/b", folder.root + "/a.txt"});
        const Files listed{folder.root + "/b/1.txt", folder.root + "/b/2.txt",
                           folder.root + "/a.txt"};
        ASSERT_EQ(first->ListedFiles(), listed);
        QLineEdit* port = Control<QLineEdit>(first.get(), "1002");
        TypeInto(port, QStringLiteral("4321"));
        if (way == enter)
            QTest::keyClick(port, Qt::Key_Return);
        else if (way == escape)
            QTest::keyClick(port, Qt::Key_Escape);
        else
            first->close();
        EXPECT_FALSE(first->isVisible());
        // Enter goes through the default button and accepts, while Escape and the close box
        // reject. The list and port have to be stored on both paths.
        EXPECT_EQ(first->result(), way == enter ? QDialog::Accepted : QDialog::Rejected);
        // The first dialog is gone before the second opens, so what the second shows can come only
        // from the stored settings.
        first.reset();

        auto second = Open();
        EXPECT_EQ(second->ListedFiles(), listed);
        EXPECT_EQ(Control<QLineEdit>(second.get(), "1002")->text(), QStringLiteral("4321"));
        EXPECT_EQ(second->m_nPort, 4321);
        EXPECT_TRUE(second->LogText().isEmpty());
        EXPECT_TRUE(Enabled(second.get(), "1005"));
        second->done(QDialog::Rejected);
    }

    // A file gone since is left out with a line; the rest stays in order.
    const std::string gone = folder.root + "/b/1.txt";
    // The last round of the loop left b/1.txt, b/2.txt and a.txt in the settings. Deleting the
    // first makes the next start drop it and keep the other two in order.
    ASSERT_EQ(::unlink(gone.c_str()), 0);
    auto third = Open();
    EXPECT_EQ(third->ListedFiles(), (Files{folder.root + "/b/2.txt", folder.root + "/a.txt"}));
    EXPECT_EQ(
        third->LogText(),
        Log({FormatText("The file %s is no longer there; it is left out of the list.", gone)}));
}

// Checks the shortening rule on its own first, with widths measured in the dialog's font, and then
// the tip of a real row.
TEST_F(ServerWindow, RowsKeepTheFinalNameInViewAndShowTheWholePathAsTip) {
    const QFontMetrics metrics(m_dlg->font());
    const QString folder = QStringLiteral("/home/someone/a folder with a rather long name/deeper");
    const QString name = QStringLiteral("/holiday-photo-0001.jpg");
    const int nameWidth = metrics.horizontalAdvance(name);
    struct Case {
        QString path;
        int width;
        bool whole, keepsName;
    };
    // In turn: a width that fits exactly, one with room for the final name and "/home…", one too
    // narrow even for the name, and a path without any folder. Only the first stays whole, and the
    // first two still end in the full name.
    const Case cases[] = {
        {folder + name, metrics.horizontalAdvance(folder + name), true, true},
        {folder + name, nameWidth + metrics.horizontalAdvance(QStringLiteral("/home…")), false,
         true},
        {folder + name, nameWidth / 2, false, false},
        {QStringLiteral("no-folder-at-all-but-a-very-long-name.txt"), nameWidth / 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString() + " in " + std::to_string(c.width));
        const QString shown = CElidedPathDelegate::Elide(c.path, metrics, c.width);
        // Holds for every case: the text never gets wider than its row, even when the name has to
        // be cut.
        EXPECT_LE(metrics.horizontalAdvance(shown), c.width);
        EXPECT_EQ(shown == c.path, c.whole);
        EXPECT_EQ(shown.endsWith(name), c.keepsName) << shown.toStdString();
        if (!c.whole) {
            // U+2026 is the ellipsis character. A shortened path must show that something is
            // missing and still begin as the full path does.
            EXPECT_TRUE(shown.contains(QChar(0x2026)));
            EXPECT_EQ(shown.front(), c.path.front());
        }
    }
    m_dlg->m_nextPick = {(folder + name).toStdString()};
    Click(m_dlg.get(), "1004");
    EXPECT_EQ(SharedList(m_dlg.get())->item(0)->toolTip(), folder + name);
}

TEST_F(ServerWindow, AWiderTallerWindowGivesTheRoomToTheLogAndTheList) {
    QWidget* log = Control<QWidget>(m_dlg.get(), "1006");
    QWidget* list = SharedList(m_dlg.get());
    QWidget* add = Control<QWidget>(m_dlg.get(), "1004");
    QWidget* exit = Control<QWidget>(m_dlg.get(), "1");
    const QRect logBefore = log->geometry(), listBefore = list->geometry();
    // Measured from the bottom right corner, so an unchanged value after the resize means that the
    // button moved along with that corner.
    const QPoint exitFromCorner =
        QPoint(m_dlg->width(), m_dlg->height()) - exit->geometry().topLeft();
    const int addFromList = add->x() - list->geometry().right();

    m_dlg->resize(m_dlg->width() + 200, m_dlg->height() + 150);
    EXPECT_EQ(log->width(), logBefore.width() + 200);
    EXPECT_EQ(list->width(), listBefore.width() + 200);
    EXPECT_GT(log->height(), logBefore.height());
    EXPECT_GT(list->height(), listBefore.height());
    // The 150 extra pixels of height go to the log and the list together with none lost. How they
    // are divided is left open, except that both must grow.
    EXPECT_EQ(log->height() + list->height(), logBefore.height() + listBefore.height() + 150);
    EXPECT_EQ(QPoint(m_dlg->width(), m_dlg->height()) - exit->geometry().topLeft(), exitFromCorner);
    EXPECT_EQ(add->x() - list->geometry().right(), addFromList);
    // The group boxes hold what they held.
    for (const QGroupBox* group : m_dlg->findChildren<QGroupBox*>()) {
        for (QWidget* inside : {log, list}) {
            if (group->geometry().intersects(inside->geometry())) {
                EXPECT_TRUE(group->geometry().contains(inside->geometry()))
                    << group->title().toStdString();
            }
        }
    }

    // Smaller than the template, only the list gives way.
    m_dlg->resize(m_dlg->minimumSize());
    // The log returns to exactly its template geometry, so the list alone absorbs the missing
    // height, and it has to stay usable at more than two button heights.
    EXPECT_EQ(log->geometry(), logBefore);
    EXPECT_GT(list->height(), add->height() * 2);
    EXPECT_LE(exit->geometry().bottom(), m_dlg->height());
}

TEST_F(ServerWindow, ASelectionLongerThanThePickersTextAddsNothing) {
    // Folder "/f", then names: together with the separators and the final
    // terminator exactly 261001 characters.
    std::vector<std::string> paths;
    // The folder and its separator make 3 characters. Each of the 999 names has 260 plus a
    // separator, 999 * 261 = 260739. The last has 257 plus its separator, 258. With the final
    // terminator that is 3 + 260739 + 258 + 1 = 261001. The leading number keeps the names
    // distinct, so none is dropped as a repeat.
    for (int i = 0; i < 999; ++i) {
        std::string name = std::to_string(i);
        paths.push_back("/f/" + name + std::string(260 - name.size(), 'n'));
    }
    paths.push_back("/f/" + std::string(257, 'z'));
    m_dlg->m_nextPick = paths;
    Click(m_dlg.get(), "1004");
    EXPECT_EQ(m_dlg->ListedFiles().size(), 1000u);

    // Emptied first, so that an empty list afterwards shows that nothing of the longer selection
    // was kept, not even its first files.
    Click(m_dlg.get(), "1005");
    // One more character, 261002 in all, is over the limit, and the whole selection is lost.
    paths.back() += 'z';
    m_dlg->m_nextPick = paths;
    Click(m_dlg.get(), "1004");
    EXPECT_TRUE(m_dlg->ListedFiles().empty());
}

TEST_F(ServerWindow, StopAndExitAskOnlyWhileAClientIsConnected) {
    enum Command { stop, exit };
    struct Case {
        Command command;
        bool client;
        int answer; // 0: no question expected
        bool startedAfter;
        bool openAfter;
        long clientReason; // -1: the client is not told anything
    };
    // With no client both commands act at once. With one, No leaves everything as it was, and Yes
    // tells the client a different reason for each command: serverStopped after Stop,
    // removedByServer after Exit.
    const Case cases[] = {
        {stop, false, 0, false, true, -1},
        {stop, true, IDNO, true, true, -1},
        {stop, true, IDYES, false, true, CQBXClient::serverStopped},
        {exit, false, 0, false, false, -1},
        {exit, true, IDNO, true, true, -1},
        {exit, true, IDYES, false, false, CQBXClient::removedByServer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.command == stop ? "Stop" : "Exit") << ", client "
                                        << c.client << ", answer " << c.answer);
        auto dlg = Open();
        const int port = StartOnFreePort(*dlg);
        ASSERT_NE(port, 0);
        CProbeClient probe;
        if (c.client)
            Attach(*dlg, port, probe);
        const QString logBefore = dlg->LogText();
        // Queued before the click, because the question is asked and answered inside it.
        if (c.answer)
            dlg->m_boxes.m_answers.push_back(c.answer);

        Click(dlg.get(), c.command == stop ? "1007" : "1");

        if (c.answer) {
            ASSERT_EQ(dlg->m_boxes.m_shown.size(), 1u);
            EXPECT_EQ(dlg->m_boxes.m_shown[0].text,
                      c.command == stop ? kTextStopWithClient : kTextExitWithClient);
            EXPECT_EQ(dlg->m_boxes.m_shown[0].type, unsigned(MB_YESNO | MB_ICONQUESTION));
        } else {
            EXPECT_TRUE(dlg->m_boxes.m_shown.empty());
        }
        EXPECT_EQ(dlg->IsStarted(), c.startedAfter);
        EXPECT_EQ(dlg->isVisible(), c.openAfter);
        if (!c.openAfter) {
            EXPECT_EQ(dlg->result(), QDialog::Accepted);
        }
        // Stopping adds a single line on top, whether or not a client was connected; a refused
        // question adds none.
        const QString logAfter = c.startedAfter ? logBefore : Log({kTextServerStopped}) + logBefore;
        EXPECT_EQ(dlg->LogText(), logAfter);
        if (c.clientReason >= 0) {
            ASSERT_TRUE(SpinUntil([&] { return !probe.m_reasons.empty(); }));
            EXPECT_EQ(probe.m_reasons, std::vector<long>{c.clientReason});
        } else if (c.client) {
            // There is no event to wait for when nothing should happen, so the loop runs for a
            // while to let a stray message arrive before the check.
            SpinFor(50);
            EXPECT_TRUE(probe.m_reasons.empty());
            EXPECT_EQ(dlg->GetUserCount(), 1);
        }
    }
}

// Departures while a departure's box is open are logged, not boxed: each box
// would open inside the last one's loop. The box that is shown is the
// departure's, with the error icon.
TEST_F(ServerWindow, DeparturesWhileADepartureBoxIsOpenGoToTheLogOnly) {
    const int port = StartOnFreePort(*m_dlg);
    ASSERT_NE(port, 0);
    RawPeer first, second, third;
    // Connected one after the other, each counted before the next opens, so all three are known
    // users when the first one leaves.
    for (RawPeer* peer : {&first, &second, &third}) {
        const int before = m_dlg->GetUserCount();
        ASSERT_TRUE(peer->Open(port));
        ASSERT_TRUE(SpinUntil([&] { return m_dlg->GetUserCount() == before + 1; }));
    }
    const QString logBefore = m_dlg->LogText();
    // Runs while the first departure's box is open. It returns once the server has noticed the
    // other two leaving, so both fall inside the time the box is shown.
    m_dlg->m_boxes.m_whileOpen = [&] {
        second.Reset();
        third.Reset();
        EXPECT_TRUE(SpinUntil([&] { return m_dlg->GetUserCount() == 0; }));
    };
    first.Reset();
    // The count alone does not show that the box was reached; the hook being empty again shows
    // that it was taken and run.
    ASSERT_TRUE(
        SpinUntil([&] { return m_dlg->GetUserCount() == 0 && !m_dlg->m_boxes.m_whileOpen; }));
    ASSERT_EQ(m_dlg->m_boxes.m_shown.size(), 1u);
    EXPECT_EQ(m_dlg->m_boxes.m_shown[0].text, kTextSendError);
    EXPECT_EQ(m_dlg->m_boxes.m_shown[0].type, unsigned(MB_OK | MB_ICONERROR));
    // All three departures are in the log, although only the first had a box.
    EXPECT_EQ(m_dlg->LogText(),
              Log({kTextClientDisconnected, kTextClientDisconnected, kTextClientDisconnected}) +
                  logBefore);
    // Once it is closed, the next departure has its box again.
    RawPeer fourth;
    ASSERT_TRUE(fourth.Open(port));
    ASSERT_TRUE(SpinUntil([&] { return m_dlg->GetUserCount() == 1; }));
    // This peer announces that it is leaving instead of breaking the connection, so its box has
    // the text for a closed client and not the one for a send error.
    ASSERT_TRUE(fourth.Send(Wire(true, idClientClosing)));
    ASSERT_TRUE(SpinUntil([&] { return m_dlg->GetUserCount() == 0; }));
    EXPECT_EQ(m_dlg->m_boxes.Texts(),
              (std::vector<std::string>{kTextSendError, kTextClientClosed}));
}

// Exit stops the server before it reads the port. The stop therefore stands even though the
// invalid port then keeps the window open, and Start is available again.
TEST_F(ServerWindow, ExitWithThePortMadeInvalidStopsTheServerAndStaysOpen) {
    const int port = StartOnFreePort(*m_dlg);
    ASSERT_NE(port, 0);
    TypeInto(Port(), QStringLiteral("abc"));
    Click(m_dlg.get(), "1");
    EXPECT_FALSE(m_dlg->IsStarted());
    EXPECT_EQ(m_dlg->LogText(), Log({kTextServerStopped, FormatText(kTextServerStarted, port)}));
    EXPECT_EQ(m_dlg->m_boxes.Texts(), std::vector<std::string>{"Please enter an integer."});
    EXPECT_TRUE(m_dlg->isVisible());
    EXPECT_TRUE(Enabled(m_dlg.get(), "1001"));
}

// The server was never started here, yet Exit still logs the stopped line, as it does after a real
// run.
TEST_F(ServerWindow, EnterInThePortFieldRunsExit) {
    Port()->setFocus();
    QTest::keyClick(Port(), Qt::Key_Return);
    EXPECT_FALSE(m_dlg->isVisible());
    EXPECT_EQ(m_dlg->result(), QDialog::Accepted);
    EXPECT_EQ(m_dlg->LogText(), Log({kTextServerStopped}));
}

// These two ways bypass Exit: no question, no stop and no log line, and the result is Rejected
// even with a client connected.
TEST_F(ServerWindow, EscapeAndTheCloseBoxCloseAtOnceEvenWithAClient) {
    for (const bool byEscape : {true, false}) {
        SCOPED_TRACE(byEscape ? "Escape" : "close box");
        auto dlg = Open();
        const int port = StartOnFreePort(*dlg);
        ASSERT_NE(port, 0);
        CProbeClient probe;
        Attach(*dlg, port, probe);
        const QString logBefore = dlg->LogText();
        if (byEscape)
            QTest::keyClick(dlg.get(), Qt::Key_Escape);
        else
            dlg->close();
        EXPECT_FALSE(dlg->isVisible());
        EXPECT_EQ(dlg->result(), QDialog::Rejected);
        EXPECT_TRUE(dlg->m_boxes.m_shown.empty());
        EXPECT_EQ(dlg->LogText(), logBefore);
        // The engine goes with the window object, and tells the client.
        dlg.reset();
        // The client hears of it when the dialog object is destroyed, not when the window is
        // hidden, and the reason is serverStopped and not the one Exit gives.
        ASSERT_TRUE(SpinUntil([&] { return !probe.m_reasons.empty(); }));
        EXPECT_EQ(probe.m_reasons, std::vector<long>{CQBXClient::serverStopped});
    }
}

TEST_F(ServerWindow, TabVisitsTheControlsInTemplateOrder) {
    QStringList order;
    QWidget* w = m_dlg.get();
    // The focus chain is a ring that contains the dialog itself, so the walk starts there and ends
    // on coming back to it. It also passes widgets Tab does not stop at, which the focus policy
    // test filters out.
    do {
        w = w->nextInFocusChain();
        // Tab passes hidden controls by (the browsers' box while stopped).
        if (w != m_dlg.get() && w->isVisibleTo(m_dlg.get()) && (w->focusPolicy() & Qt::TabFocus))
            order << w->objectName();
    } while (w != m_dlg.get());
    // Ours after the template's.
    EXPECT_EQ(order, QStringList({"1002", "1001", "1007", "1006", "1009", "1004", "1005", "1",
                                  "pairingCode", "pairNewClient"}));
}

// The helper opens the menu, picks the entry and closes the box, and reports what it saw on the
// way.
TEST_F(ServerWindow, TheContextMenuOpensTheAboutBox) {
    const CAboutSeen seen = OpenAboutFromContextMenu(m_dlg.get());
    EXPECT_EQ(seen.menuEntry, QString::fromUtf8(kTextAboutMenu));
    EXPECT_EQ(seen.title, QStringLiteral("About QBX Share Server"));
    EXPECT_TRUE(seen.labels.contains(QStringLiteral("QBX Share Server Version 1.0")));
    EXPECT_TRUE(seen.closedByOk);
}

} // namespace

namespace {

TEST_F(ServerWindow, SeveralClientsAtOnceUnlessOneAtATimeIsPickedAndRemembered) {
    const QString entry = QStringLiteral("One client at a time");
    EXPECT_FALSE(m_dlg->IsOneClientAtATime()) << "several clients by default";
    const int port = StartOnFreePort(*m_dlg);
    ASSERT_NE(port, 0);
    CProbeClient first, second, third;
    ASSERT_TRUE(first.OpenConnection("127.0.0.1", uint32_t(port)));
    ASSERT_TRUE(second.OpenConnection("127.0.0.1", uint32_t(port)));
    // Waits for a message to both clients, not just for open connections: a server that turned the
    // second away would leave its list of ids empty.
    ASSERT_TRUE(SpinUntil([&] { return !first.m_ids.empty() && !second.m_ids.empty(); }));
    EXPECT_EQ(m_dlg->GetUserCount(), 2);

    // Starts as the opposite of what is expected, so the false below must come from the helper. It
    // reports the check mark as it was when the menu opened, before the pick changed it.
    bool shownChecked = true;
    ASSERT_TRUE(PickFromContextMenu(m_dlg.get(), entry, &shownChecked));
    EXPECT_FALSE(shownChecked);
    EXPECT_TRUE(m_dlg->IsOneClientAtATime());
    // Those connected stay; a newcomer waits for the place they hold.
    ASSERT_TRUE(third.OpenConnection("127.0.0.1", uint32_t(port)));
    // The connection itself succeeds and is dropped afterwards, so the refusal shows as a lost
    // connection without any message received.
    ASSERT_TRUE(SpinUntil([&] { return !third.IsConnected(); }));
    EXPECT_TRUE(third.m_ids.empty());
    EXPECT_EQ(m_dlg->GetUserCount(), 2);
    first.CloseConnection();
    second.CloseConnection();
    ASSERT_TRUE(SpinUntil([&] { return m_dlg->GetUserCount() == 0; }));

    // A new start of the program finds it as it was left.
    auto again = Open();
    EXPECT_TRUE(again->IsOneClientAtATime());
    ASSERT_TRUE(PickFromContextMenu(again.get(), entry, &shownChecked));
    EXPECT_TRUE(shownChecked);
    EXPECT_FALSE(again->IsOneClientAtATime());
    EXPECT_FALSE(Open()->IsOneClientAtATime());
}

} // namespace

namespace {

TEST_F(ServerWindow, AllowedClientsAreTypedInTheMenuRememberedAndEnforced) {
    ASSERT_TRUE(TypeAllowedClients(m_dlg.get(), QStringLiteral("10.0.0.0/8, 192.168.1.7")));
    // The text comes back normalized: the space is gone and the single address has become a /32
    // range.
    EXPECT_EQ(m_dlg->GetAllowedClients().Text(), "10.0.0.0/8,192.168.1.7/32");

    const int port = StartOnFreePort(*m_dlg);
    ASSERT_NE(port, 0);
    CProbeClient refused;
    ASSERT_TRUE(refused.OpenConnection("127.0.0.1", uint32_t(port)));
    ASSERT_TRUE(SpinUntil([&] { return !refused.IsConnected(); }));
    EXPECT_TRUE(refused.m_ids.empty());
    EXPECT_TRUE(m_dlg->LogText().contains(QStringLiteral("127.0.0.1")));

    // A new start finds it; emptied, everyone is admitted again.
    auto again = Open();
    EXPECT_EQ(again->GetAllowedClients().Text(), "10.0.0.0/8,192.168.1.7/32");
    std::string reason;
    // 300 is more than an address part can hold (255). The text is refused with a reason for the
    // user.
    EXPECT_FALSE(again->SetAllowedClientsText("10.0.0.300", reason));
    EXPECT_FALSE(reason.empty());
    ASSERT_TRUE(again->SetAllowedClientsText("", reason));
    // Read by yet another dialog while the previous one is still open, so the emptied list was
    // stored as soon as it was set.
    EXPECT_TRUE(Open()->GetAllowedClients().AdmitsEveryone());
}

} // namespace
