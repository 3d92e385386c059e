// The server window's port for paired clients, driven through its menu and
// buttons, with the qbxshare program of the build as the client on the
// other end: pairing opened by "Pair a new client" with the code that its
// field and the log show, the secure list after it, paired-only, and
// forgetting a client.
#include <QApplication>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTreeWidget>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ChildProcess.h"
#include "EventLoopWait.h"
#include "Identity.h"
#include "LeakCheckedTest.h"
#include "PairedListener.h"
#include "PinStore.h"
#include "QBXServerTexts.h"
#include "SecurePeers.h"
#include "WindowTestKit.h"

using namespace qbxtest;

namespace {

constexpr int kRunMs = 60000;
const QString kPairedEntry = QStringLiteral("Accept paired clients on port %1");
const QString kPairedOnlyEntry = QStringLiteral("Accept only paired clients");
const QString kCodePrefix = QStringLiteral("Pairing code: ");

struct Result {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Whether anything accepts a connection on the loopback `port` now.
bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

QStringList LogLines(const CTestServerDlg& dlg) {
    return dlg.LogText().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
}

// The codes the log showed, newest first, as shown ("482 193").
QStringList ShownCodes(const CTestServerDlg& dlg) {
    QStringList codes;
    for (const QString& line : LogLines(dlg))
        if (line.startsWith(kCodePrefix))
            codes << line.mid(kCodePrefix.size());
    return codes;
}

QLineEdit* PairingField(const QWidget* dlg) {
    return Control<QLineEdit>(dlg, "pairingCode");
}

// "Pair a new client" as a person presses it, by its mnemonic; true once the
// log shows the code of the opening (the button clicks after its animation).
bool PressPairNewClient(CTestServerDlg& dlg) {
    const qsizetype before = ShownCodes(dlg).size();
    // Back to the window first, as after any box that was in front of it.
    dlg.activateWindow();
    if (!QTest::qWaitForWindowActive(&dlg))
        return false;
    QWidget* focused = dlg.focusWidget() ? dlg.focusWidget() : &dlg;
    QTest::keyClick(focused, Qt::Key_N, Qt::AltModifier);
    return SpinUntil([&] { return ShownCodes(dlg).size() > before; });
}

// Another code than `shown`: its last digit moved on by one.
std::string WrongCode(const QString& shown) {
    std::string code = shown.toStdString();
    code.back() = char('0' + (code.back() - '0' + 1) % 10);
    return code;
}

class ServerPairingWindow : public LeakCheckedTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_root.isValid());
        // Identities and pins of this run only: the window's here, each
        // qbxshare's in a folder of its own (set while it starts).
        m_windowData = m_root.filePath(QStringLiteral("window")).toStdString();
        m_clientData = m_root.filePath(QStringLiteral("client")).toStdString();
        if (const char* old = std::getenv("XDG_DATA_HOME"))
            m_oldData = old;
        setenv("XDG_DATA_HOME", m_windowData.c_str(), 1);
        QSettings(QStringLiteral("QBXShare"), QStringLiteral("QBXShareServer")).clear();
        m_file = m_root.filePath(QStringLiteral("quarterly-report.txt")).toStdString();
        std::ofstream(m_file) << "figures\n";
        m_dlg = Open();
        // Listed the way a person does it: Add, and the picker's choice.
        m_dlg->m_nextPick = {m_file};
        Click(m_dlg.get(), "1004");
        ASSERT_EQ(m_dlg->ListedFiles(), std::vector<std::string>{m_file});
    }

    void TearDown() override {
        if (m_dlg)
            EXPECT_TRUE(m_dlg->m_boxes.m_unexpected.empty()) << m_dlg->m_boxes.m_unexpected.front();
        m_dlg.reset();
        if (m_oldData.empty())
            unsetenv("XDG_DATA_HOME");
        else
            setenv("XDG_DATA_HOME", m_oldData.c_str(), 1);
    }

    static std::unique_ptr<CTestServerDlg> Open() {
        auto dlg = std::make_unique<CTestServerDlg>();
        dlg->show();
        dlg->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(dlg.get(), qbxtest::kWaitMs));
        return dlg;
    }

    // Types a free port whose next one is free too and clicks Start, until
    // every port the settings ask for listens. Returns the typed port, or 0.
    int StartOnFreePorts() {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const int port = FreePort();
            if (port == 0 || port >= 9999)
                continue;
            TypeInto(Control<QLineEdit>(m_dlg.get(), "1002"), QString::number(port));
            const size_t boxes = m_dlg->m_boxes.m_shown.size();
            Click(m_dlg.get(), "1001");
            if (m_dlg->PairedListener().IsStarted() &&
                (m_dlg->IsPairedOnly() || m_dlg->IsStarted()))
                return port;
            // Taken between the probe and the start: forget it, try another.
            if (m_dlg->IsServing())
                Click(m_dlg.get(), "1007");
            m_dlg->m_boxes.m_shown.resize(boxes);
        }
        return 0;
    }

    // qbxshare of the build as the client, with its own data folder.
    Result Qbxshare(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{QBXSHARE_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        // The child takes the environment as it is when it starts.
        setenv("XDG_DATA_HOME", m_clientData.c_str(), 1);
        ChildProcess program(argv);
        setenv("XDG_DATA_HOME", m_windowData.c_str(), 1);
        Result result;
        // The wait serves the event loop, so the window goes on serving.
        if (program.WaitExit(kRunMs))
            result.exitCode = program.ExitCode();
        result.out = program.Stdout();
        result.err = program.Stderr();
        return result;
    }

    Result Pair(int port, const std::string& code) const {
        return Qbxshare({"pair", "--port", std::to_string(port), "--code", code, "127.0.0.1"});
    }
    Result SecureList(int port) const {
        return Qbxshare({"list", "--secure", "--port", std::to_string(port), "127.0.0.1"});
    }

    std::string Fingerprint(const std::string& data, const std::string& program) const {
        ::CIdentity identity;
        std::string error;
        EXPECT_TRUE(identity.LoadOrCreateAt(data + "/qbxshare/" + program + ".identity.pem", error))
            << error;
        return identity.Fingerprint();
    }

    // Opens pairing by the button and pairs through the code the log shows;
    // true when both sides say so.
    bool PairWithShownCode(int port) {
        if (!PressPairNewClient(*m_dlg))
            return false;
        const QStringList codes = ShownCodes(*m_dlg);
        if (codes.isEmpty())
            return false;
        const Result paired = Pair(port, codes.front().toStdString());
        EXPECT_EQ(paired.exitCode, 0) << paired.err;
        EXPECT_NE(paired.out.find(m_file), std::string::npos) << paired.out;
        return paired.exitCode == 0 && LogLines(*m_dlg).contains(QString::fromStdString(
                                           FormatText(kTextClientPaired, "127.0.0.1")));
    }

    QTemporaryDir m_root;
    std::string m_windowData;
    std::string m_clientData;
    std::string m_oldData;
    std::string m_file;
    std::unique_ptr<CTestServerDlg> m_dlg;
};

