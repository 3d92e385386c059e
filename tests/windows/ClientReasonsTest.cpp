// What the client window says when something goes wrong: each box keeps
// its text of the string table word for word, and its informative text
// names the file, the folder and the system's reason, or the server and why
// it could not be reached.
#include <QFile>
#include <QFileInfo>
#include <csignal>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ClientWindowFixture.h"
#include "QBXClientTexts.h"
#include "RawPeer.h"

using namespace qbxtest;

namespace {

// While it lives, this thread's writes stop at `bytes` per file, failing
// with EFBIG as on a full file system.
class CFileSizeLimit {
public:
    explicit CFileSizeLimit(rlim_t bytes) {
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~CFileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
};

// While it lives, root's power to write past permission bits is off for
// this thread (a test suite runs as root), so a read-only folder stops the
// window as it stops a user.
class CPermissionBitsApply {
public:
    CPermissionBitsApply() {
        if (geteuid() != 0)
            return;
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        if (syscall(SYS_capget, &header, m_saved) != 0)
            return;
        __user_cap_data_struct lowered[2] = {m_saved[0], m_saved[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_bLowered = syscall(SYS_capset, &header, lowered) == 0;
    }
    ~CPermissionBitsApply() {
        if (!m_bLowered)
            return;
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        syscall(SYS_capset, &header, m_saved);
    }

private:
    __user_cap_data_struct m_saved[2]{};
    bool m_bLowered = false;
};

// A window that gives up a connect sooner than the stall bound.
class CImpatientClientDlg : public CTestClientDlg {
public:
    CImpatientClientDlg() { Engine().SetConnectTimeoutMs(500); }
};

class ClientReasons : public ClientWindow {
protected:
    void SetUp() override {
        ClientWindow::SetUp();
        m_client = std::make_unique<CImpatientClientDlg>();
        m_client->show();
    }
    std::string Folder() const { return m_downloadDir.path().toStdString(); }

    int m_nPort = 0; // the port Connect was pressed for
};

TEST_F(ClientReasons, EachBoxKeepsItsTextAndSaysWhyBelowIt) {
    constexpr int kSize = 600 * 1024;
    constexpr rlim_t kRoom = 300 * 1024;
    RawListener silent;
    RawPeer waiting;
    struct Case {
        const char* label;
        std::function<void()> act;
        uint32_t text;
        std::function<std::string()> informative;
    };
    const Case cases[] = {
        {"a full disk during a download",
         [&] {
             Connect(StartServer({{"big.bin", kSize}}), 1);
             CFileSizeLimit limit(kRoom);
             Select(0);
             Click(m_client.get(), "1007");
             ASSERT_TRUE(SpinUntil([&] { return !m_client->m_boxes.m_shown.empty(); }));
         },
         IDS_RECEIVE_FAILED,
         [&] { return "big.bin.part cannot be written in " + Folder() + ": File too large."; }},
        {"a read-only download folder",
         [&] {
             Connect(StartServer({{"a.bin", 5000}}), 1);
             ASSERT_EQ(chmod(Folder().c_str(), 0555), 0);
             CPermissionBitsApply asAUser;
             Select(0);
             Click(m_client.get(), "1007");
             chmod(Folder().c_str(), 0700);
         },
         IDS_CREATE_FILE_FAILED,
         [&] { return "a.bin.part cannot be created in " + Folder() + ": Permission denied."; }},
        {"a port where nothing listens",
         [&] { ASSERT_TRUE(ConnectTo(*m_client, m_nPort = FreePort())); }, IDS_CONNECT_FAILED,
         [&] { return "127.0.0.1 port " + std::to_string(m_nPort) + ": Connection refused."; }},
        // A listen queue that is full: the host takes no new connection and
        // says nothing, as one that drops packets.
        {"a silent host",
         [&] {
             ASSERT_TRUE(silent.OpenOnLowPort(0));
             ASSERT_TRUE(waiting.Open(silent.Port()));
             ASSERT_TRUE(ConnectTo(*m_client, m_nPort = silent.Port()));
         },
         IDS_CONNECT_FAILED,
         [&] { return "127.0.0.1 port " + std::to_string(m_nPort) + ": Connection timed out."; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_client = std::make_unique<CImpatientClientDlg>();
        m_client->show();
        c.act();
        const std::vector<CShownBox>& shown = m_client->m_boxes.m_shown;
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, LoadClientText(c.text)) << "the main text is the window's own";
        EXPECT_EQ(shown[0].type, unsigned(MB_OK | MB_ICONERROR));
        EXPECT_EQ(shown[0].informative, c.informative());
        EXPECT_FALSE(m_client->IsDownloading());
        if (m_client->IsConnected())
            Click(m_client.get(), "1003");
        if (m_server) {
            ASSERT_TRUE(SpinUntil([&] { return m_server->GetUserCount() == 0; }));
            m_server.reset();
        }
    }
    // What arrived before the disk was full stays, to be resumed.
    const QFileInfo partial(Downloaded("big.bin.part"));
    EXPECT_EQ(partial.size(), qint64(kRoom));
    EXPECT_FALSE(QFileInfo::exists(Downloaded("a.bin.part")));
}

} // namespace
