// A download that ends while the client window is behind another is told by
// a desktop notice, sent to a private session bus with a notification
// service of the test's own.
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QWidget>
#include <gtest/gtest.h>

#include "ClientWindowFixture.h"
#include "QBXClientTexts.h"

using namespace qbxtest;

namespace {

// Runs downloads in a real client window against a private D-Bus daemon and checks which desktop
// notices leave it. The fixture starts the daemon and reads its address; UseBus then points the
// client at it and, if wanted, puts a recording service on a second connection. A test holds back
// the server's data, brings another window to the front, releases the data, and compares the
// recorded notices or the message boxes with what it expects.
struct CNotice {
    QString app, summary, body;
};

// Takes every Notify call on the service's well-known path.
class CNotificationService : public QDBusVirtualObject {
public:
    // Returning false leaves a call unhandled, and Qt then answers it with an error. That is
    // enough for the GetCapabilities call below, which needs some answer, not a good one.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() != QStringLiteral("Notify"))
            return false;
        const QList<QVariant> args = message.arguments();
        // Notify has eight arguments; the application name is at 0, the summary at 3 and the body
        // at 4. A call of another length is answered but not recorded.
        if (args.size() == 8)
            m_notices.push_back({args[0].toString(), args[3].toString(), args[4].toString()});
        // The reply is the notice's id, which must not be 0. The count is taken after the push, so
        // the first notice gets 1.
        connection.send(message.createReply(QVariant::fromValue(uint(m_notices.size()))));
        return true;
    }
    QString introspect(const QString&) const override { return {}; }

    std::vector<CNotice> m_notices;
};

// The bus library's thread (and its descriptor) lives as long as the process:
// started before the fixture counts descriptors, it is no leak of a test.
struct CBusThreadStarted {
    CBusThreadStarted() {
        // Nothing listens at this path, so the attempt fails, but making it is enough to start the
        // thread.
        QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/qbxtest-bus"),
                                      QStringLiteral("qbxtest-no-such-bus"));
    }
};

// Bases are constructed in the order listed, so the thread runs before any part of ClientWindow is
// set up.
class ClientNotice : private CBusThreadStarted, public ClientWindow {
protected:
    void SetUp() override {
        ClientWindow::SetUp();
        m_bus.setProgram(QStringLiteral("dbus-daemon"));
        m_bus.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"),
                            QStringLiteral("--print-address=1")});
        m_bus.start();
        ASSERT_TRUE(m_bus.waitForStarted());
        // The daemon prints its address on standard output, which is descriptor 1. Having started
        // is not enough: until that line is there, nobody knows where to connect.
        ASSERT_TRUE(SpinUntil([&] { return m_bus.canReadLine(); }));
        m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
    }
    // The client goes before the connection it sends on, and the daemon last. Qt keeps connections
    // by name, so without the disconnects the next test would get the old ones back instead of
    // reaching its own daemon.
    void TearDown() override {
        ClientWindow::TearDown();
        m_client.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("qbxtest-service"));
        QDBusConnection::disconnectFromBus(QStringLiteral("qbxtest-client"));
        m_bus.kill();
        m_bus.waitForFinished();
    }
    // The client's notices go to the private bus; with `service`, someone
    // there takes them.
    void UseBus(bool service) {
        // Client and service use separate connections, so a notice really travels through the
        // daemon.
        m_client->m_noticeBus =
            QDBusConnection::connectToBus(m_address, QStringLiteral("qbxtest-client"));
        ASSERT_TRUE(m_client->m_noticeBus->isConnected());
        if (!service)
            return;
        QDBusConnection bus =
            QDBusConnection::connectToBus(m_address, QStringLiteral("qbxtest-service"));
        ASSERT_TRUE(bus.isConnected());
        ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));
        ASSERT_TRUE(bus.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"),
                                              &m_service));
    }
    // Another window comes to the front.
    void PutBehind() {
        m_other.show();
        m_other.activateWindow();
        // Activation is up to the window system and comes later, so the test waits for it; a
        // notice depends on the client not being active when the download ends.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&m_other, qbxtest::kWaitMs));
        ASSERT_FALSE(m_client->isActiveWindow());
    }

    QProcess m_bus;
    QString m_address;
    CNotificationService m_service;
    QWidget m_other;
};

