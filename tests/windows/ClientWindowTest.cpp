/*
 * Drives the client window through its widgets, with a server window in the same process where one
 * is needed, and checks what a user would see: enabled controls, message boxes, list rows and
 * files on disk. A connected test calls StartServer for a port and hands it to Connect, which
 * picks the download folder first and returns once the list holds the expected number of entries.
 * Download tests then use StartHeldDownload to stop at a known chunk. Client and server run on one
 * event loop, so effects that cross the connection are awaited with SpinUntil. Controls are looked
 * up by their numeric object names.
 */
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <map>
#include <memory>

#include "ClientWindowFixture.h"
#include "DialogSupport.h"
#include "EventLoopWait.h"
#include "IPAddressEdit.h"
#include "LeakCheckedTest.h"
#include "QBXClientTexts.h"
#include "QBXServerTexts.h"
#include "WindowTestKit.h"

using namespace qbxtest;

namespace {

// Loaded by id rather than spelled out, so rewording a message leaves the tests valid while
// showing the wrong message still fails them.
const std::string kText102 = LoadClientText(IDS_CONNECT_FAILED);
const std::string kText105 = LoadClientText(IDS_EXIT_WHILE_DOWNLOADING);
const std::string kText106 = LoadClientText(IDS_DISCONNECT_WHILE_DOWNLOADING);
const std::string kText110 = LoadClientText(IDS_DISCONNECTED);
const std::string kText111 = LoadClientText(IDS_DOWNLOAD_SUCCEEDED);

// These defaults appear only while nothing is remembered from an earlier start; a successful
// connect or a confirmed folder pick changes what the next window opens with.
TEST_F(ClientWindow, OpensDisconnectedWithItsDefaults) {
    EXPECT_EQ(m_client->windowTitle(), QStringLiteral("QBX Share Client"));
    // The template's size, on a screen with room for it.
    EXPECT_EQ(m_client->size(), CDialogUnits(m_client->font()).Size(274, 378));
    EXPECT_EQ(Control<QLineEdit>(m_client.get(), "1000")->text(), QStringLiteral("6000"));
    uint8_t part[4] = {};
    EXPECT_EQ(Control<CIPAddressEdit>(m_client.get(), "1001")
                  ->GetAddress(part[0], part[1], part[2], part[3]),
              4);
    // Copied into vectors of int because comparing the arrays themselves would compare their
    // addresses, not the four values.
    EXPECT_EQ(std::vector<int>(part, part + 4), (std::vector<int>{128, 0, 0, 1}));
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    EXPECT_EQ(Control<QLineEdit>(m_client.get(), "1005")->text(), desktop);
    EXPECT_EQ(m_client->DownloadFolder(), desktop.toStdString());
    EXPECT_TRUE(Control<QLineEdit>(m_client.get(), "1005")->isReadOnly());
    EXPECT_TRUE(Control<QPushButton>(m_client.get(), "1")->isDefault());
    // The folder field 1005 counts as usable although it is read-only: enabled and editable are
    // separate states.
    for (const char* usable : {"1001", "1000", "1002", "1006", "1005", "1"})
        EXPECT_TRUE(Enabled(m_client.get(), usable)) << usable;
    for (const char* unusable : {"1003", "1004", "1007", "1008"})
        EXPECT_FALSE(Enabled(m_client.get(), unusable)) << unusable;
}

// Each state is reached in a fresh client by the same steps a user would take, so the table checks
// the transitions as well as the end result.
TEST_F(ClientWindow, ControlsAreEnabledByConnectionListAndDownload) {
    enum State { disconnected, connectedEmpty, connectedWithEntries, downloading };
    const char* ids[] = {"1001", "1000", "1002", "1003", "1006", "1004", "1007", "1008"};
    // Each row lines up by position with ids, so a control added to one must be added at the same
    // place in the other. While downloading, for example, only the fourth and eighth entries are
    // true: 1003 to disconnect and 1008, the progress bar.
    const std::map<State, std::vector<bool>> expected = {
        {disconnected, {true, true, true, false, true, false, false, false}},
        {connectedEmpty, {false, false, false, true, false, true, false, false}},
        {connectedWithEntries, {false, false, false, true, false, true, true, false}},
        {downloading, {false, false, false, true, false, false, false, true}},
    };
    for (const auto& [state, enabled] : expected) {
        SCOPED_TRACE(testing::Message() << "state " << state);
        m_client = std::make_unique<CTestClientDlg>();
        m_client->show();
        if (state != disconnected) {
            const bool entries = state != connectedEmpty;
            // One served chunk is 1024 bytes, so 64 KiB leaves 63 chunks to go and the download
            // cannot finish while the controls are being checked.
            const int port = entries ? StartServer({{"big.bin", 64 * 1024}}) : StartServer({});
            Connect(port, entries ? 1 : 0);
        }
        if (state == downloading)
            StartHeldDownload(1);
        for (size_t i = 0; i < std::size(ids); ++i)
            EXPECT_EQ(Enabled(m_client.get(), ids[i]), enabled[i]) << ids[i];
        // These two stay enabled in all four states, which is why they are not columns of the
        // table.
        EXPECT_TRUE(Enabled(m_client.get(), "1005"));
        EXPECT_TRUE(Enabled(m_client.get(), "1"));
        if (state == downloading)
            m_server->ReleaseHeldChunks();
        // The client goes before the next round, where StartServer replaces m_server; otherwise a
        // connected client would outlive the server it talks to.
        m_client.reset();
    }
}

TEST_F(ClientWindow, ConnectWithNoServerThereShowsText102AndStaysDisconnected) {
    // True from ConnectTo does not mean that a connection exists: here it is true and IsConnected
    // is false afterwards. That is why the fixture's Connect checks both.
    ASSERT_TRUE(ConnectTo(*m_client, FreePort()));
    ASSERT_EQ(m_client->m_boxes.m_shown.size(), 1u);
    EXPECT_EQ(m_client->m_boxes.m_shown[0].text, kText102);
    EXPECT_EQ(m_client->m_boxes.m_shown[0].type, unsigned(MB_OK | MB_ICONERROR));
    EXPECT_FALSE(m_client->IsConnected());
    EXPECT_TRUE(Enabled(m_client.get(), "1002"));
    EXPECT_FALSE(Enabled(m_client.get(), "1003"));
}

TEST_F(ClientWindow, TheListIsSortedAndDisconnectEmptiesIt) {
    // The map hands the files to the server in byte order: B.txt, C.txt, a.txt, b.txt. The
    // expected order ignores case and puts the capital first on a tie, so neither the order of
    // adding nor a plain string sort would pass.
    Connect(StartServer({{"b.txt", 3}, {"C.txt", 1}, {"a.txt", 2}, {"B.txt", 4}}), 4);
    QStringList shown;
    for (int row = 0; row < RowCount(List()); ++row)
        shown << QFileInfo(RowText(List(), row)).fileName();
    EXPECT_EQ(shown, QStringList({"a.txt", "B.txt", "b.txt", "C.txt"}));

    Click(m_client.get(), "1003");
    EXPECT_EQ(m_client->m_boxes.Texts(), std::vector<std::string>{kText110});
    EXPECT_FALSE(m_client->IsConnected());
    EXPECT_EQ(RowCount(List()), 0);
    EXPECT_TRUE(Enabled(m_client.get(), "1002"));
    // The client is disconnected as soon as the click returns, but the server learns of it only
    // when the event loop runs. Its log is then checked from the start, so the newest entry has to
    // be on top.
    ASSERT_TRUE(SpinUntil([&] { return m_server->GetUserCount() == 0; }));
    EXPECT_TRUE(m_server->LogText().startsWith(QString::fromUtf8(kTextClientDisconnected)));
}

TEST_F(ClientWindow, DisconnectDuringADownloadAnsweredNoLetsItFinishWithoutTheList) {
    // The 5 extra bytes make the last chunk a short one: 20 full chunks and then 5 bytes, 20485 in
    // all. Three chunks, 3072 bytes, have arrived when the question comes up.
    Connect(StartServer({{"big.bin", 20 * 1024 + 5}}), 1);
    StartHeldDownload(3);
    // The answer has to be queued before the click, because the question is asked and answered
    // while the click is still being handled.
    m_client->m_boxes.m_answers.push_back(IDNO);
    Click(m_client.get(), "1003");

    EXPECT_EQ(m_client->m_boxes.Texts(), std::vector<std::string>{kText106});
    EXPECT_EQ(m_client->m_boxes.m_shown[0].type, unsigned(MB_YESNO | MB_ICONQUESTION));
    EXPECT_TRUE(m_client->IsConnected());
    EXPECT_TRUE(m_client->IsDownloading());
    // Answering No keeps the connection and the download, yet the list is emptied all the same.
    // That is why 1007 is still disabled after the download ends: there is no entry left to pick.
    EXPECT_EQ(RowCount(List()), 0);
    EXPECT_FALSE(Enabled(m_client.get(), "1007"));
    EXPECT_TRUE(Enabled(m_client.get(), "1008"));

    m_server->ReleaseHeldChunks();
    ASSERT_TRUE(SpinUntil([&] { return !m_client->IsDownloading(); }));
    EXPECT_EQ(m_client->m_boxes.Texts(), (std::vector<std::string>{kText106, kText111}));
    QFile file(Downloaded("big.bin"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), Pattern(20 * 1024 + 5));
    EXPECT_TRUE(m_client->IsConnected());
    EXPECT_FALSE(Enabled(m_client.get(), "1007"));
}

TEST_F(ClientWindow, DisconnectDuringADownloadAnsweredYesKeepsThePartialFile) {
    Connect(StartServer({{"big.bin", 20 * 1024}}), 1);
    StartHeldDownload(2);
    m_client->m_boxes.m_answers.push_back(IDYES);
    Click(m_client.get(), "1003");
    EXPECT_EQ(m_client->m_boxes.Texts(), (std::vector<std::string>{kText106, kText110}));
    EXPECT_FALSE(m_client->IsConnected());
    EXPECT_FALSE(m_client->IsDownloading());
    EXPECT_EQ(RowCount(List()), 0);
    // Kept as the .part, to be resumed.
    const QFileInfo partial(Downloaded("big.bin.part"));
    EXPECT_TRUE(partial.exists());
    // Exactly the two served chunks, 2048 bytes. StartHeldDownload returns with a further chunk
    // held back at the server, so nothing more can have reached the file.
    EXPECT_EQ(partial.size(), 2 * 1024);
    EXPECT_FALSE(QFileInfo::exists(Downloaded("big.bin")));
    m_server->ReleaseHeldChunks();
}

TEST_F(ClientWindow, ExitAsksOnlyDuringADownloadAndClosesTheConnection) {
    enum State { disconnected, idle, downloading };
    struct Case {
        State state;
        // Zero can stand for no question because IDYES and IDNO are both non-zero; the test queues
        // an answer only for a non-zero value.
        int answer; // 0: no question expected
        std::vector<std::string> boxes;
        bool closed;
    };
    // The boxes are compared in order. Leaving a live connection adds the disconnect notice, after
    // the question if there was one; answering No stops at the question and leaves window,
    // connection and download as they were.
    const Case cases[] = {
        {disconnected, 0, {}, true},
        {idle, 0, {kText110}, true},
        {downloading, IDNO, {kText105}, false},
        {downloading, IDYES, {kText105, kText110}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << ", answer " << c.answer);
        m_client = std::make_unique<CTestClientDlg>();
        m_client->show();
        if (c.state != disconnected)
            Connect(StartServer({{"big.bin", 20 * 1024}}), 1);
        if (c.state == downloading)
            StartHeldDownload(1);
        if (c.answer)
            m_client->m_boxes.m_answers.push_back(c.answer);

        Click(m_client.get(), "1");

        EXPECT_EQ(m_client->m_boxes.Texts(), c.boxes);
        EXPECT_EQ(m_client->isVisible(), !c.closed);
        if (c.closed) {
            EXPECT_EQ(m_client->result(), QDialog::Accepted);
            EXPECT_FALSE(m_client->IsConnected());
        } else {
            EXPECT_TRUE(m_client->IsConnected());
            EXPECT_TRUE(m_client->IsDownloading());
        }
        // The first case never starts a server, so m_server is still null there.
        if (m_server)
            m_server->ReleaseHeldChunks();
        m_client.reset();
    }
}

TEST_F(ClientWindow, AFileIsPickedAndDownloadedWithTheKeyboardAlone) {
    Connect(StartServer({{"only.bin", 5000}}), 1);
    // The focus is looked up again for every key, since the keys themselves move it; with no
    // focused widget the window gets the key. This relies on SetUp having waited for the window to
    // become active.
    const auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
        QWidget* focused = QApplication::focusWidget();
        QTest::keyClick(focused ? focused : m_client.get(), key, modifiers);
    };
    // The list's label, then Down on the only entry, then the second marked
    // letter of "Download" (its first, D, is Disconnect's too).
    press(Qt::Key_S, Qt::AltModifier);
    ASSERT_TRUE(List()->hasFocus());
    press(Qt::Key_Down);
    press(Qt::Key_W, Qt::AltModifier);
    // The success box is the signal that the download is over; the file is read only after it. The
    // 5000 bytes take four full chunks and one of 904.
    ASSERT_TRUE(SpinUntil([&] { return !m_client->m_boxes.m_shown.empty(); }));
    EXPECT_EQ(m_client->m_boxes.Texts(), std::vector<std::string>{kText111});
    QFile downloaded(Downloaded("only.bin"));
    ASSERT_TRUE(downloaded.open(QIODevice::ReadOnly));
    EXPECT_EQ(downloaded.readAll(), Pattern(5000));
}

