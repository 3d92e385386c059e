// When `qbxshare serve` pairs: open at its start, closed by the pairing it
// was opened for, and open again with a new code on SIGUSR1, or on Enter
// when its standard input is a terminal (a pseudo-terminal here).
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CliSecureSupport.h"
#include "LeakCheckedTest.h"
#include "SecurePeers.h"

namespace fs = std::filesystem;
using namespace securecli;

namespace {

const std::string kCodePrefix = "Pairing code: ";

// The code on a line that starts with the prefix, or an empty string for other lines, so the same
// call both finds the line and takes the code from it.
std::string CodeIn(const std::string& line) {
    return line.rfind(kCodePrefix, 0) == 0 ? line.substr(kCodePrefix.size()) : std::string();
}

// Gives each test a folder with one file to share, and puts XDG_DATA_HOME back afterwards, because
// CTerminalServe changes it in the test process itself.
class CliPairingOpening : public qbxtest::LeakCheckedTest {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/qbx-pairing-open-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        m_file = m_root + "/notes.txt";
        std::ofstream(m_file) << "notes\n";
        if (const char* old = std::getenv("XDG_DATA_HOME"))
            m_oldData = old;
    }
    void TearDown() override {
        if (m_oldData.empty())
            unsetenv("XDG_DATA_HOME");
        else
            setenv("XDG_DATA_HOME", m_oldData.c_str(), 1);
        fs::remove_all(m_root);
    }
    // Runs `pair` as `client` against the server on this machine and hands back its exit code and
    // output for the test to judge.
    Result Pair(const Peer& client, uint16_t port, const std::string& code) const {
        return client.Run(
            {"pair", "--code", code, "--secure-port", std::to_string(port), "127.0.0.1"});
    }

    std::string m_root;
    std::string m_file;
    std::string m_oldData;
};

// Ann uses up the first code, Bob is refused with that same code, and after the signal Bob gets in
// with the next one.
TEST_F(CliPairingOpening, APairingClosesItAndSigusr1OpensItWithANewCode) {
    const Peer server(m_root + "/server");
    Serving serving = Serve(server, {m_file});
    const auto first =
        serving.program->WaitForLine([](const std::string& line) { return !CodeIn(line).empty(); });
    ASSERT_TRUE(first) << serving.program->Describe();
    const std::string code = CodeIn(*first);

    const Peer ann(m_root + "/ann");
    const Result paired = Pair(ann, serving.securePort, code);
    EXPECT_EQ(paired.exitCode, 0) << paired.err;
    // The notice names the server's process id, so the expected line can only be put together once
    // the server runs.
    const std::string closed = std::string(kTextPairingClosed) + " Send SIGUSR1 (kill -USR1 " +
                               std::to_string(serving.program->Pid()) + ") to open it again.";
    EXPECT_TRUE(serving.program->WaitForLine(closed)) << serving.program->Describe();

    // A second client with the same code finds pairing closed.
    const Peer bob(m_root + "/bob");
    const Result late = Pair(bob, serving.securePort, code);
    EXPECT_EQ(late.exitCode, 1);
    EXPECT_EQ(late.err, "qbxshare: " + std::string(kTextPairingNotOpen) + "\n");

    serving.program->Signal(SIGUSR1);
    // A line that repeats the first code does not count, so the wait succeeds only if the signal
    // brought a different one.
    const auto next = serving.program->WaitForLine(
        [&](const std::string& line) { return !CodeIn(line).empty() && CodeIn(line) != code; });
    ASSERT_TRUE(next) << serving.program->Describe();
    const Result again = Pair(bob, serving.securePort, CodeIn(*next));
    EXPECT_EQ(again.exitCode, 0) << again.err;
    // Everything after the first line of output must be the path of the shared file. Without a
    // line break, npos + 1 wraps to 0 and the whole output is compared.
    EXPECT_EQ(again.out.substr(again.out.find('\n') + 1), m_file + "\n");
    serving.program->Signal(SIGTERM);
    EXPECT_TRUE(serving.program->WaitExit(kRunMs));
}

