// A program of the build run as a child process. Its stdout and stderr go to
// files, so a chatty child never blocks on a full pipe and what it wrote can
// be read at any time; its stdin is /dev/null or a pipe the test writes to.
// The child dies with the test process, and is killed and reaped when the
// object goes. Waits serve the event loop, so engines and servers of the
// test's own thread go on working meanwhile.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "EventLoopWait.h"

namespace qbxtest {

class ChildProcess {
public:
    struct Options {
        std::optional<rlim_t> fileSizeLimit; // RLIMIT_FSIZE of the child
        bool stdinPipe = false;              // else the child reads /dev/null
        // A descriptor (a terminal's) that the child writes its stderr to,
        // instead of a file; Stderr() is then empty.
        int stderrFd = -1;
        // Where stdout and stderr go (stem.out, stem.err, kept); by default
        // temporary files that go with the object.
        std::filesystem::path logStem;
    };

    ChildProcess() = default;
    // Starts at once; argv[0] is the program's path.
    explicit ChildProcess(const std::vector<std::string>& argv);
    ChildProcess(const std::vector<std::string>& argv, const Options& options) {
        Start(argv, options);
    }
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // False when the program could not be started.
    bool Start(const std::vector<std::string>& argv, const Options& options);
    bool Start(const std::vector<std::string>& argv);

    pid_t Pid() const { return m_pid; }
    bool Running();
    void Signal(int signal);
    // SIGKILL, and waits for the end.
    void Kill();
    // False when the child is still running after `timeoutMs`.
    bool WaitExit(int timeoutMs = kWaitMs);
    bool WaitExit(std::chrono::milliseconds limit) { return WaitExit(int(limit.count())); }
    // Valid after the child has exited: the exit code, or -1 when a signal
    // ended it; the signal, or 0 when it exited.
    int ExitCode() const { return m_exitCode; }
    int TermSignal() const { return m_termSignal; }
    // Valid after the child has exited: its peak resident memory.
    long MaxRssKiB() const { return m_maxRssKiB; }
    bool Exited() const { return m_bExited; }
    // As a shell gives it: the exit code, or 128 and the signal.
    int ShellStatus() const { return m_termSignal ? 128 + m_termSignal : m_exitCode; }

    std::string Stdout() const;
    std::string Stderr() const;
    std::string Output() const { return Stdout() + Stderr(); }
    // Complete lines written to stdout so far.
    std::vector<std::string> Lines() const;
    // Lines of stdout equal to `line`.
    size_t CountLines(const std::string& line) const;
    size_t CountInStderr(const std::string& text) const;
    // Until a line of stdout equal to `line` came; false when it did not
    // come in time or the child ended.
    bool WaitForLine(const std::string& line, int timeoutMs = kWaitMs);
    // The first line of stdout that `match` takes, waiting for it; nullopt
    // when none came in time or the child ended first.
    std::optional<std::string> WaitForLine(const std::function<bool(const std::string&)>& match,
                                           int timeoutMs = kWaitMs);
    // The next line of stdout not taken before, waiting for it; empty when
    // none came in time or the child ended first.
    std::string NextLine(int timeoutMs = kWaitMs);

    // With a stdin pipe: hands `text` to the child; CloseStdin ends its input.
    bool WriteStdin(const std::string& text);
    void CloseStdin();

    // The command, its end and the tails of its output, for failure messages.
    std::string Describe() const;

private:
    void Reap(int status, const rusage& usage);

    pid_t m_pid = -1;
    bool m_bExited = false;
    int m_exitCode = -1;
    int m_termSignal = 0;
    long m_maxRssKiB = -1;
    int m_stdin = -1;
    bool m_bTemporaryLogs = false;
    size_t m_nLinesTaken = 0;
    std::filesystem::path m_outPath;
    std::filesystem::path m_errPath;
    std::string m_command;
};

} // namespace qbxtest