TEST_F(ClientWindow, DownloadWithNothingSelectedShowsText104AndAsksForNothing) {
    Connect(StartServer({{"a.bin", 10}, {"b.bin", 20}}), 2);
    // Guards the premise: a list that selected a row by itself after connecting would turn the
    // click below into a real download. The button is enabled whenever there are entries, selected
    // or not, so the missing selection has to be caught on the click.
    ASSERT_TRUE(List()->selectionModel()->selectedIndexes().isEmpty());
    Click(m_client.get(), "1007");
    EXPECT_EQ(m_client->m_boxes.Texts(), std::vector<std::string>{LoadClientText(IDS_SELECT_FILE)});
    EXPECT_EQ(m_client->m_boxes.m_shown[0].type, unsigned(MB_OK));
    EXPECT_FALSE(m_client->IsDownloading());
    EXPECT_TRUE(Enabled(m_client.get(), "1007"));
    EXPECT_TRUE(QDir(m_downloadDir.path()).isEmpty());
    // The server was asked for no file.
    EXPECT_FALSE(m_server->LogText().contains(QStringLiteral("upload")));
}

TEST_F(ClientWindow, EnterInThePortFieldRunsExitWithoutAQuestion) {
    auto* port = Control<QLineEdit>(m_client.get(), "1000");
    port->setFocus();
    // The line edit does not use up Return, so the dialog passes it to its default button, 1. The
    // result Accepted tells this way out from Escape, which gives Rejected.
    QTest::keyClick(port, Qt::Key_Return);
    EXPECT_FALSE(m_client->isVisible());
    EXPECT_EQ(m_client->result(), QDialog::Accepted);
    EXPECT_TRUE(m_client->m_boxes.m_shown.empty());
}