TEST_F(ServerPairingWindow, TheSettingNamesThePortAfterTheFieldsAndIsRemembered) {
    TypeInto(Control<QLineEdit>(m_dlg.get(), "1002"), QStringLiteral("4000"));
    bool checked = true;
    ASSERT_TRUE(PickFromContextMenu(m_dlg.get(), kPairedEntry.arg(4001), &checked))
        << "the entry names the port after the one typed";
    EXPECT_FALSE(checked) << "off by default";
    EXPECT_TRUE(m_dlg->IsAcceptingPairedClients());

    // A new start of the program finds both settings as they were left.
    auto again = Open();
    ASSERT_TRUE(PickFromContextMenu(again.get(), kPairedOnlyEntry, &checked));
    EXPECT_FALSE(checked);
    auto third = Open();
    EXPECT_TRUE(third->IsAcceptingPairedClients());
    EXPECT_TRUE(third->IsPairedOnly());
    // Paired-only needs the port for paired clients: shown on, not to be turned off.
    EXPECT_FALSE(PickFromContextMenu(third.get(), kPairedEntry.arg(6001)));
    ASSERT_TRUE(PickFromContextMenu(third.get(), kPairedOnlyEntry, &checked));
    EXPECT_TRUE(checked);
    ASSERT_TRUE(PickFromContextMenu(third.get(), kPairedEntry.arg(6001), &checked));
    EXPECT_TRUE(checked);
    EXPECT_FALSE(Open()->IsAcceptingPairedClients());
}

