// Servers found through the mDNS responder: the announcement of `serve` and
// of the server window, `qbxshare find`, announced names in place of HOST,
// the client window's servers submenu, and all of it without a responder.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstring>
#include <gtest/gtest.h>
#include <sstream>

#include "CliSupport.h"
#include "Discovery.h"
#include "Find.h"
#include "IPAddressEdit.h"
#include "PrivateResponder.h"
#include "QBXServerTexts.h"
#include "SecurePeers.h"
#include "WindowTestKit.h"

#include <avahi-client/publish.h>
#include <avahi-common/error.h>

using clitest::CServeProcess;
using clitest::RunQbxshare;
using discoverytest::CNoBus;
using discoverytest::CPrivateResponder;
using qbxtest::ChildProcess;
using qbxtest::Control;
using qbxtest::SpinUntil;

namespace {

// WaitForAnnouncement takes the name as what follows this opening quote, less the last two
// characters of the line.
const std::string kAnnounced = "Announced on the local network as \"";

// The lines of `qbxshare find`, as found servers.
std::vector<SFoundServer> Parse(const std::string& out) {
    std::vector<SFoundServer> servers;
    std::istringstream lines(out);
    // Each line becomes one entry, even one that lacks fields, so the size checks in the tests
    // count every line that find printed.
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        SFoundServer server;
        int port = 0;
        fields >> server.address >> port >> server.host;
        fields.get();
        std::getline(fields, server.name);
        server.port = uint16_t(port);
        servers.push_back(server);
    }
    return servers;
}

// A find that lists nothing must still exit with 0, so callers can use an empty result to show
// that a server is gone. A wrong exit code is recorded as a failure, but the output is parsed all
// the same.
std::vector<SFoundServer> Find(const std::string& wait = "1") {
    const clitest::Result r = RunQbxshare({"find", "--wait", wait});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return Parse(r.out);
}

bool Lists(const std::vector<SFoundServer>& servers, uint32_t port) {
    return std::any_of(servers.begin(), servers.end(),
                       [port](const SFoundServer& s) { return s.port == port; });
}

// The name `serve` says it was registered under, once it says so.
std::string WaitForAnnouncement(ChildProcess& program) {
    // Stays empty when the program ends or the wait runs out before the line appears, so callers
    // compare or check the name before using it.
    std::string name;
    SpinUntil([&] {
        // The lines are read from the start on each poll; if several match, the last one wins.
        for (const std::string& line : program.Lines())
            if (line.rfind(kAnnounced, 0) == 0)
                name = line.substr(kAnnounced.size(), line.size() - kAnnounced.size() - 2);
        return !name.empty() || !program.Running();
    });
    return name;
}

// Announces services of its own choosing, name and port, as any host on the
// network may.
class CHostileAnnouncer : public CResponderLink {
public:
    // The services are stored before Connect, because OnRunning reads them as soon as the client
    // is running.
    explicit CHostileAnnouncer(std::vector<std::pair<std::string, uint16_t>> services)
        : m_services(std::move(services)) {
        Connect();
    }
    // The group belongs to the client, so it is freed before Disconnect. After OnLost the pointer
    // is null and there is nothing to free here.
    ~CHostileAnnouncer() override {
        if (m_pGroup)
            avahi_entry_group_free(m_pGroup);
        Disconnect();
    }
    bool IsRegistered() const { return m_bRegistered; }
    const std::string& Failure() const { return m_strFailure; }

private:
    // Puts every service into one group and commits it once, so they are registered together. A
    // service that is refused is noted in m_strFailure and the others are still added; the outcome
    // of the commit arrives later in GroupCallback.
    void OnRunning(AvahiClient* client) override {
        m_pGroup = avahi_entry_group_new(client, GroupCallback, this);
        for (const auto& [name, port] : m_services) {
            const int result = avahi_entry_group_add_service(
                m_pGroup, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0), name.c_str(),
                kServiceType, nullptr, nullptr, port, static_cast<const char*>(nullptr));
            if (result != AVAHI_OK)
                m_strFailure += name + ": " + avahi_strerror(result) + "; ";
        }
        avahi_entry_group_commit(m_pGroup);
    }
    // The pointer is only forgotten here, which keeps the destructor from freeing a group whose
    // connection is gone.
    void OnLost() override {
        m_pGroup = nullptr;
        m_bRegistered = false;
    }
    static void GroupCallback(AvahiEntryGroup*, AvahiEntryGroupState state, void* self) {
        auto* me = static_cast<CHostileAnnouncer*>(self);
        // Follows the latest state: only an established group counts, and any later change to
        // another state clears the flag again.
        me->m_bRegistered = state == AVAHI_ENTRY_GROUP_ESTABLISHED;
        // A collision or failure leaves text behind, so a test that waits for either flag or text
        // ends at once and not at the time limit.
        if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE)
            me->m_strFailure += "the group failed; ";
    }

    std::vector<std::pair<std::string, uint16_t>> m_services;
    AvahiEntryGroup* m_pGroup = nullptr;
    bool m_bRegistered = false;
    std::string m_strFailure;
};

