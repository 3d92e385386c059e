// qbxshare: serve files and folders, list a server's files, download them, on a terminal.
#include <QCoreApplication>

#include "EventDispatcher.h"
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Console.h"
#include "Discovery.h"
#include "Find.h"
#include "Options.h"
#include "SecureCommands.h"
#include "SecureUsage.h"
#include "SignalWatcher.h"
#include "TerminalClient.h"
#include "TerminalServer.h"
#include "platform/Socket.h"

namespace {

int UsageError(const std::string& command, const std::string& reason) {
    PrintError(reason);
    std::fprintf(stderr, "Try 'qbxshare%s%s --help'.\n", command.empty() ? "" : " ",
                 command.c_str());
    return exitUsage;
}

int Fetch(const Options& options) {
    // Pairing ends as a list does: with the files of the server it paired with.
    const bool pair = options.command == "pair";
    const bool list = options.command == "list" || pair;
    // The watcher outlives the client, whose last waits still watch it.
    CTerminalDownloadClient* interrupted = nullptr;
    CSignalWatcher watcher([&interrupted](int) {
        if (interrupted)
            interrupted->Interrupt();
    });
    std::string pairingCode;
    if (pair && !ReadPairingCode(options, watcher.Fd(), pairingCode)) {
        if (!qbx::InterruptPending(watcher.Fd()))
            return exitUsage;
        std::fputc('\n', stderr); // after the prompt
        PrintError("interrupted.");
        return ExitCodeForSignal(CSignalWatcher::Caught());
    }
    FetchRequest request;
    if (!list) {
        request.names.assign(options.operands.begin() + 1, options.operands.end());
        request.all = options.all;
        request.under = options.under;
    }
    const bool progress = !list && isatty(STDERR_FILENO) && options.verbosity != EVerbosity::quiet;
    CTerminalDownloadClient client(list ? CTerminalDownloadClient::Mode::list
                                        : CTerminalDownloadClient::Mode::get,
                                   std::move(request), options.timeoutSeconds, progress);
    client.SetDownloadFolder(options.folder);
    CQBXDownloadClient& engine = client.Engine();
    engine.SetRequestWindow(options.window);
    engine.SetOfferExtension(!options.strict);
    if (options.maxMessageBytes > 0)
        engine.SetMaxMessageBytes(size_t(options.maxMessageBytes));
    engine.SetStallTimeoutMs(options.stallTimeoutMs);
    engine.SetInterruptFd(watcher.Fd());
    interrupted = &client;
    std::string host = options.operands[0];
    uint32_t port = options.port;
    uint32_t announcedSecurePort = 0;
    ResolveHost(host, port, options.portGiven, options.timeoutSeconds, watcher.Fd(),
                &announcedSecurePort);
    if (pair || WantsSecure(options, options.operands[0])) {
        auto failure = std::make_shared<std::string>();
        if (!MakeClientSecure(engine, options.operands[0], failure, pairingCode))
            return exitFailure;
        client.SetConnectFailure(failure);
        port = options.securePortGiven                         ? uint32_t(options.securePort)
               : announcedSecurePort > 0 && !options.portGiven ? announcedSecurePort
                                                               : options.port + 1;
    }
    if (!client.Start(host, port))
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
    if (options.version) {
        std::printf("qbxshare %s\n", QBX_VERSION);
        return exitSuccess;
    }
    SetVerbosity(options.verbosity);
    if (options.help) {
        std::fputs((UsageText(options.command) + SecureUsage(options.command)).c_str(), stdout);
        return exitSuccess;
    }

    // A terminal program needs no window system events, so a lean dispatcher
    // of our own can run its loop; Qt's cost more per chunk than the chunk.
    QCoreApplication::setEventDispatcher(new CEventDispatcher);
    QCoreApplication app(argc, argv);
    if (options.command == "find")
        return Find(options);
    if (options.command == "pairs")
        return Pairs(options);
    return options.command == "serve" ? Serve(options) : Fetch(options);
}