TEST_F(ServerPairingWindow, AClientPairsWithTheLoggedCodeAndThenListsSecurely) {
    ASSERT_TRUE(PickFromContextMenu(m_dlg.get(), kPairedEntry.arg(6001)));
    const int port = StartOnFreePorts();
    ASSERT_NE(port, 0);

    // The plain lines first, as they always were; then the paired port's.
    // Pairing waits for the operator.
    const QStringList lines = LogLines(*m_dlg);
    ASSERT_EQ(lines.size(), 3) << m_dlg->LogText().toStdString();
    EXPECT_EQ(lines[2].toStdString(), FormatText(kTextServerStarted, port));
    EXPECT_EQ(lines[1].toStdString(), FormatText(kTextSecureStarted, port + 1));
    EXPECT_EQ(lines[0].toStdString(),
              "This server's fingerprint: " +
                  secure::FingerprintForDisplay(Fingerprint(m_windowData, kServerProgramName)));
    const Result closed = Pair(port, "482193");
    EXPECT_NE(closed.exitCode, 0);
    EXPECT_NE(closed.err.find(kTextPairingNotOpen), std::string::npos) << closed.err;
    EXPECT_EQ(LogLines(*m_dlg).front().toStdString(), FormatText(kTextPairingRefused, "127.0.0.1"));

    ASSERT_TRUE(PressPairNewClient(*m_dlg));
    ASSERT_TRUE(LogLines(*m_dlg).front().startsWith(kCodePrefix));
    const QString first = ShownCodes(*m_dlg).front();
    EXPECT_TRUE(CPairingCode::Parse(first.toStdString())) << first.toStdString();
    EXPECT_EQ(PairingField(m_dlg.get())->text(), first + QStringLiteral(" (2:00 left)"));

    // A wrong code pairs nothing and shows nothing of the list.
    const Result wrong = Pair(port, WrongCode(first));
    EXPECT_NE(wrong.exitCode, 0);
    EXPECT_NE(wrong.err.find(kTextPairingFailed), std::string::npos) << wrong.err;
    EXPECT_EQ(wrong.out.find(m_file), std::string::npos) << wrong.out;
    EXPECT_TRUE(LogLines(*m_dlg).contains(QString::fromUtf8(kTextPairingFailed)));
    const Result unpaired = SecureList(port);
    EXPECT_NE(unpaired.exitCode, 0);
    EXPECT_EQ(unpaired.out.find(m_file), std::string::npos);

    const Result paired = Pair(port, first.toStdString());
    EXPECT_EQ(paired.exitCode, 0) << paired.err;
    EXPECT_NE(paired.out.find(m_file), std::string::npos) << paired.out;
    // A code pairs one client: pairing closes after it.
    const QStringList after = LogLines(*m_dlg);
    const qsizetype pairedAt =
        after.indexOf(QString::fromStdString(FormatText(kTextClientPaired, "127.0.0.1")));
    ASSERT_GE(pairedAt, 0) << m_dlg->LogText().toStdString();
    EXPECT_EQ(after.indexOf(QString::fromUtf8(kTextPairingClosed)), pairedAt - 1)
        << "closed right after the pairing: " << m_dlg->LogText().toStdString();
    EXPECT_EQ(ShownCodes(*m_dlg), QStringList{first});
    EXPECT_TRUE(PairingField(m_dlg.get())->text().isEmpty());

    const Result listed = SecureList(port);
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find(m_file), std::string::npos) << listed.out;
    // The plain port serves as before.
    const Result plain = Qbxshare({"list", "--port", std::to_string(port), "127.0.0.1"});
    EXPECT_NE(plain.out.find(m_file), std::string::npos) << plain.err;

    // Stop closes both, with the one line it always wrote.
    Click(m_dlg.get(), "1007");
    EXPECT_FALSE(m_dlg->IsServing());
    EXPECT_FALSE(Accepts(port + 1));
    EXPECT_EQ(LogLines(*m_dlg).count(QString::fromUtf8(kTextServerStopped)), 1);
}