// Unlike the Exit button, both ways reject the dialog without showing a box on the client.
TEST_F(ClientWindow, EscapeAndTheCloseBoxCloseAtOnceAndTheServerStillHearsTheNotice) {
    for (const bool byEscape : {true, false}) {
        SCOPED_TRACE(byEscape ? "Escape" : "close box");
        m_client = std::make_unique<CTestClientDlg>();
        m_client->show();
        Connect(StartServer({{"a.txt", 10}}), 1);
        if (byEscape)
            QTest::keyClick(m_client.get(), Qt::Key_Escape);
        else
            m_client->close();
        EXPECT_FALSE(m_client->isVisible());
        EXPECT_EQ(m_client->result(), QDialog::Rejected);
        EXPECT_TRUE(m_client->m_boxes.m_shown.empty());
        // No CloseConnection yet: that is the engine's part as the window goes.
        EXPECT_TRUE(m_client->IsConnected());
        // Destroying the window is what ends the connection. The server hears of it through the
        // event loop and reports it with the text for a closed client, not the one for a
        // disconnect.
        m_client.reset();
        ASSERT_TRUE(SpinUntil([&] { return m_server->GetUserCount() == 0; }));
        EXPECT_EQ(m_server->m_boxes.Texts(), std::vector<std::string>{kTextClientClosed});
    }
}