std::string OwnHostName() {
    // The buffer starts zeroed and its last byte is never offered to gethostname, so even a name
    // that was cut short ends in a zero.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

// Gives each test its own bus and responder. They must be up before a test starts a program or
// opens a window, because those find the bus through the environment that CPrivateResponder
// changes.
class Discovery : public qbxtest::LeakCheckedTest {
protected:
    void SetUp() override {
        m_responder = std::make_unique<CPrivateResponder>();
        // Asked first, so that a machine that cannot run the daemons skips the test, while a start
        // that went wrong on a fit machine fails it.
        if (m_responder->Unavailable())
            GTEST_SKIP() << m_responder->Reason();
        ASSERT_TRUE(m_responder->Ready()) << m_responder->Reason();
        ASSERT_TRUE(m_dir.isValid());
    }

    std::string Path(const char* name) const { return m_dir.filePath(name).toStdString(); }

    std::unique_ptr<CPrivateResponder> m_responder;
    QTemporaryDir m_dir;
};

// The context menu of `window` played by keys: `inMenu` is handed each menu
// that is open (the top one, then a submenu) until it returns true.
void PlayContextMenu(QWidget* window, const std::function<bool(QMenu*)>& inMenu) {
    // The timer plays the keys from inside the event loop that the open menu runs. It is a local,
    // so the menu has to be over by the time sendEvent returns; a window that opened its menu
    // without blocking would get no keys.
    QTimer poll;
    poll.setInterval(10);
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // The active popup is the one opened last, so this is the top menu at first and the
        // submenu once that is open.
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu)
            return;
        // The time limit is checked first, so inMenu is not called again once it has passed.
        // Without the limit, a menu that never shows the wanted entry would hold the test forever.
        if (clock.elapsed() > qbxtest::kWaitMs || inMenu(menu)) {
            if (clock.elapsed() > qbxtest::kWaitMs)
                ADD_FAILURE() << "the menu did not get where the test wanted";
            poll.stop();
            // Whatever is still open closes, as Escape would.
            while (auto* open = qobject_cast<QMenu*>(QApplication::activePopupWidget()))
                open->close();
        }
    });
    // Must run before the event is sent, since sendEvent comes back only after the menu has
    // closed.
    poll.start();
    const QPoint at(2, 2);
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, window->mapToGlobal(at));
    QApplication::sendEvent(window, &event);
}

// Moves the highlight with the Down key onto the entry whose text starts
// with `text`; false when no entry does.
bool HighlightByKeys(QMenu* menu, const QString& text) {
    // Looks once more than there are entries, because no entry may be highlighted at first. With
    // three entries and the third wanted, three presses reach it and the fourth look, at i = 3,
    // finds it.
    for (int i = 0; i <= menu->actions().size(); ++i) {
        if (menu->activeAction() && menu->activeAction()->text().startsWith(text))
            return true;
        QTest::keyClick(menu, Qt::Key_Down);
    }
    return false;
}

// The two lists run in parallel: enabled[i] belongs to entries[i]. OpenServersMenu refills both on
// each poll, so they show the submenu as it was last seen.
struct SMenuSeen {
    QStringList entries;
    std::vector<bool> enabled;
};

