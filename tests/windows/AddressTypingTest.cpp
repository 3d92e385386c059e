// The client window's address field typed into as a person does, each case
// ending with the address that Connect dials.
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

#include "EventLoopWait.h"
#include "IPAddressEdit.h"
#include "WindowTestKit.h"

using namespace qbxtest;

namespace {

// Records the address Connect formed and dials the local test server in its
// place unless it is a loopback one, so no case reaches another host.
class CDialRecordingClientDlg : public CTestClientDlg {
public:
    std::string AddressToDial() const override {
        m_dialled = CTestClientDlg::AddressToDial();
        return m_dialled.rfind("127.", 0) == 0 ? m_dialled : std::string("127.0.0.1");
    }

    mutable std::string m_dialled;
};

// A socket listening on 127.0.0.1 at a port the port field takes (1 to
// 9999), standing in for a server: a test server in this process could not
// answer the client's closing notice, for which the client waits.
class CLoopbackListener {
public:
    CLoopbackListener() {
        std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<int> pick(1024, 9999);
        for (int attempt = 0; attempt < 200 && m_port == 0; ++attempt) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(uint16_t(pick(random)));
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(fd, 4) == 0) {
                m_fd = fd;
                m_port = ntohs(address.sin_port);
            } else {
                ::close(fd);
            }
        }
    }
    ~CLoopbackListener() {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    int Port() const { return m_port; }

    // Takes the waiting connection and closes it; false when none came.
    bool AcceptAndClose() {
        pollfd ready{m_fd, POLLIN, 0};
        if (::poll(&ready, 1, kWaitMs) != 1)
            return false;
        const int peer = ::accept(m_fd, nullptr, nullptr);
        if (peer < 0)
            return false;
        ::close(peer);
        return true;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

enum class EFocus {
    opened,            // typing right after the window opened
    mnemonic,          // Alt+I, the label "Server &IP:"
    clickThenMnemonic, // a click at the end of the first part, then Alt+I
    tab,               // a click on the port field, then Tab round the window
    backtab,           // a click on the port field, then Shift+Tab
    clickAtEnd,        // a click at the right end of the first part
    doubleClick,       // a double-click on the first part
};

QWidget* Focused(QWidget* window) {
    QWidget* focused = QApplication::focusWidget();
    return focused ? focused : window;
}

void Press(QWidget* window, Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
    QTest::keyClick(Focused(window), key, modifiers);
}

void EnterField(CQBXShareClientDlg& client, EFocus focus) {
    auto* address = Control<CIPAddressEdit>(&client, "1001");
    QLineEdit* first = address->Part(0);
    auto* port = Control<QLineEdit>(&client, "1000");
    switch (focus) {
    case EFocus::opened:
        break;
    case EFocus::mnemonic:
        Press(&client, Qt::Key_I, Qt::AltModifier);
        break;
    case EFocus::clickThenMnemonic:
        QTest::mouseClick(first, Qt::LeftButton, {},
                          QPoint(first->width() - 2, first->height() / 2));
        Press(&client, Qt::Key_I, Qt::AltModifier);
        break;
    case EFocus::tab:
        QTest::mouseClick(port, Qt::LeftButton);
        for (int i = 0; i < 12 && !first->hasFocus(); ++i)
            Press(&client, Qt::Key_Tab);
        break;
    case EFocus::backtab:
        QTest::mouseClick(port, Qt::LeftButton);
        Press(&client, Qt::Key_Backtab, Qt::ShiftModifier);
        break;
    case EFocus::clickAtEnd:
        QTest::mouseClick(first, Qt::LeftButton, {},
                          QPoint(first->width() - 2, first->height() / 2));
        break;
    case EFocus::doubleClick:
        QTest::mouseDClick(first, Qt::LeftButton, {}, first->rect().center());
        break;
    }
}

// Keys as typed: '\b' Backspace, '<' Left, '>' Right, '^' Home, '$' End,
// '|' Ctrl+V; any other character is that key.
void TypeScript(QWidget* window, const char* keys) {
    for (const char* c = keys; *c; ++c) {
        switch (*c) {
        case '\b':
            Press(window, Qt::Key_Backspace);
            break;
        case '<':
            Press(window, Qt::Key_Left);
            break;
        case '>':
            Press(window, Qt::Key_Right);
            break;
        case '^':
            Press(window, Qt::Key_Home);
            break;
        case '$':
            Press(window, Qt::Key_End);
            break;
        case '|':
            Press(window, Qt::Key_V, Qt::ControlModifier);
            break;
        default:
            QTest::keyClick(Focused(window), *c);
            break;
        }
    }
}

TEST(ClientAddressTyping, ConnectDialsTheAddressAsAPersonTypedIt) {
    struct Case {
        const char* what;
        EFocus focus;
        const char* keys;
        const char* dialled;
        const char* clipboard = "";
    };
    const Case cases[] = {
        // Every way into the field selects its first part, so typing
        // replaces the preset 128.0.0.1.
        {"over the preset", EFocus::mnemonic, "172.16.100.200", "172.16.100.200"},
        {"loopback over the preset", EFocus::mnemonic, "127.0.0.1", "127.0.0.1"},
        {"right after opening", EFocus::opened, "10.1.2.3", "10.1.2.3"},
        {"mnemonic in the field", EFocus::clickThenMnemonic, "10.9.8.7", "10.9.8.7"},
        {"reached by Tab", EFocus::tab, "192.168.1.20", "192.168.1.20"},
        {"reached by Shift+Tab", EFocus::backtab, "10.0.0.1", "10.0.0.1"},
        {"double-clicked", EFocus::doubleClick, "1.2.3.4", "1.2.3.4"},
        // A click leaves the caret at the end of 128: a full part takes no
        // more digits until Backspace has made room.
        {"clicked", EFocus::clickAtEnd, "9\b\b\b192.168.1.20", "192.168.1.20"},
        // The dot or space after a third digit is the move already made.
        {"full parts", EFocus::mnemonic, "255.255.255.255", "255.255.255.255"},
        {"spaces after full parts", EFocus::mnemonic, "123 45 6 7", "123.45.6.7"},
        {"over 255", EFocus::mnemonic, "300.1.1.1", "255.1.1.1"},
        {"letters", EFocus::mnemonic, "1a0.b0.0.1", "10.0.0.1"},
        // A dot in an emptied part stays there; blank parts read as 0.
        {"a dot in an empty part", EFocus::mnemonic, "\b1.\b.2.3.4", "1.2.3.4"},
        {"blank parts", EFocus::mnemonic, "\b$\b", "0.0.0.0"},
        // Backspace in an empty part, or at the start of one, goes to the
        // end of the part before; End is the end of the last part.
        {"Backspace across parts", EFocus::mnemonic, "10.0.0.5\b\b\b7$9", "10.0.7.9"},
        {"Backspace at a part's start", EFocus::mnemonic, "1.2.3.4<\b\b5", "1.2.5.4"},
        {"Home and End", EFocus::mnemonic, "1.2.3.4^9$5", "91.2.3.45"},
        {"Right selects the next part", EFocus::mnemonic, "1.2.3.4^>>7", "1.7.3.4"},
        {"Left then typing", EFocus::mnemonic, "1.2.3.4<<5", "1.2.35.4"},
        {"paste", EFocus::mnemonic, "|", "192.168.1.20", " 192.168.1.20 "},
        {"paste after digits", EFocus::mnemonic, "5|", "10.0.0.1", "10.0.0.1"},
        {"paste of no address", EFocus::mnemonic, "7|", "7.0.0.1", "192.168.1"},
        {"paste of a part over 255", EFocus::mnemonic, "|", "128.0.0.1", "10.0.0.256"},
        {"paste of words", EFocus::mnemonic, "|", "128.0.0.1", "ten.0.0.1"},
    };

    CLoopbackListener server;
    const int port = server.Port();
    ASSERT_NE(port, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QApplication::clipboard()->setText(QString::fromLatin1(c.clipboard));
        ForgetClientSettings();
        CDialRecordingClientDlg client;
        client.show();
        client.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&client, qbxtest::kWaitMs));
        EnterField(client, c.focus);
        TypeScript(&client, c.keys);

        Press(&client, Qt::Key_P, Qt::AltModifier);
        TypeScript(&client, QByteArray::number(port).constData());
        Click(&client, "1002");
        EXPECT_EQ(client.m_dialled, c.dialled);
        EXPECT_TRUE(client.IsConnected());
        EXPECT_TRUE(client.m_boxes.m_shown.empty());
        // The window goes without serving events: its closing notice then
        // finds the peer gone at once.
        EXPECT_TRUE(server.AcceptAndClose());
    }
}

TEST(ClientAddressTyping, OnlyADottedAddressOfFourPartsUpTo255Parses) {
    struct Case {
        const char* text;
        bool parses;
        std::array<uint8_t, 4> parts = {};
    };
    const Case cases[] = {
        {"192.168.1.20", true, {192, 168, 1, 20}},
        {" \t0.0.0.0 \n", true, {0, 0, 0, 0}},
        {"255.255.255.255", true, {255, 255, 255, 255}},
        {"010.001.0.1", true, {10, 1, 0, 1}},
        {"256.1.1.1", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"1.2..4", false},
        {"1.2.3.4x", false},
        {"1 .2.3.4", false},
        {"-1.2.3.4", false},
        {"1234.1.1.1", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parts = CIPAddressEdit::ParseAddress(QString::fromLatin1(c.text));
        ASSERT_EQ(parts.has_value(), c.parses);
        if (parts) {
            EXPECT_EQ(*parts, c.parts);
        }
    }
}

} // namespace