TEST_F(ClientWindow, BrowseChangesTheFolderOnlyWhenPickedAndRewritesThePort) {
    const std::string before = m_client->DownloadFolder();
    auto* folder = Control<QLineEdit>(m_client.get(), "1005");
    auto* port = Control<QLineEdit>(m_client.get(), "1000");

    // The cancelled pick comes first, while the folder is still the default, to show that the
    // picker opens at the current folder and that cancelling leaves it alone.
    m_client->m_bConfirmPick = false;
    Click(m_client.get(), "1006");
    EXPECT_EQ(m_client->m_nPicks, 1);
    EXPECT_EQ(m_client->m_pickStartedAt, before);
    EXPECT_EQ(m_client->DownloadFolder(), before);

    m_client->m_bConfirmPick = true;
    m_client->m_nextFolder = m_downloadDir.path().toStdString();
    TypeInto(port, QStringLiteral("123"));
    Click(m_client.get(), "1006");
    EXPECT_EQ(m_client->DownloadFolder(), m_downloadDir.path().toStdString());
    EXPECT_EQ(folder->text(), m_downloadDir.path());
    // The fields show the members again, and the port member is still 6000.
    EXPECT_EQ(port->text(), QStringLiteral("6000"));
    EXPECT_TRUE(m_client->m_boxes.m_shown.empty());
}

