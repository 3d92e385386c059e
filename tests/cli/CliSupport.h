// Running the qbxshare program from tests: one-shot commands, a server
// process on a free low port, and low ports for servers in this process.
#pragma once

#include <QProcess>
#include <QStringList>
#include <csignal>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ShareTestSupport.h"

namespace clitest {

using sharetest::SpinUntil;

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

inline QStringList Args(const std::vector<std::string>& args) {
    QStringList list;
    for (const std::string& a : args)
        list << QString::fromStdString(a);
    return list;
}

// A qbxshare process whose output is collected while the event loop runs,
// so that servers and clients of this process go on working.
class CProgram {
public:
    explicit CProgram(const std::vector<std::string>& args,
                      std::function<void(QProcess&)> setup = {}) {
        m_process.setProgram(QBXSHARE_PATH);
        m_process.setArguments(Args(args));
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput,
                         [this] { m_out += m_process.readAllStandardOutput().toStdString(); });
        QObject::connect(&m_process, &QProcess::readyReadStandardError,
                         [this] { m_err += m_process.readAllStandardError().toStdString(); });
        if (setup)
            setup(m_process);
        m_process.start();
    }
    CProgram(const CProgram&) = delete;
    CProgram& operator=(const CProgram&) = delete;
    ~CProgram() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(kRunMs);
        }
    }

    bool Running() const { return m_process.state() != QProcess::NotRunning; }
    void Signal(int signal) { ::kill(pid_t(m_process.processId()), signal); }

    Result Wait(int timeoutMs = kRunMs) {
        Result result;
        result.finished = SpinUntil([&] { return !Running(); }, timeoutMs);
        m_out += m_process.readAllStandardOutput().toStdString();
        m_err += m_process.readAllStandardError().toStdString();
        result.exitCode = result.finished && m_process.exitStatus() == QProcess::NormalExit
                              ? m_process.exitCode()
                              : -1;
        result.out = m_out;
        result.err = m_err;
        return result;
    }

    // Complete lines written to standard output so far.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t end; (end = m_out.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(m_out.substr(start, end - start));
        return lines;
    }

    bool WaitForLine(const std::string& line, int timeoutMs = sharetest::kWaitMs) {
        return SpinUntil(
                   [&] {
                       const auto lines = Lines();
                       return std::find(lines.begin(), lines.end(), line) != lines.end() ||
                              !Running();
                   },
                   timeoutMs) &&
               Running();
    }

    std::string m_out;
    std::string m_err;

private:
    QProcess m_process;
};

inline Result RunQbxshare(const std::vector<std::string>& args,
                          std::function<void(QProcess&)> setup = {}, int timeoutMs = kRunMs) {
    CProgram program(args, std::move(setup));
    return program.Wait(timeoutMs);
}

// `qbxshare serve --port 0`: the start line names the free port it took.
class CServeProcess {
public:
    explicit CServeProcess(const std::vector<std::string>& files) {
        std::vector<std::string> args{"serve", "--port", "0"};
        args.insert(args.end(), files.begin(), files.end());
        auto program = std::make_unique<CProgram>(args);
        const std::string prefix = "The server is started at port ";
        const auto startLine = [&] {
            const auto lines = program->Lines();
            return lines.empty() || lines.front().rfind(prefix, 0) != 0 ? std::string()
                                                                          : lines.front();
        };
        if (!SpinUntil([&] { return !startLine().empty() || !program->Running(); }) ||
            startLine().empty()) {
            program->Wait();
            return;
        }
        const std::string line = startLine();
        m_port = uint32_t(std::stoul(line.substr(prefix.size())));
        m_program = std::move(program);
    }

    bool Started() const { return m_program != nullptr; }
    CProgram& Program() { return *m_program; }
    uint32_t m_port = 0;

private:
    std::unique_ptr<CProgram> m_program;
};

} // namespace clitest
