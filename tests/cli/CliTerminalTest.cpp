// `qbxshare get` with a terminal for its standard error: the progress line
// redrawn in place, with the rate and the time left; none of it with -q.
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <thread>
#include <unistd.h>

#include "CliSupport.h"
#include "QBXClientTexts.h"

using namespace sharetest;
using namespace clitest;

namespace {

// A pseudo-terminal: the child writes to its far end, and what it draws is
// read at the near end while the test serves the event loop.
class CPseudoTerminal {
public:
    CPseudoTerminal() {
        m_near = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_near < 0 || grantpt(m_near) != 0 || unlockpt(m_near) != 0)
            return;
        const char* name = ptsname(m_near);
        m_far = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        fcntl(m_near, F_SETFL, fcntl(m_near, F_GETFL) | O_NONBLOCK);
        m_notifier = std::make_unique<QSocketNotifier>(m_near, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { Drain(); });
    }
    CPseudoTerminal(const CPseudoTerminal&) = delete;
    CPseudoTerminal& operator=(const CPseudoTerminal&) = delete;
    ~CPseudoTerminal() {
        m_notifier.reset();
        CloseFarEnd();
        if (m_near >= 0)
            close(m_near);
    }

    bool IsOpen() const { return m_far >= 0; }
    int FarEnd() const { return m_far; }
    // Once the child holds the far end: the test's copy goes, so that only
    // the child keeps the terminal open.
    void CloseFarEnd() {
        if (m_far >= 0)
            close(m_far);
        m_far = -1;
    }
    const std::string& Drawn() {
        Drain();
        return m_drawn;
    }

private:
    void Drain() {
        char buffer[4096];
        ssize_t n;
        while ((n = read(m_near, buffer, sizeof buffer)) > 0)
            m_drawn.append(buffer, size_t(n));
        // EIO: every far end is closed, nothing more will come.
        if (n < 0 && errno == EIO && m_notifier)
            m_notifier->setEnabled(false);
    }

    int m_near = -1;
    int m_far = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::string m_drawn;
};

// A server that speaks only the original protocol, for one client, on a
// thread of its own; it answers a chunk a millisecond, so that a download
// lasts long enough for the client to know its rate.
class CPacedServer {
public:
    CPacedServer(std::string entry, std::string bytes)
        : m_entry(std::move(entry)), m_bytes(std::move(bytes)) {}
    ~CPacedServer() {
        if (m_thread.joinable())
            m_thread.join();
    }

    bool Open() { return m_listener.OpenOnLowPort(); }
    uint16_t Port() const { return m_listener.Port(); }
    void Start() {
        m_thread = std::thread([this] { Serve(); });
    }

private:
    void Serve() {
        RawPeer peer;
        if (!m_listener.Accept(peer, std::chrono::milliseconds(kRunMs)) ||
            !peer.SendMessage({kIdFileList, {WireValue::Text(m_entry)}}))
            return;
        size_t at = 0;
        while (const auto message = peer.ReadMessage()) {
            if (message->id == kIdRequestFile) {
                at = 0;
                if (!peer.SendMessage({kIdFileLength, {WireValue::Int(int32_t(m_bytes.size()))}}))
                    return;
            } else if (message->id == kIdRequestChunk) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                const bool sent =
                    at < m_bytes.size()
                        ? peer.SendMessage(
                              {kIdFileChunk, {WireValue::Bytes(m_bytes.substr(at, 1024))}})
                        : peer.SendMessage({kIdEndOfFile, {}});
                if (!sent)
                    return;
                at += 1024;
            } else if (message->id == kIdClientClosing) {
                return;
            }
        }
    }

    std::string m_entry;
    std::string m_bytes;
    RawListener m_listener;
    std::thread m_thread;
};

class CliTerminal : public LeakCheckedTest {
public:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QTemporaryDir m_dir;
};

TEST_F(CliTerminal, TheProgressLineShowsTheTimeLeftAndQuietDrawsNothing) {
    // "[###...   ]  40%  400.0 KiB / 1.0 MiB  1.0 MiB/s, 0:01 left", redrawn
    // in place.
    const std::regex withTimeLeft(
        R"(\r\[[# ]{30}\] +\d+%  [0-9.]+ [KM]?i?B / 1\.0 MiB  [0-9.]+ [KM]?i?B/s, \d+:\d\d left\x1b\[K)");
    struct Case {
        const char* label;
        std::vector<std::string> options;
        bool drawn;
        std::string out;
    };
    const Case cases[] = {
        {"a terminal", {}, true, std::string(LoadClientText(IDS_DOWNLOAD_SUCCEEDED)) + "\n"},
        {"-q", {"-q"}, false, ""},
    };
    const std::string bytes = RandomBytes(1 << 20, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string folder = m_dir.filePath(c.label).toStdString();
        CPacedServer server("/srv/report.pdf", bytes);
        ASSERT_TRUE(server.Open());
        server.Start();
        CPseudoTerminal terminal;
        ASSERT_TRUE(terminal.IsOpen());
        std::vector<std::string> argv{QBXSHARE_PATH};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"get", "--strict", "--port", std::to_string(server.Port()), "--to",
                                 folder, "127.0.0.1", "report.pdf"});
        ChildProcess::Options options;
        options.stderrFd = terminal.FarEnd();
        ChildProcess get(argv, options);
        terminal.CloseFarEnd();
        const Result r = Finish(get);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(ReadFile(folder + "/report.pdf"), bytes);
        const std::string drawn = terminal.Drawn();
        if (c.drawn) {
            EXPECT_TRUE(std::regex_search(drawn, withTimeLeft)) << drawn;
            // The last state stays on the screen, on a line of its own.
            EXPECT_NE(drawn.find("] 100%  1.0 MiB / 1.0 MiB"), std::string::npos) << drawn;
        } else {
            EXPECT_EQ(drawn, "");
        }
    }
}

} // namespace
