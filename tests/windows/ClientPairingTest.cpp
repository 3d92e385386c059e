// The client window with a paired server: pairing by the code typed into its
// box, the encrypted connection it then makes by itself, the refusals when
// the server's identity changed, and forgetting the server. The server is
// `qbxshare serve` of the build, with data folders of its own.
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <arpa/inet.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ChildProcess.h"
#include "ClientWindowFixture.h"
#include "EventLoopWait.h"
#include "IPAddressEdit.h"
#include "QBXClientTexts.h"
#include "SecurePeers.h"
#include "WindowTestKit.h"

using namespace qbxtest;

namespace {

const QString kPlainTitle = QStringLiteral("QBX Share Client");
const QString kSecureTitle = QStringLiteral("QBX Share Client (encrypted)");
const std::string kText102 = LoadClientText(IDS_CONNECT_FAILED);
const std::string kText111 = LoadClientText(IDS_DOWNLOAD_SUCCEEDED);
const std::string kCodePrefix = "Pairing code: ";
const std::string kFingerprintPrefix = "This server's fingerprint: ";

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Whether `port` can be bound now: the secure port next to a free one.
bool PortIsFree(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

// A running `qbxshare serve`: its plain port, and the code and fingerprint
// that it shows.
struct Serving {
    std::unique_ptr<ChildProcess> program;
    int port = 0;
    std::string code;
    std::string fingerprint;
};

class ClientPairing : public ClientWindow {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_root.isValid());
        if (const char* old = std::getenv("XDG_DATA_HOME"))
            m_oldData = old;
        m_windowData = m_root.filePath(QStringLiteral("window")).toStdString();
        setenv("XDG_DATA_HOME", m_windowData.c_str(), 1);
        m_file = m_sharedDir.filePath(QStringLiteral("report.bin")).toStdString();
        QFile file(QString::fromStdString(m_file));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(Pattern(70000));
        file.close();
        ClientWindow::SetUp();
        m_client->m_nextFolder = m_downloadDir.path().toStdString();
        Click(m_client.get(), "1006");
    }

    void TearDown() override {
        ClientWindow::TearDown();
        m_client.reset();
        if (m_oldData.empty())
            unsetenv("XDG_DATA_HOME");
        else
            setenv("XDG_DATA_HOME", m_oldData.c_str(), 1);
    }

    // Serves the file on `port` (a free one whose next is free too when 0),
    // with the secure port `securePort` (default: the next one).
    Serving Serve(const std::string& dataName, int port = 0, const char* securePort = nullptr) {
        Serving serving;
        for (int attempt = 0; attempt < 20 && !serving.program; ++attempt) {
            int tried = port;
            if (tried == 0) {
                tried = FreePort();
                if (tried == 0 || tried >= 9999 || !PortIsFree(tried + 1))
                    continue;
            }
            std::vector<std::string> argv{QBXSHARE_PATH, "serve", "--port", std::to_string(tried)};
            if (securePort)
                argv.insert(argv.end(), {"--secure-port", securePort});
            argv.push_back(m_file);
            const std::string data =
                m_root.filePath(QString::fromStdString(dataName)).toStdString();
            // The child takes the environment as it is when it starts.
            setenv("XDG_DATA_HOME", data.c_str(), 1);
            auto program = std::make_unique<ChildProcess>(argv);
            setenv("XDG_DATA_HOME", m_windowData.c_str(), 1);
            const auto fingerprint = program->WaitForLine(
                [](const std::string& line) { return StartsWith(line, kFingerprintPrefix); });
            const auto code = program->WaitForLine(
                [](const std::string& line) { return StartsWith(line, kCodePrefix); });
            if (!fingerprint || !code) {
                if (port != 0)
                    break;
                continue;
            }
            serving.fingerprint = fingerprint->substr(kFingerprintPrefix.size());
            serving.code = code->substr(kCodePrefix.size());
            serving.port = tried;
            serving.program = std::move(program);
        }
        return serving;
    }

    // Types the loopback address and `port` into the fields, as a person does.
    void TypeServer(int port) {
        auto* address = Control<CIPAddressEdit>(m_client.get(), "1001");
        address->ClearAddress();
        address->Part(0)->setFocus(Qt::OtherFocusReason);
        TypeKeys(m_client.get(), QStringLiteral("127.0.0.1"));
        TypeInto(Control<QLineEdit>(m_client.get(), "1000"), QString::number(port));
    }

    // "Pair with this server...", the code typed into its box and Enter.
    void PairThroughTheMenu(const std::string& code) {
        bool asked = false;
        AnswerNextModal([&](QWidget* box) {
            auto* field = box->findChild<QLineEdit*>();
            asked = field != nullptr;
            if (!field)
                return;
            QTest::keyClicks(field, QString::fromStdString(code));
            QTest::keyClick(field, Qt::Key_Return);
        });
        ASSERT_TRUE(PickFromContextMenu(m_client.get(),
                                        QString::fromUtf8(CQBXShareClientDlg::kTextPairEntry)));
        EXPECT_TRUE(asked) << "the code is asked for in a box";
    }

    std::vector<std::string> Boxes() const { return m_client->m_boxes.Texts(); }

    QTemporaryDir m_root;
    std::string m_oldData;
    std::string m_windowData;
    std::string m_file;
};

