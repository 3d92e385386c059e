// qbxshare: serve files, list a server's files, download one, on a terminal.
#include <QCoreApplication>

#include "platform/EventDispatcher.h"
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Options.h"
#include "QBXServerTexts.h"
#include "SignalWatcher.h"
#include "TerminalClient.h"
#include "TerminalServer.h"
#include "platform/Socket.h"

namespace {

int UsageError(const std::string& command, const std::string& reason) {
    std::fprintf(stderr, "qbxshare: %s\n", reason.c_str());
    std::fprintf(stderr, "Try 'qbxshare%s%s --help'.\n", command.empty() ? "" : " ",
                 command.c_str());
    return exitUsage;
}

// Shared paths are absolute, so the list means the same whatever the
// server's working folder.
bool SharedPaths(const std::vector<std::string>& operands, std::vector<std::string>& paths) {
    for (const std::string& operand : operands) {
        struct stat info {};
        if (stat(operand.c_str(), &info) != 0) {
            std::fprintf(stderr, "qbxshare: %s: no such file\n", operand.c_str());
            return false;
        }
        if (!S_ISREG(info.st_mode)) {
            std::fprintf(stderr, "qbxshare: %s: not a regular file\n", operand.c_str());
            return false;
        }
        std::error_code error;
        const std::filesystem::path absolute = std::filesystem::absolute(operand, error);
        if (error) {
            std::fprintf(stderr, "qbxshare: %s: %s\n", operand.c_str(), error.message().c_str());
            return false;
        }
        paths.push_back(absolute.lexically_normal().string());
    }
    return true;
}

// Port 0 takes a free port inside the range every client accepts, so the
// windows can reach a server that a script started this way.
bool Listen(CQBXServer& server, uint32_t port) {
    if (port != 0)
        return server.StartListening(int32_t(port));
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int32_t> ports(kFirstFreePort, kMaxPort);
    for (int attempt = 0; attempt < 500; ++attempt)
        if (server.StartListening(ports(pick)))
            return true;
    return false;
}

int Serve(const Options& options) {
    std::vector<std::string> paths;
    if (!SharedPaths(options.operands, paths))
        return exitUsage;

    CTerminalFileServer server(std::move(paths));
    if (options.maxMessageBytes > 0)
        server.SetMaxMessageBytes(size_t(options.maxMessageBytes));
    CSignalWatcher watcher([&server](int) {
        if (!server.IsStarted())
            return;
        server.StopServer();
        QCoreApplication::exit(exitSuccess);
    });
    if (!Listen(server, options.port)) {
        std::fprintf(stderr, "%s\n", kTextCannotStart);
        return exitFailure;
    }
    // With --port 0 the start line names the port that was taken.
    server.AddActivity(FormatText(kTextServerStarted, int(server.m_port)));
    server.UpdateControls();
    return QCoreApplication::exec();
}

int Fetch(const Options& options) {
    const bool list = options.command == "list";
    CTerminalDownloadClient client(list ? CTerminalDownloadClient::Mode::list
                                        : CTerminalDownloadClient::Mode::get,
                                   list ? std::string() : options.operands[1],
                                   options.timeoutSeconds, !list && isatty(STDERR_FILENO));
    client.m_strDownloadFolder = options.folder;
    client.SetRequestWindow(options.window);
    if (options.maxMessageBytes > 0)
        client.SetMaxMessageBytes(size_t(options.maxMessageBytes));

    CSignalWatcher watcher([&client](int) { client.Interrupt(); });
    if (!client.Start(options.operands[0], options.port))
        return client.ExitCode();
    QCoreApplication::exec();
    return client.ExitCode();
}

} // namespace

int main(int argc, char** argv) {
    // A file size limit must fail the write (and so the download), not kill us.
    std::signal(SIGXFSZ, SIG_IGN);
    CSignalWatcher::BlockSignals();

    Options options;
    const std::string error =
        ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options);
    if (!error.empty())
        return UsageError(options.command, error);
    if (options.help) {
        std::fputs(UsageText(options.command).c_str(), stdout);
        return exitSuccess;
    }

    qbx::SetStallTimeoutMs(options.stallTimeoutMs);
    // A terminal program needs no window system events, so a lean dispatcher
    // of our own can run its loop; Qt's cost more per chunk than the chunk.
    QCoreApplication::setEventDispatcher(new CEventDispatcher);
    QCoreApplication app(argc, argv);
    return options.command == "serve" ? Serve(options) : Fetch(options);
}