// Opens the servers submenu; `pick` (when not empty) is the entry to choose
// once it is listed, otherwise the entries are read once there are any, or,
// with `awaited`, once they are those (the menu follows the network while
// open, and the network's news comes when it comes).
SMenuSeen OpenServersMenu(QWidget* window, const QString& pick = {},
                          const QStringList& awaited = {}) {
    SMenuSeen seen;
    QMenu* top = nullptr;
    PlayContextMenu(window, [&](QMenu* menu) {
        // The first menu handed over is the context menu itself. Its servers entry is highlighted
        // and opened with the Right key just once; if the entry is absent, the polls go on until
        // PlayContextMenu reports the failure.
        if (!top) {
            top = menu;
            if (HighlightByKeys(menu, QString::fromUtf8(CQBXShareClientDlg::kTextServersMenu)))
                QTest::keyClick(menu, Qt::Key_Right);
            return false;
        }
        // The submenu has not opened yet, so look again at the next tick.
        if (menu == top)
            return false;
        seen.entries.clear();
        seen.enabled.clear();
        for (const QAction* action : menu->actions()) {
            seen.entries << action->text();
            seen.enabled.push_back(action->isEnabled());
        }
        // A given `awaited` list decides alone, and `pick` is then ignored. The whole list must
        // match, in order.
        if (!awaited.isEmpty())
            return seen.entries == awaited;
        if (pick.isEmpty())
            return !seen.entries.isEmpty();
        // The list follows the network while open: wait for the entry.
        if (!std::any_of(seen.entries.begin(), seen.entries.end(),
                         [&](const QString& e) { return e.startsWith(pick); }))
            return false;
        // Return triggers the entry. The answer is true even if the highlight did not get there,
        // so callers check what the pick changed in the window.
        if (HighlightByKeys(menu, pick))
            QTest::keyClick(menu, Qt::Key_Return);
        return true;
    });
    return seen;
}

} // namespace

TEST(FindCommandLine, TakesOnlyAWaitOfSeconds) {
    // With no bus to reach, even a command line that was wrongly accepted could not touch the
    // machine's own responder.
    const CNoBus noBus;
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"find", "--wait", "-1"}, "the wait must be a number of seconds from 0 to 3600, not '-1'"},
        {{"find", "--wait", "3601"},
         "the wait must be a number of seconds from 0 to 3600, not '3601'"},
        {{"find", "--wait=1s"}, "the wait must be a number of seconds from 0 to 3600, not '1s'"},
        {{"find", "--port", "6000"}, "unknown option '--port' for find"},
        {{"find", "desk"}, "find takes no operands"},
        {{"list", "--wait", "1", "desk"}, "unknown option '--wait' for list"},
    };
    // Exit code 2 marks a wrong command line, as against 1 for a failure at run time. Only the
    // first line of the error text is compared, so more text may follow it.
    for (const auto& c : cases) {
        const clitest::Result r = RunQbxshare(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.err;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "qbxshare: " + c.err);
    }
}

TEST(ServiceName, IsTheHostNameCutToOneLabel) {
    EXPECT_EQ(ServiceNameFor("desk"), "QBX Share on desk");
    // "QBX Share on " takes 13 bytes, and 80 more would make 93; a DNS label holds at most 63.
    const std::string longName = ServiceNameFor(std::string(80, 'h'));
    EXPECT_EQ(longName.size(), 63u);
    // A cut never splits a character: 49 two-byte characters after 13 bytes.
    std::string wide;
    // That is 98 bytes of host name for the 50 left after the prefix. They hold 25 whole
    // characters, which gives 13 + 50 = 63 bytes.
    for (int i = 0; i < 49; ++i)
        wide += "\xc3\xa9";
    EXPECT_EQ(ServiceNameFor(wide).size(), 13u + 2 * 25);
}

TEST_F(Discovery, ServeIsFoundWithItsPortUntilItStops) {
    sharetest::WriteFile(Path("a.txt"), "a");
    CServeProcess serve({Path("a.txt")});
    ASSERT_TRUE(serve.Started());
    const std::string name = WaitForAnnouncement(serve.Program());
    EXPECT_EQ(name, LocalServiceName());
    // The log is what it was, with the one line about the announcement.
    EXPECT_EQ(clitest::PlainServerLog(serve.Program().Lines()).size(), 2u);
    uint16_t securePort = 0;
    const std::string securePrefix = "Paired clients are accepted at port ";
    for (const std::string& line : serve.Program().Lines())
        if (line.rfind(securePrefix, 0) == 0)
            securePort = uint16_t(std::stoul(line.substr(securePrefix.size())));

    for (const char* wait : {"1", "0"}) {
        const std::vector<SFoundServer> found = Find(wait);
        ASSERT_EQ(found.size(), 1u) << "--wait " << wait;
        EXPECT_EQ(found[0].address, "127.0.0.1");
        EXPECT_EQ(found[0].port, serve.m_port);
        EXPECT_EQ(found[0].name, name);
        // Where it came from: the responder's own host.
        EXPECT_EQ(found[0].host.rfind(OwnHostName() + ".", 0), 0u) << found[0].host;
    }

    // The announcement names the port for paired clients: a secure client
    // found by the name reaches it (and, unpaired, is told so) with no port given.
    ASSERT_NE(securePort, 0);
    setenv("XDG_DATA_HOME", Path("client-data").c_str(), 1);
    const clitest::Result secure = RunQbxshare({"list", "--secure", name});
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(secure.exitCode, 1);
    EXPECT_EQ(secure.err, "qbxshare: " + std::string(kTextServerNotPaired) + "\n");

    serve.Program().Signal(SIGTERM);
    ASSERT_EQ(clitest::Finish(serve.Program()).exitCode, 0);
    EXPECT_FALSE(Lists(Find(), serve.m_port));
}

