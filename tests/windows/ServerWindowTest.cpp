#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "EventLoopWait.h"
#include "LeakCheckedTest.h"
#include "QBXServerTexts.h"
#include "WindowTestKit.h"

using namespace qbxtest;

namespace {

// A bare client engine on the other end, recording what it is told.
class CProbeClient : public CQBXClient {
public:
    void OnMessage(CQBXMessage& message) override { m_ids.push_back(message.GetId()); }
    void OnDisconnect(long reason) override { m_reasons.push_back(reason); }

    std::vector<int32_t> m_ids;
    std::vector<long> m_reasons;
};

QString Log(std::initializer_list<std::string> newestFirst) {
    QString text;
    for (const std::string& line : newestFirst)
        text += QString::fromStdString(line) + QStringLiteral("\r\n");
    return text;
}

bool Enabled(const QWidget* dlg, const char* id) {
    return Control<QWidget>(dlg, id)->isEnabled();
}

class ServerWindow : public qbxtest::LeakCheckedTest {
protected:
    void SetUp() override { m_dlg = Open(); }

    void TearDown() override {
        if (m_dlg) {
            EXPECT_TRUE(m_dlg->m_boxes.m_unexpected.empty()) << m_dlg->m_boxes.m_unexpected.front();
        }
    }

    static std::unique_ptr<CTestServerDlg> Open() {
        auto dlg = std::make_unique<CTestServerDlg>();
        dlg->show();
        dlg->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
        return dlg;
    }

    // Connects a probe client and waits until the server has logged it.
    static void Attach(CTestServerDlg& dlg, int port, CProbeClient& probe) {
        ASSERT_TRUE(probe.OpenConnection("127.0.0.1", uint32_t(port)));
        ASSERT_TRUE(SpinUntil([&] { return dlg.GetUserCount() == 1 && !probe.m_ids.empty(); }));
        ASSERT_EQ(probe.m_ids.front(), idFileList);
    }

    QLineEdit* Port() const { return Control<QLineEdit>(m_dlg.get(), "1002"); }

