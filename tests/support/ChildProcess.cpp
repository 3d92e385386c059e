#include "ChildProcess.h"

#include <sys/resource.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace qbxtest {

namespace fs = std::filesystem;

namespace {

std::atomic<int> g_counter{0};

std::string Join(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    Start(argv, Options());
}

bool ChildProcess::Start(const std::vector<std::string>& argv) {
    return Start(argv, Options());
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const Options& options) {
    if (m_pid > 0 || argv.empty())
        return false;
    m_command = Join(argv);
    fs::path stem = options.logStem;
    m_bTemporaryLogs = stem.empty();
    if (m_bTemporaryLogs)
        stem = fs::temp_directory_path() / ("qbx-child-" + std::to_string(getpid()));
    const std::string name = stem.string() + "-" + std::to_string(++g_counter);
    m_outPath = name + ".out";
    m_errPath = name + ".err";
    const int out = open(m_outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = options.stderrFd >= 0
                        ? fcntl(options.stderrFd, F_DUPFD_CLOEXEC, 3)
                        : open(m_errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in = -1;
    int pipeEnds[2] = {-1, -1};
    if (options.stdinPipe) {
        if (pipe2(pipeEnds, O_CLOEXEC) == 0)
            in = pipeEnds[0];
        // A child that ended must not take the test with it on a write.
        signal(SIGPIPE, SIG_IGN);
    } else {
        in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (out < 0 || err < 0 || in < 0)
        throw std::system_error(errno, std::generic_category(), "open for " + m_command);

    // Everything the child needs is made before the fork: after it only
    // async-signal-safe calls are allowed.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    rlimit limit{};
    if (options.fileSizeLimit)
        limit.rlim_cur = limit.rlim_max = *options.fileSizeLimit;

    m_pid = fork();
    if (m_pid == 0) {
        // A test that dies must not leave a server running.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        syscall(SYS_close_range, 3u, ~0u, 0u);
        // The programs must cope with the default dispositions themselves
        // (SIGXFSZ in particular), whatever the test runner set.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int s : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP})
            sigaction(s, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (options.fileSizeLimit && setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(125);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out);
    close(err);
    close(in);
    m_stdin = pipeEnds[1];
    if (m_pid < 0)
        throw std::system_error(errno, std::generic_category(), "fork for " + m_command);
    return true;
}

ChildProcess::~ChildProcess() {
    CloseStdin();
    // After the reap the pid may belong to another process, so it must not be signalled.
    if (m_pid > 0 && !m_bExited) {
        kill(m_pid, SIGKILL);
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (m_bTemporaryLogs) {
        std::error_code ignored;
        fs::remove(m_outPath, ignored);
        fs::remove(m_errPath, ignored);
    }
}

void ChildProcess::Reap(int status, const rusage& usage) {
    m_bExited = true;
    m_maxRssKiB = usage.ru_maxrss;
    if (WIFEXITED(status)) {
        m_exitCode = WEXITSTATUS(status);
        m_termSignal = 0;
    } else if (WIFSIGNALED(status)) {
        m_exitCode = -1;
        m_termSignal = WTERMSIG(status);
    }
}

bool ChildProcess::Running() {
    if (m_pid <= 0 || m_bExited)
        return false;
    int status = 0;
    rusage usage{};
    // Gives 0 while the child runs; the call that sees it end also reaps it, so status and usage
    // must be kept now.
    const pid_t r = wait4(m_pid, &status, WNOHANG, &usage);
    if (r == m_pid)
        Reap(status, usage);
    return !m_bExited;
}

void ChildProcess::Signal(int signal) {
    if (m_pid > 0 && !m_bExited)
        kill(m_pid, signal);
}

void ChildProcess::Kill() {
    if (m_pid <= 0 || m_bExited)
        return;
    kill(m_pid, SIGKILL);
    int status = 0;
    pid_t r;
    rusage usage{};
    while ((r = wait4(m_pid, &status, 0, &usage)) < 0 && errno == EINTR) {
    }
    if (r == m_pid)
        Reap(status, usage);
}

bool ChildProcess::WaitExit(int timeoutMs) {
    return SpinUntil([this] { return !Running(); }, timeoutMs);
}

std::string ChildProcess::Stdout() const {
    return ReadAll(m_outPath);
}

std::string ChildProcess::Stderr() const {
    return ReadAll(m_errPath);
}

std::vector<std::string> ChildProcess::Lines() const {
    const std::string out = Stdout();
    std::vector<std::string> lines;
    size_t start = 0;
    // A last piece without its newline is left out, as the child may still be writing it: "a\nb"
    // gives only "a".
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(out.substr(start, end - start));
    return lines;
}

size_t ChildProcess::CountLines(const std::string& line) const {
    const auto lines = Lines();
    return size_t(std::count(lines.begin(), lines.end(), line));
}

size_t ChildProcess::CountInStderr(const std::string& text) const {
    const std::string err = Stderr();
    size_t count = 0;
    // Steps by one, so overlapping matches count: "aa" is in "aaa" twice.
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1))
        ++count;
    return count;
}

std::optional<std::string>
ChildProcess::WaitForLine(const std::function<bool(const std::string&)>& match, int timeoutMs) {
    std::optional<std::string> found;
    SpinUntil(
        [&] {
            // Read the lines before asking whether it ended, so the last
            // words of a child that just ended are not missed.
            const bool running = Running();
            for (const std::string& l : Lines())
                if (match(l)) {
                    found = l;
                    return true;
                }
            return !running;
        },
        timeoutMs);
    return found;
}

// Running is asked again after the match, so a child that prints the line and is seen to have
// exited by then gives false.
bool ChildProcess::WaitForLine(const std::string& line, int timeoutMs) {
    return WaitForLine([&](const std::string& l) { return l == line; }, timeoutMs) && Running();
}

std::string ChildProcess::NextLine(int timeoutMs) {
    std::vector<std::string> lines;
    SpinUntil(
        [&] {
            const bool running = Running();
            lines = Lines();
            return lines.size() > m_nLinesTaken || !running;
        },
        timeoutMs);
    if (lines.size() <= m_nLinesTaken)
        return {};
    // Only this method moves m_nLinesTaken; WaitForLine looks from the first line and takes none.
    return lines[m_nLinesTaken++];
}

// Writes until all is taken, blocking while the pipe is full. Without an open pipe the loop is
// skipped and only an empty text gives true.
bool ChildProcess::WriteStdin(const std::string& text) {
    size_t done = 0;
    while (m_stdin >= 0 && done < text.size()) {
        const ssize_t n = write(m_stdin, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return done == text.size();
}

// The child has no copy of the write end after close_range, so closing it here gives the child its
// end of input. The -1 makes a second call do nothing.
void ChildProcess::CloseStdin() {
    if (m_stdin >= 0)
        close(m_stdin);
    m_stdin = -1;
}

std::string ChildProcess::Describe() const {
    std::ostringstream d;
    d << "\n$ " << m_command << "\n";
    if (m_bExited)
        d << "[exit code " << m_exitCode << ", signal " << m_termSignal << "]\n";
    // Enough to see what happened, not ten thousand lines of a long run.
    auto tail = [](std::string s) {
        // 4500 bytes become "...\n" and the last 4000.
        return s.size() > 4000 ? "...\n" + s.substr(s.size() - 4000) : s;
    };
    d << "--- stdout\n" << tail(Stdout()) << "--- stderr\n" << tail(Stderr());
    return d.str();
}

} // namespace qbxtest