TEST_F(Discovery, ASignalEndsFindWithItsStatus) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        const auto find = clitest::StartQbxshare({"-v", "find", "--wait", "600"});
        ASSERT_TRUE(
            SpinUntil([&] { return find->CountInStderr("looking") > 0 || !find->Running(); }));
        find->Signal(signal);
        const clitest::Result r = clitest::Finish(*find);
        EXPECT_EQ(r.exitCode, 128 + signal);
        EXPECT_EQ(r.err, "qbxshare: looking for servers for 600 s\nqbxshare: interrupted.\n");
    }
}

TEST_F(Discovery, TwoServersOnTwoPortsAreBothListed) {
    sharetest::WriteFile(Path("a.txt"), "a");
    CServeProcess first({Path("a.txt")});
    ASSERT_TRUE(first.Started());
    // The second server starts only once the first holds its name, so it is the second that meets
    // the conflict and is renamed.
    const std::string firstName = WaitForAnnouncement(first.Program());
    CServeProcess second({Path("a.txt")});
    ASSERT_TRUE(second.Started());
    const std::string secondName = WaitForAnnouncement(second.Program());
    ASSERT_FALSE(firstName.empty());
    // One host, one name: the responder gives the second another.
    EXPECT_NE(firstName, secondName);

    const std::vector<SFoundServer> found = Find();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_TRUE(Lists(found, first.m_port));
    EXPECT_TRUE(Lists(found, second.m_port));
    // The port tells the two apart, since find may list them in either order.
    for (const SFoundServer& server : found)
        EXPECT_EQ(server.name, server.port == first.m_port ? firstName : secondName);
}