TEST_F(ServerPairingWindow, PairedOnlyLeavesThePlainPortClosed) {
    ASSERT_TRUE(PickFromContextMenu(m_dlg.get(), kPairedOnlyEntry));
    const int port = StartOnFreePorts();
    ASSERT_NE(port, 0);
    EXPECT_FALSE(m_dlg->IsStarted());
    EXPECT_FALSE(Accepts(port));
    EXPECT_TRUE(Accepts(port + 1));
    const QStringList lines = LogLines(*m_dlg);
    ASSERT_EQ(lines.size(), 2) << m_dlg->LogText().toStdString();
    EXPECT_EQ(lines[1].toStdString(), FormatText(kTextSecureStarted, port + 1));
    // The window is started all the same: Stop is what is offered.
    EXPECT_FALSE(Control<QPushButton>(m_dlg.get(), "1001")->isEnabled());
    EXPECT_TRUE(Control<QPushButton>(m_dlg.get(), "1007")->isEnabled());
    EXPECT_FALSE(Control<QPushButton>(m_dlg.get(), "1004")->isEnabled());

    ASSERT_TRUE(PairWithShownCode(port)) << m_dlg->LogText().toStdString();
    Click(m_dlg.get(), "1007");
    EXPECT_FALSE(m_dlg->IsServing());
    EXPECT_FALSE(Accepts(port + 1));
    EXPECT_EQ(LogLines(*m_dlg).front().toStdString(), kTextServerStopped);
}

TEST_F(ServerPairingWindow, AForgottenClientIsRefusedUntilItPairsAgain) {
    ASSERT_TRUE(PickFromContextMenu(m_dlg.get(), kPairedEntry.arg(6001)));
    const int port = StartOnFreePorts();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(PairWithShownCode(port)) << m_dlg->LogText().toStdString();
    ASSERT_EQ(SecureList(port).exitCode, 0);

    const std::string client = Fingerprint(m_clientData, "qbxshare");
    QStringList shown;
    bool forgetWasOffered = false;
    AnswerNextModal([&](QWidget* dialog) {
        auto* list = dialog->findChild<QTreeWidget*>();
        ASSERT_NE(list, nullptr);
        for (int row = 0; row < list->topLevelItemCount(); ++row)
            for (int column = 0; column < 3; ++column)
                shown << list->topLevelItem(row)->text(column);
        ASSERT_GT(list->topLevelItemCount(), 0);
        const QRect row = list->visualItemRect(list->topLevelItem(0));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
        QPushButton* forget = nullptr;
        for (QPushButton* button : dialog->findChildren<QPushButton*>())
            if (button->text() == QStringLiteral("&Forget"))
                forget = button;
        auto* buttons = dialog->findChild<QDialogButtonBox*>();
        QPushButton* close = buttons ? buttons->button(QDialogButtonBox::Close) : nullptr;
        ASSERT_NE(forget, nullptr);
        ASSERT_NE(close, nullptr);
        forgetWasOffered = forget->isEnabled();
        QTest::mouseClick(forget, Qt::LeftButton);
        EXPECT_EQ(list->topLevelItemCount(), 0);
        EXPECT_FALSE(forget->isEnabled()) << "nothing left to forget";
        QTest::mouseClick(close, Qt::LeftButton);
    });
    ASSERT_TRUE(PickFromContextMenu(m_dlg.get(), QStringLiteral("Paired clients...")));
    ASSERT_EQ(shown.size(), 3);
    EXPECT_EQ(shown[0], QStringLiteral("127.0.0.1"));
    EXPECT_EQ(shown[1].toStdString(), secure::FingerprintForDisplay(client));
    EXPECT_TRUE(shown[2].endsWith(QLatin1Char('Z'))) << shown[2].toStdString();
    EXPECT_TRUE(forgetWasOffered);

    // Forgotten while started: the next connection is refused.
    const Result refused = SecureList(port);
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.err.find(kTextClientNotKnown), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out.find(m_file), std::string::npos) << refused.out;
    EXPECT_TRUE(LogLines(*m_dlg).contains(
        QString::fromStdString(FormatText(kTextUnpairedRefused, "127.0.0.1"))));

    ASSERT_TRUE(PairWithShownCode(port)) << m_dlg->LogText().toStdString();
    EXPECT_EQ(SecureList(port).exitCode, 0);
}