// QProgressBar counts in int, which ends at 2147483647, while a length can reach 4294967295. The
// window therefore keeps the byte position itself, read with GetProgressPos, and the bar shows
// only a scaled share of it.
TEST_F(ClientWindow, TheProgressBarShowsAnyThirtyTwoBitLength) {
    struct Step {
        enum { range, position, advance } kind;
        uint32_t amount;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        uint32_t pos;
        double fraction;
    };
    // One more than the largest int. The 4 GiB case advances by two31 and then by two31 - 1, which
    // adds up to 0xffffffff without wrapping round.
    const uint32_t two31 = 0x80000000u;
    const Case cases[] = {
        {"empty file", {{Step::range, 0}}, 0, 0.0},
        {"1025 bytes", {{Step::range, 1025}, {Step::advance, 1024}}, 1024, 1024.0 / 1025},
        {"largest int", {{Step::range, two31 - 1}, {Step::position, two31 - 1}}, two31 - 1, 1.0},
        {"2 GiB, half", {{Step::range, two31}, {Step::advance, two31 / 2}}, two31 / 2, 0.5},
        {"4 GiB less 1, done",
         {{Step::range, 0xffffffffu}, {Step::advance, two31}, {Step::advance, two31 - 1}},
         0xffffffffu,
         1.0},
        {"advance stops at the end", {{Step::range, 100}, {Step::advance, 150}}, 100, 1.0},
        {"a smaller range pulls the position in",
         {{Step::range, 100}, {Step::position, 50}, {Step::range, 10}},
         10,
         1.0},
    };
    auto* bar = Control<QProgressBar>(m_client.get(), "1008");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one window, and a new range keeps the old position if it still fits.
        // Without this reset the 2 GiB case would start at the 2147483647 left by the case before
        // it.
        m_client->OnProgressPos(0);
        for (const Step& step : c.steps) {
            if (step.kind == Step::range)
                m_client->OnProgressRange(step.amount);
            else if (step.kind == Step::position)
                m_client->OnProgressPos(step.amount);
            else
                m_client->OnProgressAdvance(step.amount);
        }
        EXPECT_EQ(m_client->GetProgressPos(), c.pos);
        // Never the busy indicator, which an empty range would be.
        EXPECT_GT(bar->maximum(), bar->minimum());
        EXPECT_GE(bar->value(), bar->minimum());
        // The bar shows steps, so it may lag the bytes by less than one step.
        EXPECT_NEAR(double(bar->value()) / bar->maximum(), c.fraction, 1.0 / bar->maximum());
    }
}

