/*
 * Runs a D-Bus daemon and an avahi-daemon just for a test and points DBUS_SYSTEM_BUS_ADDRESS at
 * that bus, so the test process and the programs it starts afterwards use them. The bus comes up
 * first, then the responder, which finds it through the same variable; tearing down goes the other
 * way round. A failed start leaves its reason in text, and a flag tells a machine that cannot run
 * the daemons from a start that went wrong. CNoBus redirects the same variable to a socket that
 * does not exist. Both classes restore the earlier value when destroyed, so overlapping objects
 * must end in reverse order.
 */
#include "PrivateResponder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

#include "ShareTestSupport.h"

namespace discoverytest {

namespace {

constexpr const char* kAddressVariable = "DBUS_SYSTEM_BUS_ADDRESS";
// The limit for each daemon to report that it is up.
constexpr int kStartMs = 10000;

bool WriteText(const QString& path, const QByteArray& text) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// A test that crashes takes its daemons with it, so the next one can start.
void DieWithTest(QProcess& process) {
    // The modifier runs in the child between fork and exec, and the setting survives the exec. It
    // must be installed before start().
    process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

// Does nothing on null and leaves null behind, so the responder can be stopped by a test and again
// by the destructor.
void Stop(std::unique_ptr<QProcess>& process) {
    if (!process)
        return;
    // A process frozen by FreezeResponder would not act on SIGTERM until it continues, hence the
    // SIGCONT first. One that still does not end within five seconds is killed.
    if (process->state() != QProcess::NotRunning) {
        ::kill(pid_t(process->processId()), SIGCONT);
        process->terminate();
        if (!process->waitForFinished(5000)) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
    process.reset();
}

} // namespace

CPrivateResponder::CPrivateResponder(EParts parts) {
    // Saved before the first return, as the destructor restores it even after a failed start. The
    // flag is needed because qgetenv gives an empty value both for an unset variable and for an
    // empty one.
    m_bHadAddress = qEnvironmentVariableIsSet(kAddressVariable);
    m_savedAddress = qgetenv(kAddressVariable);
    if (!m_dir.isValid()) {
        m_strReason = "no temporary folder";
        return;
    }
    if (!StartBus())
        return;
    if (parts == EParts::busAndResponder)
        StartResponder();
}

CPrivateResponder::~CPrivateResponder() {
    // The responder goes first, while its bus is still there to take its leave from.
    Stop(m_pResponder);
    Stop(m_pBus);
    if (m_bHadAddress)
        qputenv(kAddressVariable, m_savedAddress);
    else
        qunsetenv(kAddressVariable);
}

bool CPrivateResponder::StartBus() {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (program.isEmpty()) {
        m_strReason = "dbus-daemon is not installed";
        // Marks the machine as unfit, so tests skip. The failures further down leave the flag
        // alone and make the tests fail.
        m_bUnavailable = true;
        return false;
    }
    const QString socket = m_dir.filePath(QStringLiteral("bus"));
    // A bus of the system kind that lets everyone own and call everything:
    // only this test and the responder it starts are on it.
    const QByteArray config =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>system</type>\n"
        "  <listen>unix:path=" +
        socket.toUtf8() +
        "</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow user=\"*\"/>\n"
        "    <allow own=\"*\"/>\n"
        "    <allow send_destination=\"*\"/>\n"
        "    <allow receive_sender=\"*\"/>\n"
        "  </policy>\n"
        "</busconfig>\n";
    const QString configPath = m_dir.filePath(QStringLiteral("bus.conf"));
    if (!WriteText(configPath, config)) {
        m_strReason = "cannot write the bus configuration";
        return false;
    }
    // With --nofork the daemon stays the direct child, so its state, Stop and the death signal all
    // apply to the daemon itself.
    m_pBus = std::make_unique<QProcess>();
    m_pBus->setProgram(program);
    DieWithTest(*m_pBus);
    m_pBus->setArguments({QStringLiteral("--config-file=") + configPath, QStringLiteral("--nofork"),
                          QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    m_pBus->start();
    QByteArray printed;
    // The address is printed once the bus listens.
    const bool up = qbxtest::SpinUntil(
        [&] {
            // Gathered over the polls, since the line may arrive in pieces. A daemon that has
            // exited ends the wait early.
            printed += m_pBus->readAllStandardOutput();
            return printed.contains('\n') || m_pBus->state() == QProcess::NotRunning;
        },
        kStartMs);
    if (!up || !printed.contains('\n')) {
        // Read before Stop, which destroys the process object and its output with it.
        m_strReason = "dbus-daemon did not start: " + m_pBus->readAllStandardError().toStdString();
        Stop(m_pBus);
        return false;
    }
    // Set only once the bus listens, and before the responder starts, which inherits it.
    qputenv(kAddressVariable, "unix:path=" + socket.toUtf8());
    return true;
}

bool CPrivateResponder::StartResponder() {
    // Given a list of folders, findExecutable searches only those; the sbin folders are often
    // missing from a user's PATH.
    const QString program = QStandardPaths::findExecutable(
        QStringLiteral("avahi-daemon"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    if (program.isEmpty()) {
        m_strReason = "avahi-daemon is not installed";
        m_bUnavailable = true;
        return false;
    }
    // It writes its pid file where only root may.
    if (geteuid() != 0) {
        m_strReason = "avahi-daemon needs root here";
        m_bUnavailable = true;
        return false;
    }
    // The machine's own responder keeps the one pid file there is, and it
    // speaks on the real network; tests do not run beside it.
    if (QProcess::execute(program, {QStringLiteral("--check")}) == 0) {
        m_strReason = "an avahi-daemon already runs on this machine";
        m_bUnavailable = true;
        return false;
    }
    // Loopback only, IPv4 only; nothing of the machine is published.
    const QByteArray config = "[server]\n"
                              "use-ipv4=yes\n"
                              "use-ipv6=no\n"
                              "allow-interfaces=lo\n"
                              "disallow-other-stacks=no\n"
                              "enable-dbus=yes\n"
                              "ratelimit-interval-usec=1000000\n"
                              "ratelimit-burst=1000\n"
                              "[wide-area]\n"
                              "enable-wide-area=no\n"
                              "[publish]\n"
                              "publish-hinfo=no\n"
                              "publish-workstation=no\n"
                              "publish-addresses=yes\n"
                              "[reflector]\n"
                              "enable-reflector=no\n";
    const QString configPath = m_dir.filePath(QStringLiteral("avahi-daemon.conf"));
    if (!WriteText(configPath, config)) {
        m_strReason = "cannot write the responder configuration";
        return false;
    }
    m_pResponder = std::make_unique<QProcess>();
    m_pResponder->setProgram(program);
    DieWithTest(*m_pResponder);
    m_pResponder->setArguments({QStringLiteral("-f"), configPath, QStringLiteral("--no-drop-root"),
                                QStringLiteral("--no-chroot"), QStringLiteral("--no-rlimits"),
                                QStringLiteral("--no-proc-title")});
    // Merged so that the startup message is found whichever stream the daemon logs to, and so that
    // the log can serve as the reason if it fails.
    m_pResponder->setProcessChannelMode(QProcess::MergedChannels);
    m_pResponder->start();
    QByteArray log;
    const bool up = qbxtest::SpinUntil(
        [&] {
            log += m_pResponder->readAll();
            return log.contains("Server startup complete") ||
                   m_pResponder->state() == QProcess::NotRunning;
        },
        kStartMs);
    if (!up || !log.contains("Server startup complete")) {
        m_strReason = "avahi-daemon did not start: " + log.toStdString();
        Stop(m_pResponder);
        return false;
    }
    return true;
}

// The bus stays up and the variable keeps pointing at it, so clients see a bus that has lost its
// responder.
void CPrivateResponder::StopResponder() {
    Stop(m_pResponder);
}

// A stopped process keeps its connection and its name on the bus but answers nothing. Without a
// responder this does nothing.
void CPrivateResponder::FreezeResponder() {
    if (m_pResponder)
        ::kill(pid_t(m_pResponder->processId()), SIGSTOP);
}

CNoBus::CNoBus() {
    m_bHadAddress = qEnvironmentVariableIsSet(kAddressVariable);
    m_savedAddress = qgetenv(kAddressVariable);
    // Connecting to this path fails at once, where an unset variable would lead to the machine's
    // own system bus.
    qputenv(kAddressVariable, "unix:path=/nonexistent/qbxshare-test/no-bus");
}

CNoBus::~CNoBus() {
    if (m_bHadAddress)
        qputenv(kAddressVariable, m_savedAddress);
    else
        qunsetenv(kAddressVariable);
}

} // namespace discoverytest