TEST_F(Discovery, AnAnnouncedNameStandsForTheHost) {
    const std::string bytes = sharetest::RandomBytes(200 * 1024 + 17, 18);
    sharetest::WriteFile(Path("report.bin"), bytes);
    CServeProcess serve({Path("report.bin")});
    ASSERT_TRUE(serve.Started());
    const std::string name = WaitForAnnouncement(serve.Program());
    ASSERT_FALSE(name.empty());
    ASSERT_TRUE(QDir(m_dir.path()).mkpath("got"));

    const clitest::Result get = RunQbxshare({"get", "--to", Path("got"), name, "report.bin"});
    EXPECT_EQ(get.exitCode, 0) << get.err;
    EXPECT_EQ(sharetest::ReadFile(Path("got/report.bin")), bytes);

    const uint32_t otherPort = uint32_t(qbxtest::FreePort());
    // The window's text, then why on a line of its own.
    const std::string cannotConnect = clitest::kConnectFailedLines;
    const struct {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        std::string out;
        std::string err;
    } cases[] = {
        {"the name", {"list", name}, 0, Path("report.bin") + "\n", ""},
        // An explicit port wins over the announced one.
        {"the name and another port",
         {"list", "--port", std::to_string(otherPort), name},
         1,
         "",
         cannotConnect + "qbxshare: 127.0.0.1 port " + std::to_string(otherPort) +
             ": Connection refused\n"},
        {"a name nobody announces",
         {"list", "QBX Share on nobody-here"},
         1,
         "",
         cannotConnect +
             "qbxshare: QBX Share on nobody-here: no address was found for that name\n"},
    };
    for (const auto& c : cases) {
        const clitest::Result r = RunQbxshare(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
}

TEST_F(Discovery, AnAnnouncementTakesOverNoRealHostAndNoUnusablePort) {
    sharetest::WriteFile(Path("hostile.txt"), "h");
    CServeProcess hostile({Path("hostile.txt")});
    ASSERT_TRUE(hostile.Started());
    const std::string ownAnnouncement = WaitForAnnouncement(hostile.Program());
    const uint16_t port = uint16_t(hostile.m_port);
    const std::string escaped = "Evil\\x1b[31m red";
    CHostileAnnouncer announcer({{"localhost", port},
                                 {OwnHostName(), port},
                                 {"Evil\x1b[31m red", port},
                                 {"Port zero", 0},
                                 {"Port 65535", 65535}});
    ASSERT_TRUE(
        SpinUntil([&] { return announcer.IsRegistered() || !announcer.Failure().empty(); }));
    ASSERT_EQ(announcer.Failure(), "");

    const clitest::Result find = RunQbxshare({"find", "--wait", "1"});
    EXPECT_EQ(find.exitCode, 0) << find.err;
    std::vector<std::string> names;
    for (const SFoundServer& server : Parse(find.out)) {
        names.push_back(server.name);
        EXPECT_EQ(server.port, port) << server.name;
    }
    std::vector<std::string> announced{escaped, ownAnnouncement, OwnHostName(), "localhost"};
    std::sort(names.begin(), names.end());
    std::sort(announced.begin(), announced.end());
    EXPECT_EQ(names, announced);
    for (const char* unusable : {"127.0.0.1 0 ", "127.0.0.1 65535 "})
        EXPECT_NE(find.err.find(std::string("qbxshare: not usable, its port is not from 1 to "
                                            "9999: ") +
                                unusable),
                  std::string::npos)
            << find.err;

    const std::string cannotConnect = clitest::kConnectFailedLines;
    const struct {
        const char* what;
        std::string host;
        bool reachesHostile;
    } cases[] = {
        {"localhost is this machine", "localhost", false},
        {"so is its own name", OwnHostName(), false},
        {"an announced name, as find prints it", escaped, true},
        {"port 0 is not used", "Port zero", false},
        {"nor port 65535", "Port 65535", false},
    };
    size_t connections = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const clitest::Result r = RunQbxshare({"list", "--timeout", "5", c.host});
        if (c.reachesHostile) {
            ++connections;
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.out, Path("hostile.txt") + "\n");
        } else {
            // Whatever this machine serves on the default port, if anything.
            EXPECT_EQ(r.out.find("hostile.txt"), std::string::npos) << r.out;
            if (c.host.rfind("Port", 0) == 0) {
                EXPECT_EQ(r.exitCode, 1);
                EXPECT_EQ(r.err, cannotConnect + "qbxshare: " + c.host +
                                     ": no address was found for that name\n");
            }
        }
        ASSERT_TRUE(SpinUntil([&] {
            const auto lines = hostile.Program().Lines();
            return size_t(std::count(lines.begin(), lines.end(), kTextClientDisconnected)) ==
                   connections;
        }));
    }
    const auto lines = hostile.Program().Lines();
    EXPECT_EQ(size_t(std::count(lines.begin(), lines.end(), kTextClientConnected)), connections);
}

TEST_F(Discovery, TheServerWindowIsAnnouncedWhileStarted) {
    qbxtest::CTestServerDlg server;
    server.show();
    const int port = qbxtest::StartOnFreePort(server);
    ASSERT_NE(port, 0);
    // The window gives the test no sign that it was announced, so find is run until the port turns
    // up.
    EXPECT_TRUE(SpinUntil([&] { return Lists(Find(), uint32_t(port)); }));

    qbxtest::Click(&server, "1007"); // Stop Server
    ASSERT_FALSE(server.IsStarted());
    // Asked only once, without retrying: the announcement must be gone as soon as the window has
    // stopped.
    EXPECT_FALSE(Lists(Find(), uint32_t(port)));
    // Nothing about the network in the log.
    EXPECT_EQ(server.LogText().count(QStringLiteral("\r\n")), 2) << server.LogText().toStdString();
}