// `serve` on a pseudo-terminal of its own, as a person starts it in one.
class CTerminalServe {
public:
    // Both ports are given as 0, so the test has to read the real one from the server's output.
    CTerminalServe(const std::string& data, const std::vector<std::string>& args) {
        std::vector<std::string> all{QBXSHARE_PATH, "serve", "--port", "0", "--secure-port", "0"};
        all.insert(all.end(), args.begin(), args.end());
        // These pointers lead into the strings of `all`, which must not change from here on; execv
        // needs the null at the end.
        std::vector<char*> argv;
        for (std::string& arg : all)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        // The child takes the environment as it is when it starts.
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        // The child gets the terminal as its standard input, output and error; the parent keeps
        // the master end, through which it reads the output and types.
        m_pid = forkpty(&m_master, nullptr, nullptr, nullptr);
        if (m_pid == 0) {
            // execv returns only when it fails. _exit then ends the child without running the exit
            // handlers it inherited from the test process.
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    // Kills and reaps a server that is still running, for instance after a failed assertion; after
    // Stop, m_pid is -1 and only the master end is left to close.
    ~CTerminalServe() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_master >= 0)
            close(m_master);
    }
    bool Started() const { return m_pid > 0; }
    // The first line from here on that `match` takes; empty when none came
    // in time.
    std::string WaitForLine(const std::function<bool(const std::string&)>& match) {
        // One deadline covers the whole call, so a server that keeps printing other lines cannot
        // prolong the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunMs);
        for (;;) {
            // Lines already buffered are tried before more is read. Each is removed as it is
            // tried, so lines passed over are gone for later calls, while those after the match
            // stay for the next one.
            for (size_t end; (end = m_pending.find('\n')) != std::string::npos;) {
                std::string line = m_pending.substr(0, end);
                m_pending.erase(0, end + 1);
                // A terminal by default turns each "\n" of the program into "\r\n"; without this,
                // a code would end in a stray "\r".
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                m_seen += line + "\n";
                if (match(line))
                    return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd readable{m_master, POLLIN, 0};
            if (left.count() <= 0 || poll(&readable, 1, int(left.count())) <= 0)
                return {};
            char block[4096];
            // Once the child has ended and its side is closed, Linux reports an error here rather
            // than an end of file; both end the wait.
            const ssize_t n = read(m_master, block, sizeof block);
            if (n <= 0)
                return {};
            // A block may stop in the middle of a line; the rest stays in m_pending until its line
            // break arrives.
            m_pending.append(block, size_t(n));
        }
    }
    bool Type(const std::string& keys) {
        return write(m_master, keys.data(), keys.size()) == ssize_t(keys.size());
    }
    // True only when the server exits by itself with status 0 after SIGTERM; being killed by the
    // signal does not count.
    bool Stop() {
        kill(m_pid, SIGTERM);
        int status = 0;
        const bool ended = waitpid(m_pid, &status, 0) == m_pid;
        // The process is reaped and its id may be reused, so the destructor must not signal it.
        m_pid = -1;
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    const std::string& Seen() const { return m_seen; }

private:
    pid_t m_pid = -1;
    int m_master = -1;
    std::string m_pending;
    // Every line tried so far, matched or not, for failure messages.
    std::string m_seen;
};

TEST_F(CliPairingOpening, EnterOnItsTerminalOpensPairingAgain) {
    CTerminalServe serve(m_root + "/server", {m_file});
    ASSERT_TRUE(serve.Started());
    std::string port;
    // The matcher also stores the port as it goes, and accepts the line as soon as there is one.
    serve.WaitForLine([&](const std::string& line) {
        if (line.rfind(kSecureStarted, 0) == 0)
            port = std::to_string(PortAfter(line, kSecureStarted));
        return !port.empty();
    });
    ASSERT_FALSE(port.empty()) << serve.Seen();
    // This wait goes on after the port line, so it relies on the code being printed later than the
    // port.
    const std::string code =
        CodeIn(serve.WaitForLine([](const std::string& line) { return !CodeIn(line).empty(); }));
    ASSERT_FALSE(code.empty()) << serve.Seen();

    const Peer ann(m_root + "/ann");
    EXPECT_EQ(Pair(ann, uint16_t(std::stoi(port)), code).exitCode, 0);
    const std::string closed = serve.WaitForLine(
        [](const std::string& line) { return line.rfind(kTextPairingClosed, 0) == 0; });
    // On a terminal the notice offers Enter as well as the signal. An empty `closed`, from a wait
    // that ran out, fails here too.
    EXPECT_NE(closed.find(" Press Enter or send SIGUSR1 (kill -USR1 "), std::string::npos)
        << serve.Seen();

    // Typed only after the closing notice has been seen, so that Enter meets a closed pairing. If
    // the terminal echoes it, the empty line holds no code and is passed over.
    ASSERT_TRUE(serve.Type("\n"));
    const std::string next =
        CodeIn(serve.WaitForLine([](const std::string& line) { return !CodeIn(line).empty(); }));
    ASSERT_FALSE(next.empty()) << serve.Seen();
    EXPECT_NE(next, code);
    const Peer bob(m_root + "/bob");
    EXPECT_EQ(Pair(bob, uint16_t(std::stoi(port)), next).exitCode, 0);
    EXPECT_TRUE(serve.Stop()) << serve.Seen();
}

} // namespace