    std::unique_ptr<CTestServerDlg> m_dlg;
};

TEST_F(ServerWindow, OpensStoppedOnPort6000WithEmptyLogAndList) {
    EXPECT_EQ(m_dlg->windowTitle(), QStringLiteral("QBX Share Server"));
    EXPECT_EQ(m_dlg->minimumSize(), m_dlg->maximumSize());
    EXPECT_EQ(Port()->text(), QStringLiteral("6000"));
    EXPECT_TRUE(m_dlg->LogText().isEmpty());
    EXPECT_EQ(Control<QListWidget>(m_dlg.get(), "1009")->count(), 0);
    EXPECT_FALSE(m_dlg->IsStarted());
    EXPECT_TRUE(Control<QPushButton>(m_dlg.get(), "1")->isDefault());
    EXPECT_FALSE(m_dlg->windowIcon().isNull());
}

TEST_F(ServerWindow, APortTypedRightAfterOpeningOrAfterItsLetterReplacesTheField) {
    for (const bool byLetter : {false, true}) {
        SCOPED_TRACE(byLetter ? "Alt+P in the field" : "right after opening");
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
        dlg->m_nextPick.clear();
        for (int i = 0; i < c.files; ++i)
            dlg->m_nextPick.push_back("/srv/file" + std::to_string(i));
        if (c.files > 0)
            Click(dlg.get(), "1004");
        if (c.start) {
            ASSERT_NE(StartOnFreePort(*dlg), 0);
        }
        EXPECT_EQ(Enabled(dlg.get(), "1001"), c.startButton);
        EXPECT_EQ(Enabled(dlg.get(), "1007"), c.stopButton);
        EXPECT_EQ(Enabled(dlg.get(), "1004"), c.addButton);
        EXPECT_EQ(Enabled(dlg.get(), "1005"), c.removeAllButton);
        for (const char* always : {"1002", "1006", "1009", "1"})
            EXPECT_TRUE(Enabled(dlg.get(), always)) << always;
    }
}

TEST_F(ServerWindow, StartRefusesAPortThatIsNoIntegerFrom1To9999) {
    struct Case {
        const char* text;
        std::string box;
        unsigned type;
    };
    const std::string range = "Please enter an integer between 1 and 9999.";
    const Case cases[] = {
        {"abc", "Please enter an integer.", MB_OK},
        {"", "Please enter an integer.", MB_OK},
        {"0", range, MB_OK | MB_ICONWARNING},
        {"10000", range, MB_OK | MB_ICONWARNING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        m_dlg->m_boxes.m_shown.clear();
        TypeInto(Port(), QString::fromLatin1(c.text));
        Control<QWidget>(m_dlg.get(), "1")->setFocus();
        Click(m_dlg.get(), "1001");
        ASSERT_EQ(m_dlg->m_boxes.m_shown.size(), 1u);
        EXPECT_EQ(m_dlg->m_boxes.m_shown[0].text, c.box);
        EXPECT_EQ(m_dlg->m_boxes.m_shown[0].type, c.type);
        EXPECT_FALSE(m_dlg->IsStarted());
        EXPECT_TRUE(m_dlg->LogText().isEmpty());
        EXPECT_TRUE(Enabled(m_dlg.get(), "1001"));
        EXPECT_EQ(QApplication::focusWidget(), Port());
    }
}

TEST_F(ServerWindow, PortIsReadFromLeadingBlanksAndDigitsIgnoringTheRest) {
    int port = 0;
    for (int attempt = 0; attempt < 20 && !m_dlg->IsStarted(); ++attempt) {
        port = FreePort();
        m_dlg->m_boxes.m_shown.clear();
        TypeInto(Port(), QStringLiteral(" %1x").arg(port));
        Click(m_dlg.get(), "1001");
    }
    ASSERT_TRUE(m_dlg->IsStarted());
    EXPECT_EQ(m_dlg->m_nPort, port);
    EXPECT_EQ(m_dlg->LogText(), Log({FormatText(kTextServerStarted, port)}));
    EXPECT_TRUE(m_dlg->m_boxes.m_shown.empty());
}

TEST_F(ServerWindow, StartOnAPortInUseSaysSoAndStaysStopped) {
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    int port = 0;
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
    ASSERT_EQ(::listen(holder, 1), 0);

    TypeInto(Port(), QString::number(port));
    Click(m_dlg.get(), "1001");
    ::close(holder);

    ASSERT_EQ(m_dlg->m_boxes.m_shown.size(), 1u);
    EXPECT_EQ(m_dlg->m_boxes.m_shown[0].text, kTextCannotStart);
    EXPECT_EQ(m_dlg->m_boxes.m_shown[0].type, unsigned(MB_OK | MB_ICONERROR));
    EXPECT_FALSE(m_dlg->IsStarted());
    EXPECT_TRUE(Enabled(m_dlg.get(), "1001"));
    EXPECT_FALSE(Enabled(m_dlg.get(), "1007"));
    EXPECT_TRUE(m_dlg->LogText().isEmpty());
}

TEST_F(ServerWindow, PickedFilesGoOnTopInReverseAndRepeatsStayListed) {
    using Files = std::vector<std::string>;
    m_dlg->m_nextPick = {"/srv/a.txt", "/srv/b.txt", "/srv/c.txt"};
    Click(m_dlg.get(), "1004");
    EXPECT_EQ(m_dlg->ListedFiles(), (Files{"/srv/c.txt", "/srv/b.txt", "/srv/a.txt"}));

    m_dlg->m_nextPick = {"/srv/b.txt"};
    Click(m_dlg.get(), "1004");
    const Files twice{"/srv/b.txt", "/srv/c.txt", "/srv/b.txt", "/srv/a.txt"};
    EXPECT_EQ(m_dlg->ListedFiles(), twice);
    EXPECT_EQ(m_dlg->GetSharedFiles(), twice);

    m_dlg->m_bConfirmPick = false;
    m_dlg->m_nextPick = {"/srv/d.txt"};
    Click(m_dlg.get(), "1004");
    EXPECT_EQ(m_dlg->m_nPicks, 3);
    EXPECT_EQ(m_dlg->ListedFiles(), twice);

    EXPECT_TRUE(Enabled(m_dlg.get(), "1005"));
    Click(m_dlg.get(), "1005");
    EXPECT_TRUE(m_dlg->ListedFiles().empty());
    EXPECT_FALSE(Enabled(m_dlg.get(), "1005"));
}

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

    // Relative names are taken from the working folder, as a shell gives them.
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir.path());
    auto dlg = Open();
    const Files left = dlg->ShareFiles(
        {"b.txt", root + "/a.txt", "./folder/../c d.txt", "missing.txt", "folder", "b.txt"});
    QDir::setCurrent(previous);