// Three wrong codes spend the tries of their address, never the code: it
// stays shown, and the button gives the address its tries again.
TEST_F(ServerPairingWindow, ThreeWrongCodesSpendTheAddressesTriesAndTheButtonGivesThemAgain) {
    ASSERT_TRUE(PickFromContextMenu(m_dlg.get(), kPairedEntry.arg(6001)));
    const int port = StartOnFreePorts();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(PressPairNewClient(*m_dlg));
    const QString first = ShownCodes(*m_dlg).front();
    for (int attempt = 1; attempt <= 3; ++attempt)
        EXPECT_NE(Pair(port, WrongCode(first)).exitCode, 0) << "try " << attempt;
    const Result spent = Pair(port, first.toStdString());
    EXPECT_NE(spent.exitCode, 0);
    EXPECT_EQ(spent.out.find(m_file), std::string::npos) << spent.out;
    EXPECT_EQ(LogLines(*m_dlg).front().toStdString(), FormatText(kTextTriesSpent, "127.0.0.1"));
    EXPECT_EQ(LogLines(*m_dlg).count(QString::fromUtf8(kTextPairingFailed)), 3);
    EXPECT_EQ(ShownCodes(*m_dlg), QStringList{first});
    EXPECT_TRUE(PairingField(m_dlg.get())->text().startsWith(first));

    // Opened again while open: the same code, with its time and tries anew.
    ASSERT_TRUE(PressPairNewClient(*m_dlg));
    EXPECT_EQ(ShownCodes(*m_dlg), (QStringList{first, first}));
    EXPECT_EQ(PairingField(m_dlg.get())->text(), first + QStringLiteral(" (2:00 left)"));
    const Result paired = Pair(port, first.toStdString());
    EXPECT_EQ(paired.exitCode, 0) << paired.err;
    EXPECT_NE(paired.out.find(m_file), std::string::npos) << paired.out;
}

// The strip's field and button, reached as a person reaches them: the
// label's mnemonic focuses the field, Tab goes on to the button, Space
// presses it.
TEST_F(ServerPairingWindow, TheButtonOpensPairingAndTheFieldCountsItsTimeDown) {
    auto* button = Control<QPushButton>(m_dlg.get(), "pairNewClient");
    QLineEdit* field = PairingField(m_dlg.get());
    ASSERT_NE(button, nullptr);
    ASSERT_NE(field, nullptr);
    EXPECT_FALSE(button->isEnabled()) << "no port for paired clients yet";
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_TRUE(field->isReadOnly());

    ASSERT_TRUE(PickFromContextMenu(m_dlg.get(), kPairedEntry.arg(6001)));
    const int port = StartOnFreePorts();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(button->isEnabled());
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_EQ(field->placeholderText(), QStringLiteral("closed"));

    m_dlg->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_dlg.get()));
    QTest::keyClick(m_dlg->focusWidget(), Qt::Key_C, Qt::AltModifier);
    ASSERT_EQ(m_dlg->focusWidget(), field);
    QTest::keyClick(field, Qt::Key_Tab);
    ASSERT_EQ(m_dlg->focusWidget(), button);
    QTest::keyClick(button, Qt::Key_Space);
    ASSERT_EQ(ShownCodes(*m_dlg).size(), 1) << m_dlg->LogText().toStdString();
    const QString code = ShownCodes(*m_dlg).front();
    EXPECT_EQ(field->text(), code + QStringLiteral(" (2:00 left)"));
    // A second later the field says so.
    const QString opened = field->text();
    EXPECT_TRUE(SpinUntil([&] { return field->text() != opened; }));
    EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(
                                       QRegularExpression::escape(code) + R"( \(1:5\d left\))"))
                    .match(field->text())
                    .hasMatch())
        << field->text().toStdString();

    // Stopped, there is nothing to open.
    Click(m_dlg.get(), "1007");
    EXPECT_FALSE(button->isEnabled());
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_EQ(field->placeholderText(), QString());
}