TEST_F(Discovery, TheClientWindowsMenuListsServersAndFillsTheFields) {
    qbxtest::CTestClientDlg client;
    client.show();
    // Started after the window opened: the window keeps looking.
    sharetest::WriteFile(Path("a.txt"), "a");
    CServeProcess serve({Path("a.txt")});
    ASSERT_TRUE(serve.Started());
    const std::string name = WaitForAnnouncement(serve.Program());
    ASSERT_FALSE(name.empty());

    // Address and port are part of the entry, which tells servers with similar names apart and
    // shows what a pick will fill in.
    const QString entry =
        QString::fromStdString(name + " (127.0.0.1, port " + std::to_string(serve.m_port) + ")");
    const SMenuSeen seen = OpenServersMenu(&client, entry);
    EXPECT_EQ(seen.entries, QStringList{entry});

    uint8_t part[4] = {};
    // Four parts returned means that the address field is completely filled. The parts are
    // compared as int so that a failure prints numbers and not characters.
    EXPECT_EQ(
        Control<CIPAddressEdit>(&client, "1001")->GetAddress(part[0], part[1], part[2], part[3]),
        4);
    EXPECT_EQ(std::vector<int>(part, part + 4), (std::vector<int>{127, 0, 0, 1}));
    EXPECT_EQ(Control<QLineEdit>(&client, "1000")->text(), QString::number(serve.m_port));
    // Picking fills the fields; connecting stays the user's.
    EXPECT_FALSE(client.IsConnected());
    EXPECT_TRUE(client.m_boxes.m_shown.empty());

    // The responder goes away while the window is open.
    m_responder->StopResponder();
    const QStringList noResponder{QString::fromUtf8(CQBXShareClientDlg::kTextNoResponder)};
    // The window may hear of the loss only after the menu has opened, so the polls go on until the
    // submenu shows just this text.
    const SMenuSeen gone = OpenServersMenu(&client, {}, noResponder);
    EXPECT_EQ(gone.entries, noResponder);
}

// An unpaired server that announces a port for paired clients: Connect asks
// whether to pair, and Yes pairs by the code typed into the next box, on the
// announced port (the plain port + 1 would be a guess: serve took any free one).
TEST_F(Discovery, TheClientWindowOffersToPairWithAServerThatAnnouncesASecurePort) {
    // Set before the server starts, so that the server process and the client window, which lives
    // in this process, both keep their pairing data in the temporary folder.
    setenv("XDG_DATA_HOME", Path("data").c_str(), 1);
    sharetest::WriteFile(Path("a.txt"), "a");
    CServeProcess serve({Path("a.txt")});
    ASSERT_TRUE(serve.Started());
    const std::string codePrefix = "Pairing code: ";
    const auto codeLine = serve.Program().WaitForLine(
        [&](const std::string& line) { return line.rfind(codePrefix, 0) == 0; });
    ASSERT_TRUE(codeLine);
    const std::string name = WaitForAnnouncement(serve.Program());
    ASSERT_FALSE(name.empty());
    {
        // The window lives in a block of its own, so it is gone before XDG_DATA_HOME is unset.
        qbxtest::CTestClientDlg client;
        client.show();
        const QString entry = QString::fromStdString(name + " (127.0.0.1, port " +
                                                     std::to_string(serve.m_port) + ")");
        OpenServersMenu(&client, entry);
        // The field shows the plain port; the secure one appears nowhere in it, so the window has
        // to remember it from the picked announcement.
        ASSERT_EQ(Control<QLineEdit>(&client, "1000")->text(), QString::number(serve.m_port));

        // Both answers are prepared before the click, because the boxes appear while the click is
        // still being handled: Yes for the offer, then the code for the box with the input field.
        client.m_boxes.m_answers.push_back(IDYES);
        qbxtest::AnswerNextModal([&](QWidget* box) {
            if (auto* field = box->findChild<QLineEdit*>()) {
                QTest::keyClicks(field,
                                 QString::fromStdString(codeLine->substr(codePrefix.size())));
                QTest::keyClick(field, Qt::Key_Return);
            }
        });
        qbxtest::Click(&client, "1002");
        const std::vector<std::string> boxes = client.m_boxes.Texts();
        ASSERT_EQ(boxes.size(), 2u);
        // The window's own text with its two-character placeholder replaced by the address, so the
        // test follows changes of wording.
        std::string offer = CQBXShareClientDlg::kTextOfferPairing;
        offer.replace(offer.find("%s"), 2, "127.0.0.1");
        EXPECT_EQ(boxes[0], offer);
        // Only the beginning is compared, since the fingerprint that follows differs from run to
        // run.
        EXPECT_EQ(boxes[1].rfind("Paired with the server at 127.0.0.1; its fingerprint:\n", 0), 0u)
            << boxes[1];
        EXPECT_TRUE(client.IsConnected());
        EXPECT_EQ(client.windowTitle(), QStringLiteral("QBX Share Client (encrypted)"));
        EXPECT_TRUE(serve.Program().WaitForLine("Paired with the client at 127.0.0.1."));
        EXPECT_TRUE(client.m_boxes.m_unexpected.empty());
        qbxtest::Click(&client, "1003");
    }
    unsetenv("XDG_DATA_HOME");
}