TEST_F(ClientNotice, AnEndBehindAnotherWindowIsToldOnceAndInFrontNot) {
    const std::string done = LoadClientText(IDS_DOWNLOAD_SUCCEEDED);
    struct Case {
        const char* what;
        bool behind;
        // Number of rows selected from the top. For 3, row 0 is clicked and row 2 is clicked with
        // Shift, which takes in row 1.
        int selected;
        std::vector<std::string> bodies;
    };
    const Case cases[] = {
        {"one file, in front", false, 1, {}},
        {"one file, behind", true, 1, {done}},
        {"a set, behind", true, 3, {"All 3 files were downloaded successfully."}},
    };
    // The bus, the server and the connection serve all cases, so each case clears the recorded
    // notices and boxes first.
    UseBus(true);
    Connect(StartServer({{"a", 5000}, {"b", 10}, {"c", 20}}), 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_service.m_notices.clear();
        m_client->m_boxes.m_shown.clear();
        m_client->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_client.get(), qbxtest::kWaitMs));
        // Set before the download starts: otherwise the small files could arrive before the other
        // window is in front.
        m_server->m_bHoldChunks = true;
        ClickRow(List(), 0);
        if (c.selected > 1)
            ClickRow(List(), c.selected - 1, Qt::ShiftModifier);
        Click(m_client.get(), "1007");
        // Something held back proves that the download is under way and cannot end yet.
        ASSERT_TRUE(SpinUntil([&] { return !m_server->m_held.empty(); }));
        if (c.behind)
            PutBehind();
        m_server->ReleaseHeldChunks();
        // The box marks the end of the download for the client window.
        ASSERT_TRUE(SpinUntil([&] { return !m_client->m_boxes.m_shown.empty(); }));
        // A notice leaves before its box: once a call behind it on the same
        // connection is answered, a notice that should not come has come.
        const QDBusPendingCall behind = m_client->m_noticeBus->asyncCall(
            QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                           QStringLiteral("/org/freedesktop/Notifications"),
                                           QStringLiteral("org.freedesktop.Notifications"),
                                           QStringLiteral("GetCapabilities")));
        // An error reply finishes the call too, and it comes only after the daemon has passed on
        // what was sent before it.
        ASSERT_TRUE(SpinUntil([&] { return behind.isFinished(); }));
        // With no notice expected this is true at once, so the case in front relies on the wait
        // above. The comparison below is exact and also catches a notice too many.
        ASSERT_TRUE(SpinUntil([&] { return m_service.m_notices.size() >= c.bodies.size(); }));
        std::vector<std::string> bodies;
        for (const CNotice& notice : m_service.m_notices) {
            bodies.push_back(notice.body.toStdString());
            EXPECT_EQ(notice.app, QStringLiteral("QBX Share Client"));
        }
        EXPECT_EQ(bodies, c.bodies);
        // The next case downloads the same names and should not find them already there.
        for (const char* name : {"a", "b", "c"})
            QFile::remove(Downloaded(name));
    }
}

TEST_F(ClientNotice, NoServiceOnTheBusOrNoBusAtAllChangesNothing) {
    // The first round has a working bus on which nobody owns the notification name; the second has
    // a connection object that is not connected.
    for (const bool bus : {true, false}) {
        SCOPED_TRACE(bus ? "a bus without the service" : "no bus");
        if (bus)
            UseBus(false);
        else
            m_client->m_noticeBus = QDBusConnection(QStringLiteral("qbxtest-no-such-bus"));
        // Only the first round connects; the second keeps that server and swaps just the bus.
        if (!m_server)
            Connect(StartServer({{"a", 5000}}), 1);
        m_client->m_boxes.m_shown.clear();
        m_client->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_client.get(), qbxtest::kWaitMs));
        m_server->m_bHoldChunks = true;
        ClickRow(List(), 0);
        Click(m_client.get(), "1007");
        ASSERT_TRUE(SpinUntil([&] { return !m_server->m_held.empty(); }));
        PutBehind();
        m_server->ReleaseHeldChunks();
        ASSERT_TRUE(SpinUntil([&] { return !m_client->m_boxes.m_shown.empty(); }));
        // In both rounds the user still gets exactly one box, the one for success, so a notice
        // that cannot be delivered adds no message of its own.
        EXPECT_EQ(m_client->m_boxes.Texts(),
                  std::vector<std::string>{LoadClientText(IDS_DOWNLOAD_SUCCEEDED)});
        QFile::remove(Downloaded("a"));
    }
}

} // namespace