TEST_F(ServerPairingWindow, AllowedClientsHoldForThePairedPortToo) {
    ASSERT_TRUE(TypeAllowedClients(m_dlg.get(), QStringLiteral("10.0.0.0/8")));
    ASSERT_TRUE(PickFromContextMenu(m_dlg.get(), kPairedEntry.arg(6001)));
    const int port = StartOnFreePorts();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(PressPairNewClient(*m_dlg));
    const QString code = ShownCodes(*m_dlg).front();
    const Result refused = Pair(port, code.toStdString());
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_EQ(refused.out.find(m_file), std::string::npos) << refused.out;
    EXPECT_EQ(LogLines(*m_dlg).front().toStdString(),
              FormatText(kTextClientNotAllowed, "127.0.0.1"))
        << "a refused address gets no exchange: " << m_dlg->LogText().toStdString();
    EXPECT_TRUE(m_dlg->PairedListener().IsPairingOpen());
}

// A paired client on the other end, on a thread of its own, since its
// handshake and gate block while the window serves on this one. Its
// identity and its pin of the window are in `folder`; the window's pin of it
// goes to the window's store.
class CPairedProbe : public CQBXClient {
public:
    CPairedProbe(const std::string& folder, const std::string& windowFingerprint) {
        ::CIdentity identity;
        std::string error;
        EXPECT_TRUE(identity.LoadOrCreateAt(folder + "/probe.identity.pem", error)) << error;
        const std::string pins = folder + "/probe.pins";
        CPinStore own(pins);
        own.Pin(CPin::ERole::server, "127.0.0.1", windowFingerprint, 1798235877);
        EXPECT_TRUE(own.Save(error)) << error;
        CPinStore window(CPinStore::PathFor(kServerProgramName));
        EXPECT_TRUE(window.Load(error)) << error;
        window.Pin(CPin::ERole::client, "127.0.0.1", identity.Fingerprint(), 1798235877);
        EXPECT_TRUE(window.Save(error)) << error;
        SetSecure(CQBXTlsContext::Make(CQBXTlsContext::ERole::client, identity.CertificatePem(),
                                       identity.KeyPem(), error),
                  MakePinnedServerGate(pins, "127.0.0.1", nullptr, m_failure));
    }
    void OnMessage(CQBXMessage& message) override {
        if (message.GetId() == idFileList)
            m_bListed = true;
    }
    void OnDisconnect(long) override { m_bGone = true; }

    std::shared_ptr<std::string> m_failure = std::make_shared<std::string>();
    std::atomic<bool> m_bListed{false};
    std::atomic<bool> m_bGone{false};
};