TEST_F(ClientPairing, PairedByTheTypedCodeItIsReachedEncryptedUntilForgotten) {
    Serving serving = Serve("server");
    ASSERT_TRUE(serving.program);
    TypeServer(serving.port);
    PairThroughTheMenu(serving.code);
    ASSERT_TRUE(m_client->IsConnected());
    EXPECT_EQ(m_client->windowTitle(), kSecureTitle);
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0],
              "Paired with the server at 127.0.0.1; its fingerprint:\n" + serving.fingerprint);
    EXPECT_TRUE(serving.program->WaitForLine("Paired with the client at 127.0.0.1."));
    ASSERT_TRUE(SpinUntil([&] { return m_client->GetFileEntryCount() == 1; }));
    // Every field shows what was typed: the secure port is not the port field's.
    EXPECT_EQ(Control<QLineEdit>(m_client.get(), "1000")->text(), QString::number(serving.port));

    // A download through the encrypted connection.
    Select(0);
    Click(m_client.get(), "1007");
    ASSERT_TRUE(SpinUntil([&] { return Boxes().size() == 2; }));
    EXPECT_EQ(Boxes()[1], kText111);
    QFile got(Downloaded("report.bin"));
    ASSERT_TRUE(got.open(QIODevice::ReadOnly));
    EXPECT_EQ(got.readAll(), Pattern(70000));
    Click(m_client.get(), "1003");
    EXPECT_EQ(m_client->windowTitle(), kPlainTitle);

    // Connect, with no code, reaches it encrypted again, also after a new start.
    m_client = std::make_unique<CTestClientDlg>();
    m_client->show();
    Click(m_client.get(), "1002");
    ASSERT_TRUE(m_client->IsConnected());
    EXPECT_EQ(m_client->windowTitle(), kSecureTitle);
    ASSERT_TRUE(SpinUntil([&] { return m_client->GetFileEntryCount() == 1; }));
    Click(m_client.get(), "1003");

    // Forgotten in "Paired servers...", it is reached in the clear again.
    QStringList listed;
    int left = -1;
    AnswerNextModal([&](QWidget* dialog) {
        auto* list = dialog->findChild<QTreeWidget*>(QStringLiteral("pairedList"));
        if (!list)
            return;
        for (int row = 0; row < list->topLevelItemCount(); ++row)
            listed << list->topLevelItem(row)->text(0);
        QPushButton* forget = nullptr;
        for (QPushButton* button : dialog->findChildren<QPushButton*>())
            if (button->text() == QStringLiteral("&Forget"))
                forget = button;
        if (!forget || list->topLevelItemCount() == 0)
            return;
        const QRect row = list->visualItemRect(list->topLevelItem(0));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
        QTest::mouseClick(forget, Qt::LeftButton);
        left = list->topLevelItemCount();
    });
    ASSERT_TRUE(PickFromContextMenu(
        m_client.get(), QString::fromUtf8(CQBXShareClientDlg::kTextPairedServersEntry)));
    EXPECT_EQ(listed, QStringList{QStringLiteral("127.0.0.1")});
    EXPECT_EQ(left, 0);
    Click(m_client.get(), "1002");
    ASSERT_TRUE(m_client->IsConnected());
    EXPECT_EQ(m_client->windowTitle(), kPlainTitle);
    Click(m_client.get(), "1003");
}

TEST_F(ClientPairing, AWrongCodeConnectsNothingAndPinsNothing) {
    Serving serving = Serve("server");
    ASSERT_TRUE(serving.program);
    std::string wrong = serving.code;
    wrong.back() = char('0' + (wrong.back() - '0' + 1) % 10);
    TypeServer(serving.port);
    PairThroughTheMenu(wrong);
    EXPECT_FALSE(m_client->IsConnected());
    EXPECT_EQ(Boxes(), std::vector<std::string>{kTextPairingFailed});
    EXPECT_EQ(m_client->windowTitle(), kPlainTitle);
    // Not paired, so Connect takes the plain port.
    Click(m_client.get(), "1002");
    ASSERT_TRUE(m_client->IsConnected());
    EXPECT_EQ(m_client->windowTitle(), kPlainTitle);
    Click(m_client.get(), "1003");

    PairThroughTheMenu("12345");
    EXPECT_EQ(Boxes().back(), CQBXShareClientDlg::kTextNoCode);
    EXPECT_FALSE(m_client->IsConnected());
}

// Once paired, the plain port is never taken by itself: a server with
// another key is refused with the identity text, and one whose secure port
// is not where it was is not reached at all.
TEST_F(ClientPairing, APairedServerIsNeverReachedInTheClearByItself) {
    struct Case {
        const char* what;
        const char* dataName;
        const char* securePort;
        std::string text;
        bool pairAgain;
    };
    const std::vector<Case> cases = {
        {"its key replaced", "replaced", nullptr, kTextIdentityChanged, true},
        {"no secure port there", "server", "0", kText102, false},
    };
    Serving serving = Serve("server");
    ASSERT_TRUE(serving.program);
    const int port = serving.port;
    TypeServer(port);
    PairThroughTheMenu(serving.code);
    ASSERT_TRUE(m_client->IsConnected());
    Click(m_client.get(), "1003");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serving.program->Kill();
        serving = Serve(c.dataName, port, c.securePort);
        ASSERT_TRUE(serving.program);
        m_client->m_boxes.m_shown.clear();
        Click(m_client.get(), "1002");
        EXPECT_FALSE(m_client->IsConnected());
        EXPECT_EQ(Boxes(), std::vector<std::string>{c.text});
        EXPECT_EQ(m_client->windowTitle(), kPlainTitle);
        EXPECT_EQ(Control<QLineEdit>(m_client.get(), "1000")->text(), QString::number(port));
        if (c.pairAgain) {
            // Pairing again is how the person trusts the new identity.
            PairThroughTheMenu(serving.code);
            ASSERT_TRUE(m_client->IsConnected());
            EXPECT_EQ(m_client->windowTitle(), kSecureTitle);
            Click(m_client.get(), "1003");
        }
    }
}

} // namespace
