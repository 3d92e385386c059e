// Both windows read their port field before they act, with the same
// framework texts and the same rule: an integer from 1 to 9999, leading
// blanks and trailing text allowed. One table, each window in its turn.
#include <QApplication>
#include <QSettings>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "ClientWindowFixture.h"
#include "EventLoopWait.h"
#include "IPAddressEdit.h"
#include "LeakCheckedTest.h"
#include "WindowTestKit.h"

using namespace qbxtest;

namespace {

// One window as its port field's reader: where the field is, what the
// person presses, and whether the window then acted (connected, started).
class CPortWindow {
public:
    virtual ~CPortWindow() = default;
    virtual QWidget* Window() const = 0;
    virtual CScriptedBoxes& Boxes() const = 0;
    virtual const char* PortField() const = 0;
    virtual const char* ActButton() const = 0;
    virtual bool Acted() const = 0;
    // The port the window acted on.
    virtual int PortUsed() const = 0;
    // A port the window can act on, typed as a person types it.
    virtual int UsablePort() = 0;
    // What the window shows when it did not act, beside its box.
    virtual void ExpectIdle() const = 0;
};

class CClientPortWindow : public CPortWindow {
public:
    CClientPortWindow() {
        ForgetClientSettings();
        m_client.show();
        m_client.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&m_client, kWaitMs));
        Control<CIPAddressEdit>(&m_client, "1001")->SetAddress(127, 0, 0, 1);
    }
    QWidget* Window() const override { return &m_client; }
    CScriptedBoxes& Boxes() const override { return m_client.m_boxes; }
    const char* PortField() const override { return "1000"; }
    const char* ActButton() const override { return "1002"; }
    bool Acted() const override { return m_client.IsConnected(); }
    int PortUsed() const override { return m_client.Port(); }
    int UsablePort() override {
        if (m_nServerPort == 0)
            m_nServerPort = StartOnFreePort(m_server);
        return m_nServerPort;
    }
    void ExpectIdle() const override {
        EXPECT_TRUE(Enabled(&m_client, "1002"));
        EXPECT_FALSE(Enabled(&m_client, "1003"));
    }

private:
    mutable CTestClientDlg m_client;
    CTestServerDlg m_server;
    int m_nServerPort = 0;
};

class CServerPortWindow : public CPortWindow {
public:
    CServerPortWindow() {
        QSettings(QStringLiteral("QBXShare"), QStringLiteral("QBXShareServer")).clear();
        m_server.show();
        m_server.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&m_server, kWaitMs));
    }
    QWidget* Window() const override { return &m_server; }
    CScriptedBoxes& Boxes() const override { return m_server.m_boxes; }
    const char* PortField() const override { return "1002"; }
    const char* ActButton() const override { return "1001"; }
    bool Acted() const override { return m_server.IsStarted(); }
    int PortUsed() const override { return m_server.m_nPort; }
    int UsablePort() override { return FreePort(); }
    void ExpectIdle() const override {
        EXPECT_TRUE(Enabled(&m_server, "1001"));
        EXPECT_TRUE(m_server.LogText().isEmpty());
    }

private:
    mutable CTestServerDlg m_server;
};

enum class EWindow { client, server };

class PortField : public LeakCheckedTest, public testing::WithParamInterface<EWindow> {
protected:
    void SetUp() override {
        if (GetParam() == EWindow::client)
            m_window = std::make_unique<CClientPortWindow>();
        else
            m_window = std::make_unique<CServerPortWindow>();
    }
    void TearDown() override {
        EXPECT_TRUE(m_window->Boxes().m_unexpected.empty());
        m_window.reset();
    }

    QLineEdit* Field() const {
        return Control<QLineEdit>(m_window->Window(), m_window->PortField());
    }

    std::unique_ptr<CPortWindow> m_window;
};

TEST_P(PortField, ANoIntegerOrOneOutside1To9999IsRefusedWithTheFrameworksText) {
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
        CScriptedBoxes& boxes = m_window->Boxes();
        boxes.m_shown.clear();
        TypeInto(Field(), QString::fromLatin1(c.text));
        Click(m_window->Window(), m_window->ActButton());
        ASSERT_EQ(boxes.m_shown.size(), 1u);
        EXPECT_EQ(boxes.m_shown[0].text, c.box);
        EXPECT_EQ(boxes.m_shown[0].type, c.type);
        EXPECT_FALSE(m_window->Acted());
        m_window->ExpectIdle();
        // The person is back in the field, to type it again.
        EXPECT_EQ(QApplication::focusWidget(), Field());
    }
}

TEST_P(PortField, LeadingBlanksAndTrailingTextAreFine) {
    // Another program may take a free port between the probe and the act.
    int port = 0;
    for (int attempt = 0; attempt < 20 && !m_window->Acted(); ++attempt) {
        port = m_window->UsablePort();
        ASSERT_NE(port, 0);
        m_window->Boxes().m_shown.clear();
        TypeInto(Field(), QStringLiteral(" %1x").arg(port));
        Click(m_window->Window(), m_window->ActButton());
    }
    ASSERT_TRUE(m_window->Acted());
    EXPECT_EQ(m_window->PortUsed(), port);
    EXPECT_TRUE(m_window->Boxes().m_shown.empty());
}

INSTANTIATE_TEST_SUITE_P(BothWindows, PortField, testing::Values(EWindow::client, EWindow::server),
                         [](const testing::TestParamInfo<EWindow>& info) {
                             return std::string(info.param == EWindow::client ? "Client"
                                                                              : "Server");
                         });

} // namespace