    EXPECT_EQ(left, (Files{"missing.txt", "folder"}));
    const Files listed{root + "/b.txt", root + "/a.txt", root + "/c d.txt", root + "/b.txt"};
    EXPECT_EQ(dlg->ListedFiles(), listed);
    EXPECT_EQ(dlg->GetSharedFiles(), listed);

    // Nothing else happens: stopped, nothing logged, the list editable as ever.
    EXPECT_FALSE(dlg->IsStarted());
    EXPECT_TRUE(dlg->LogText().isEmpty());
    EXPECT_TRUE(Enabled(dlg.get(), "1001"));
    EXPECT_FALSE(Enabled(dlg.get(), "1007"));
    dlg->m_nextPick = {"/srv/picked.txt"};
    Click(dlg.get(), "1004");
    EXPECT_EQ(dlg->ListedFiles().front(), "/srv/picked.txt");
    EXPECT_EQ(dlg->ListedFiles().size(), listed.size() + 1);
    ASSERT_TRUE(Enabled(dlg.get(), "1005"));
    Click(dlg.get(), "1005");
    EXPECT_TRUE(dlg->ListedFiles().empty());
    EXPECT_FALSE(Enabled(dlg.get(), "1005"));
}

TEST_F(ServerWindow, ASelectionLongerThanThePickersTextAddsNothing) {
    // Folder "/f", then names: together with the separators and the final
    // terminator exactly 261001 characters.
    std::vector<std::string> paths;
    for (int i = 0; i < 999; ++i) {
        std::string name = std::to_string(i);
        paths.push_back("/f/" + name + std::string(260 - name.size(), 'n'));
    }
    paths.push_back("/f/" + std::string(257, 'z'));
    m_dlg->m_nextPick = paths;
    Click(m_dlg.get(), "1004");
    EXPECT_EQ(m_dlg->ListedFiles().size(), 1000u);

    Click(m_dlg.get(), "1005");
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
        const QString logAfter = c.startedAfter ? logBefore : Log({kTextServerStopped}) + logBefore;
        EXPECT_EQ(dlg->LogText(), logAfter);
        if (c.clientReason >= 0) {
            ASSERT_TRUE(SpinUntil([&] { return !probe.m_reasons.empty(); }));
            EXPECT_EQ(probe.m_reasons, std::vector<long>{c.clientReason});
        } else if (c.client) {
            SpinFor(50);
            EXPECT_TRUE(probe.m_reasons.empty());
            EXPECT_EQ(dlg->GetUserCount(), 1);
        }
    }
}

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

TEST_F(ServerWindow, EnterInThePortFieldRunsExit) {
    Port()->setFocus();
    QTest::keyClick(Port(), Qt::Key_Return);
    EXPECT_FALSE(m_dlg->isVisible());
    EXPECT_EQ(m_dlg->result(), QDialog::Accepted);
    EXPECT_EQ(m_dlg->LogText(), Log({kTextServerStopped}));
}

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
        ASSERT_TRUE(SpinUntil([&] { return !probe.m_reasons.empty(); }));
        EXPECT_EQ(probe.m_reasons, std::vector<long>{CQBXClient::serverStopped});
    }
}

TEST_F(ServerWindow, TabVisitsTheControlsInTemplateOrder) {
    QStringList order;
    QWidget* w = m_dlg.get();
    do {
        w = w->nextInFocusChain();
        if (w != m_dlg.get() && (w->focusPolicy() & Qt::TabFocus))
            order << w->objectName();
    } while (w != m_dlg.get());
    EXPECT_EQ(order, QStringList({"1002", "1001", "1007", "1006", "1009", "1004", "1005", "1"}));
}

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
    ASSERT_TRUE(SpinUntil([&] { return !first.m_ids.empty() && !second.m_ids.empty(); }));
    EXPECT_EQ(m_dlg->GetUserCount(), 2);

    bool shownChecked = true;
    ASSERT_TRUE(PickFromContextMenu(m_dlg.get(), entry, &shownChecked));
    EXPECT_FALSE(shownChecked);
    EXPECT_TRUE(m_dlg->IsOneClientAtATime());
    // Those connected stay; a newcomer waits for the place they hold.
    ASSERT_TRUE(third.OpenConnection("127.0.0.1", uint32_t(port)));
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