TEST_F(ClientWindow, TabVisitsTheControlsInTemplateOrder) {
    QStringList order;
    QWidget* w = m_client.get();
    // The focus chain is a ring, so the walk ends when it is back at the window. It also lists
    // disabled controls, which is why 1003, 1004 and 1007 appear here although Tab would skip them
    // in a disconnected window.
    do {
        w = w->nextInFocusChain();
        if (w != m_client.get() && (w->focusPolicy() & Qt::TabFocus)) {
            // The address field's parts are one stop, named by the field.
            const bool part = qobject_cast<CIPAddressEdit*>(w->parentWidget()) != nullptr;
            order << (part ? w->parentWidget()->objectName() : w->objectName());
        }
    } while (w != m_client.get());
    EXPECT_EQ(order,
              QStringList({"1001", "1000", "1002", "1003", "1005", "1006", "1004", "1007", "1"}));
}

TEST_F(ClientWindow, GrowsWithItsListAndShrinksOnlyTheList) {
    QWidget* list = List();
    QWidget* folder = Control<QWidget>(m_client.get(), "1005");
    QWidget* progress = Control<QWidget>(m_client.get(), "1008");
    const char* const corner[] = {"1007", "1"};
    const QRect listBefore = list->geometry();
    const QRect folderBefore = folder->geometry();
    std::map<std::string, QPoint> fromBottom;
    for (const char* id : corner)
        fromBottom[id] =
            QPoint(0, m_client->height()) - Control<QWidget>(m_client.get(), id)->pos();
    // Distances are taken from the bottom and right edges, because these buttons should keep their
    // gap to the corner while their own coordinates change.
    const int exitFromRight = m_client->width() - Control<QWidget>(m_client.get(), "1")->x();

    m_client->resize(m_client->width() + 200, m_client->height() + 150);
    // adjusted moves only the right and bottom edges, so the list must take up the whole growth
    // with its top left corner fixed.
    EXPECT_EQ(list->geometry(), listBefore.adjusted(0, 0, 200, 150));
    EXPECT_EQ(folder->width(), folderBefore.width() + 200);
    EXPECT_EQ(progress->geometry().right(), list->geometry().right());
    EXPECT_EQ(Control<QWidget>(m_client.get(), "1006")->geometry().left(),
              folder->geometry().right() + 1);
    EXPECT_EQ(QPoint(0, m_client->height()).y() - Control<QWidget>(m_client.get(), "1007")->y(),
              fromBottom["1007"].y());
    EXPECT_EQ(m_client->width() - Control<QWidget>(m_client.get(), "1")->x(), exitFromRight);
    // A group box may enclose a control or stay clear of it, but not cut through it. The
    // rectangles are comparable only while groups and controls share a parent, since geometry() is
    // relative to the parent.
    for (const QGroupBox* group : m_client->findChildren<QGroupBox*>())
        for (QWidget* inside : {list, folder, progress})
            if (group->geometry().intersects(inside->geometry()))
                EXPECT_TRUE(group->geometry().contains(inside->geometry()))
                    << group->title().toStdString();

    // As small as it goes, only the list gives way, and everything stays inside.
    m_client->resize(m_client->minimumSize());
    // The folder field follows the window's width, so getting its opening rectangle back means the
    // window cannot become narrower than it opened; only height is given up.
    EXPECT_EQ(folder->geometry(), folderBefore);
    EXPECT_GT(list->height(), 4 * list->fontMetrics().height());
    for (QWidget* child : m_client->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        EXPECT_TRUE(m_client->rect().contains(child->geometry()))
            << child->objectName().toStdString();
}

TEST_F(ClientWindow, FolderFieldAndBrowseButtonTouchAsInTheTemplate) {
    const QRect folder = Control<QWidget>(m_client.get(), "1005")->geometry();
    const QRect browse = Control<QWidget>(m_client.get(), "1006")->geometry();
    // QRect::right() is the last column inside the rectangle, left + width - 1, so the next
    // control begins one further on.
    EXPECT_EQ(folder.right() + 1, browse.left());
    EXPECT_EQ(folder.top(), browse.top());
    EXPECT_EQ(folder.height(), browse.height());
}

TEST_F(ClientWindow, OneRequestAtATimeIsAMenuEntryThatIsRemembered) {
    const QString entry = QStringLiteral("One request at a time");
    EXPECT_FALSE(m_client->IsOneRequestAtATime()) << "requests ahead by default";
    EXPECT_EQ(m_client->GetRequestWindow(), CQBXDownloadClient::kDefaultRequestWindow);

    // Starts as true so that the check below fails if the menu helper never writes to it.
    bool shownChecked = true;
    ASSERT_TRUE(PickFromContextMenu(m_client.get(), entry, &shownChecked));
    EXPECT_FALSE(shownChecked);
    EXPECT_EQ(m_client->GetRequestWindow(), 1);

    // A new start of the program finds it as it was left.
    auto again = std::make_unique<CTestClientDlg>();
    EXPECT_TRUE(again->IsOneRequestAtATime());
    ASSERT_TRUE(PickFromContextMenu(again.get(), entry, &shownChecked));
    EXPECT_TRUE(shownChecked);
    EXPECT_EQ(again->GetRequestWindow(), CQBXDownloadClient::kDefaultRequestWindow);
    EXPECT_FALSE(CTestClientDlg().IsOneRequestAtATime());
}

TEST_F(ClientWindow, TheNextStartShowsTheLastAddressPortAndFolder) {
    const int port = StartServer({{"a", 10}});
    Connect(port, 1);
    Click(m_client.get(), "1003");
    m_client.reset();

    CTestClientDlg again;
    uint8_t part[4] = {};
    Control<CIPAddressEdit>(&again, "1001")->GetAddress(part[0], part[1], part[2], part[3]);
    EXPECT_EQ(std::vector<int>(part, part + 4), (std::vector<int>{127, 0, 0, 1}));
    EXPECT_EQ(Control<QLineEdit>(&again, "1000")->text(), QString::number(port));
    EXPECT_EQ(Control<QLineEdit>(&again, "1005")->text(), m_downloadDir.path());
    EXPECT_EQ(again.DownloadFolder(), m_downloadDir.path().toStdString());
    // And it connects there as it stands.
    Click(&again, "1002");
    EXPECT_TRUE(again.IsConnected());
    Click(&again, "1003");
}

TEST_F(ClientWindow, AFailedConnectOrACancelledPickChangesNothingRemembered) {
    // By now the address and port fields hold values that differ from the defaults, so the checks
    // below would notice if a failed attempt were stored.
    ASSERT_TRUE(ConnectTo(*m_client, FreePort()));
    EXPECT_EQ(m_client->m_boxes.Texts(), std::vector<std::string>{kText102});
    m_client->m_bConfirmPick = false;
    // A folder is set even though the pick is cancelled, so that one stored by mistake would show
    // up in the next window.
    m_client->m_nextFolder = m_downloadDir.path().toStdString();
    Click(m_client.get(), "1006");
    m_client.reset();

    CTestClientDlg again;
    uint8_t part[4] = {};
    Control<CIPAddressEdit>(&again, "1001")->GetAddress(part[0], part[1], part[2], part[3]);
    EXPECT_EQ(std::vector<int>(part, part + 4), (std::vector<int>{128, 0, 0, 1}));
    EXPECT_EQ(Control<QLineEdit>(&again, "1000")->text(), QStringLiteral("6000"));
    EXPECT_EQ(Control<QLineEdit>(&again, "1005")->text(),
              QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));
}

TEST_F(ClientWindow, TheContextMenuOpensTheAboutBox) {
    // The helper goes through the real menu and records what it saw, because the box is already
    // closed when the checks run.
    const CAboutSeen seen = OpenAboutFromContextMenu(m_client.get());
    EXPECT_EQ(seen.menuEntry, QString::fromUtf8(LoadClientText(IDS_ABOUTBOX)));
    EXPECT_EQ(seen.title, QStringLiteral("About QBX Share Client"));
    EXPECT_TRUE(seen.labels.contains(QStringLiteral("QBX Share Client Version 1.0")));
    EXPECT_TRUE(seen.closedByOk);
}

} // namespace