class CProbeThread {
public:
    CProbeThread() {
        m_thread.start();
        m_context.moveToThread(&m_thread);
    }
    ~CProbeThread() {
        QMetaObject::invokeMethod(
            &m_context, [this] { m_probe.reset(); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
        m_context.moveToThread(QThread::currentThread());
    }
    // Makes the probe on the thread and connects it there, serving this
    // thread's loop meanwhile; true once the list came.
    bool Connect(const std::string& folder, const std::string& windowFingerprint, int port) {
        std::atomic<bool> opened{false};
        QMetaObject::invokeMethod(&m_context, [&, folder, windowFingerprint, port] {
            m_probe = std::make_unique<CPairedProbe>(folder, windowFingerprint);
            m_probe->OpenConnection("127.0.0.1", uint32_t(port));
            opened = true;
        });
        return SpinUntil([&] { return opened.load(); }) &&
               SpinUntil([&] { return m_probe->m_bListed.load(); });
    }
    bool Gone() const { return m_probe && m_probe->m_bGone; }

private:
    QThread m_thread;
    QObject m_context;
    std::unique_ptr<CPairedProbe> m_probe;
};

TEST_F(ServerPairingWindow, StopAndExitAskWhileAPairedClientIsConnected) {
    ASSERT_TRUE(PickFromContextMenu(m_dlg.get(), kPairedOnlyEntry));
    const int port = StartOnFreePorts();
    ASSERT_NE(port, 0);
    CProbeThread probe;
    ASSERT_TRUE(probe.Connect(m_root.path().toStdString(), m_dlg->PairedListener().Fingerprint(),
                              port + 1));

    for (const char* button : {"1007", "1"}) {
        SCOPED_TRACE(button);
        m_dlg->m_boxes.m_answers.push_back(IDNO);
        Click(m_dlg.get(), button);
        EXPECT_TRUE(m_dlg->PairedListener().IsStarted());
        EXPECT_TRUE(m_dlg->isVisible());
    }
    EXPECT_EQ(m_dlg->m_boxes.Texts(),
              (std::vector<std::string>{kTextStopWithClient, kTextExitWithClient}));
    EXPECT_FALSE(probe.Gone());
    m_dlg->m_boxes.m_answers.push_back(IDYES);
    Click(m_dlg.get(), "1007");
    EXPECT_FALSE(m_dlg->IsServing());
    EXPECT_TRUE(SpinUntil([&] { return probe.Gone(); }));
}

// The port for paired clients taken by another program: a box names it; the
// plain port serves on its own unless it was to stay closed.
TEST_F(ServerPairingWindow, APairedPortInUseSaysSo) {
    for (const bool pairedOnly : {false, true}) {
        SCOPED_TRACE(pairedOnly ? "paired only" : "with the plain port");
        auto dlg = Open();
        if (pairedOnly)
            ASSERT_TRUE(PickFromContextMenu(dlg.get(), kPairedOnlyEntry));
        else
            ASSERT_TRUE(PickFromContextMenu(dlg.get(), kPairedEntry.arg(6001)));
        const int port = FreePort();
        ASSERT_NE(port, 0);
        const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port + 1));
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        // Already taken by someone else does as well.
        const bool bound =
            ::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ASSERT_TRUE(bound || errno == EADDRINUSE);
        ASSERT_TRUE(!bound || ::listen(taken, 1) == 0);
        TypeInto(Control<QLineEdit>(dlg.get(), "1002"), QString::number(port));
        Click(dlg.get(), "1001");
        ::close(taken);
        EXPECT_EQ(dlg->m_boxes.Texts(),
                  std::vector<std::string>{FormatText(kTextSecureCannotStart, port + 1)});
        EXPECT_FALSE(dlg->PairedListener().IsStarted());
        EXPECT_EQ(dlg->IsStarted(), !pairedOnly);
        EXPECT_EQ(Control<QPushButton>(dlg.get(), "1007")->isEnabled(), !pairedOnly);
        const QStringList lines = LogLines(*dlg);
        if (pairedOnly)
            EXPECT_TRUE(lines.isEmpty()) << dlg->LogText().toStdString();
        else
            EXPECT_EQ(lines,
                      QStringList{QString::fromStdString(FormatText(kTextServerStarted, port))});
        if (dlg->IsServing())
            Click(dlg.get(), "1007");
    }
}

} // namespace