// A machine without a responder: no bus at all, a bus without avahi, or an
// avahi that hangs (on the bus, answering nothing).
enum class ENoResponder { noBus, busWithoutAvahi, hungAvahi };

class WithoutResponder : public ::testing::TestWithParam<ENoResponder> {
protected:
    // One of the two members is set, depending on the parameter. The case without a bus starts no
    // daemon, so it runs on machines where the other two are skipped or need rights.
    void SetUp() override {
        if (GetParam() == ENoResponder::noBus) {
            m_noBus = std::make_unique<CNoBus>();
            return;
        }
        m_bus = std::make_unique<CPrivateResponder>(GetParam() == ENoResponder::hungAvahi
                                                        ? CPrivateResponder::EParts::busAndResponder
                                                        : CPrivateResponder::EParts::busOnly);
        if (m_bus->Unavailable())
            GTEST_SKIP() << m_bus->Reason();
        ASSERT_TRUE(m_bus->Ready()) << m_bus->Reason();
        // Frozen only after a full start: the daemon must already own its name on the bus, so that
        // clients find it there and then get no answer.
        if (GetParam() == ENoResponder::hungAvahi)
            m_bus->FreezeResponder();
    }

    std::unique_ptr<CPrivateResponder> m_bus;
    std::unique_ptr<CNoBus> m_noBus;
};

TEST_P(WithoutResponder, FindSaysSoAndEveryWindowWorksAsBefore) {
    // A program that waited on the hung responder would sit out D-Bus's 25 s
    // for a call; one that does not is done long before half of it, however
    // busy the machine (find itself gives a silent responder 1.5 s).
    constexpr qint64 kAtOnceMs = 12500;
    QElapsedTimer clock;
    clock.start();
    const clitest::Result find = RunQbxshare({"find"});
    EXPECT_LT(clock.elapsed(), kAtOnceMs);
    EXPECT_EQ(find.exitCode, 1);
    EXPECT_EQ(find.err, "qbxshare: no mDNS responder is running\n");
    EXPECT_EQ(find.out, "");

    // A name in place of HOST falls back to what it did before, at once.
    clock.restart();
    const clitest::Result list = RunQbxshare({"list", "QBX Share on nobody-here"});
    EXPECT_LT(clock.elapsed(), kAtOnceMs);
    EXPECT_EQ(list.err, clitest::kConnectFailedLines +
                            "qbxshare: QBX Share on nobody-here: no address was found for that "
                            "name\n");

    // No window waits for a responder, neither opening nor starting.
    clock.restart();
    qbxtest::CTestServerDlg server;
    server.show();
    const int port = qbxtest::StartOnFreePort(server);
    ASSERT_NE(port, 0);
    qbxtest::CTestClientDlg client;
    client.show();
    EXPECT_LT(clock.elapsed(), kAtOnceMs);
    const SMenuSeen seen = OpenServersMenu(&client);
    EXPECT_EQ(seen.entries, QStringList{QString::fromUtf8(CQBXShareClientDlg::kTextNoResponder)});
    EXPECT_EQ(seen.enabled, std::vector<bool>{false});
    // The About entry is still the first, and the client still connects.
    EXPECT_EQ(qbxtest::OpenAboutFromContextMenu(&client).title,
              QStringLiteral("About QBX Share Client"));
    ASSERT_TRUE(qbxtest::ConnectTo(client, port));
    EXPECT_TRUE(SpinUntil([&] { return client.IsConnected() && server.GetUserCount() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(NoBusNoAvahiOrAHungOne, WithoutResponder,
                         ::testing::Values(ENoResponder::noBus, ENoResponder::busWithoutAvahi,
                                           ENoResponder::hungAvahi),
                         [](const auto& info) {
                             // googletest accepts only letters, digits and underscores in these
                             // names, and each must be unique.
                             switch (info.param) {
                             case ENoResponder::noBus:
                                 return "NoBus";
                             case ENoResponder::busWithoutAvahi:
                                 return "BusWithoutAvahi";
                             case ENoResponder::hungAvahi:
                                 return "HungAvahi";
                             }
                             return "";
                         });
