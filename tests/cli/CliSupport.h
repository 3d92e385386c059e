// Running the qbxshare program from tests: one-shot commands, a server
// process on the free port it names, and low ports for servers in this
// process.
#pragma once

#include <csignal>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "ChildProcess.h"
#include "ShareTestSupport.h"

namespace clitest {

using qbxtest::ChildProcess;
using qbxtest::SpinUntil;

inline constexpr int kRunMs = 120000;

// The program takes ports 1 to 9999 only, so the system cannot pick one.
inline uint32_t RandomLowPort() {
    static std::mt19937 random{std::random_device{}()};
    return std::uniform_int_distribution<uint32_t>(1024, 9999)(random);
}

// Starts `server` on some free port that qbxshare accepts.
inline bool StartOnLowPort(CQBXServer& server, uint32_t& port) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        port = RandomLowPort();
        if (server.StartListening(int32_t(port)))
            return true;
    }
    return false;
}

struct Result {
    bool finished = false;
    int exitCode = -1;
    std::string out;
    std::string err;
};

// qbxshare with `args`, as a child process.
inline std::unique_ptr<ChildProcess> StartQbxshare(const std::vector<std::string>& args,
                                                   std::optional<rlim_t> fileSizeLimit = {}) {
    std::vector<std::string> argv{QBXSHARE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess::Options options;
    options.fileSizeLimit = fileSizeLimit;
    return std::make_unique<ChildProcess>(argv, options);
}

// Waits for `program` to end (serving the event loop, so that servers and
// clients of this process go on working) and takes what it wrote.
inline Result Finish(ChildProcess& program, int timeoutMs = kRunMs) {
    Result result;
    result.finished = program.WaitExit(timeoutMs);
    result.exitCode = result.finished ? program.ExitCode() : -1;
    result.out = program.Stdout();
    result.err = program.Stderr();
    return result;
}

inline Result RunQbxshare(const std::vector<std::string>& args,
                          std::optional<rlim_t> fileSizeLimit = {}, int timeoutMs = kRunMs) {
    return Finish(*StartQbxshare(args, fileSizeLimit), timeoutMs);
}

// The window's text for a server that cannot be reached, as qbxshare prints
// it: each paragraph a line of its own.
inline const std::string kConnectFailedLines =
    "qbxshare: The client cannot connect to the server. \n"
    "qbxshare: Make sure that the IP and the port are valids and the server is started.\n";

// The log of `serve` without the lines of its listener for paired clients
// and without the lines that name this machine's addresses, which differ
// from one machine to the next (the net tests check those).
inline std::vector<std::string> PlainServerLog(std::vector<std::string> lines) {
    std::erase_if(lines, [](const std::string& line) {
        for (const char* prefix :
             {"Paired clients are accepted at port ",
              "This server's fingerprint: ", "Pairing code: ", "Clients connect to "})
            if (line.rfind(prefix, 0) == 0)
                return true;
        return false;
    });
    return lines;
}

// `qbxshare serve --port 0`: the start line names the free port it took.
class CServeProcess {
public:
    explicit CServeProcess(const std::vector<std::string>& files) {
        std::vector<std::string> args{"serve", "--port", "0"};
        args.insert(args.end(), files.begin(), files.end());
        auto program = StartQbxshare(args);
        const std::string prefix = "The server is started at port ";
        const auto line =
            program->WaitForLine([&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
        if (!line || program->Lines().front() != *line) {
            Finish(*program);
            return;
        }
        m_port = uint32_t(std::stoul(line->substr(prefix.size())));
        m_program = std::move(program);
    }

    bool Started() const { return m_program != nullptr; }
    ChildProcess& Program() { return *m_program; }
    uint32_t m_port = 0;

private:
    std::unique_ptr<ChildProcess> m_program;
};

} // namespace clitest
