// qbxshare: serve files and folders, list a server's files, download them, on a terminal.
#include <QCoreApplication>
#include <QTimer>

#include "EventDispatcher.h"
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Discovery.h"
#include "DisplayText.h"
#include "Find.h"
#include "Options.h"
#include "PairingCode.h"
#include "QBXServerTexts.h"
#include "QrCode.h"
#include "SecureCommands.h"
#include "SecureUsage.h"
#include "SharedTree.h"
#include "SignalWatcher.h"
#include "TerminalClient.h"
#include "TerminalServer.h"
#include "WebAddresses.h"
#include "WebShare.h"
#include "WebTexts.h"
#include "platform/Socket.h"

namespace {

int UsageError(const std::string& command, const std::string& reason) {
    std::fprintf(stderr, "qbxshare: %s\n", reason.c_str());
    std::fprintf(stderr, "Try 'qbxshare%s%s --help'.\n", command.empty() ? "" : " ",
                 command.c_str());
    return exitUsage;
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

// The browser port's addresses, each with its QR code on a terminal.
void PrintBrowserAddresses(const CWebShare& web) {
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    std::string text;
    for (const std::string& url : BrowserUrls(web.Port(), web.PagePath())) {
        text += "Open in a browser: " + url + "\n";
        if (!terminal)
            continue;
        const CResult<CQrCode> code = CQrCode::Encode(url);
        if (!code)
            continue;
        for (const std::string& line : code.Value().TerminalLines(2, true))
            text += line + "\n";
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string ServerName() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return std::string("QBX Share on ") + host;
}

int Serve(const Options& options) {
    std::vector<std::string> paths;
    if (!CollectSharedPaths(options.operands, paths, stderr))
        return exitUsage;
    // A list the client would refuse as too large must not wait for clients.
    const uint64_t cost = FileListCost(paths);
    if (cost > kClientMessageBound) {
        std::fprintf(stderr,
                     "qbxshare: the list of %zu files takes %llu bytes in one message, more than "
                     "a client accepts (%llu); share fewer files.\n",
                     paths.size(), static_cast<unsigned long long>(cost),
                     static_cast<unsigned long long>(kClientMessageBound));
        return exitUsage;
    }

    // The watcher outlives the server, whose last waits still watch it.
    std::function<void()> onSignal;
    CSignalWatcher watcher([&onSignal](int) { onSignal(); });
    CTerminalFileServer server(paths);
    // Paired clients have a listener of their own, with the same list.
    CTerminalFileServer secureServer(std::move(paths));
    for (CTerminalFileServer* each : {&server, &secureServer}) {
        each->SetAllowedClients(options.allow);
        if (options.maxMessageBytes > 0)
            each->SetMaxMessageBytes(size_t(options.maxMessageBytes));
        each->SetStallTimeoutMs(options.stallTimeoutMs);
        each->SetInterruptFd(watcher.Fd());
        each->SetMaxClients(options.maxClients);
        each->SetMaxUsersPerAddress(options.maxPerAddress);
    }
    CServiceAnnouncer announcer([](const std::string& name) {
        const std::string line =
            "Announced on the local network as \"" + EscapeControlBytes(name) + "\".\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    });
    onSignal = [&server, &secureServer, &announcer] {
        if (!server.IsStarted() && !secureServer.IsStarted())
            return;
        // One line says the server stopped, for both listeners.
        if (server.IsStarted()) {
            server.StopServer();
            secureServer.Stop();
        } else {
            secureServer.StopServer();
        }
        announcer.Withdraw();
        QCoreApplication::exit(exitSuccess);
    };
    if (!options.pairedOnly && !Listen(server, options.port)) {
        std::fprintf(stderr, "%s\n", kTextCannotStart);
        return exitFailure;
    }
    QTimer renewCode;
    renewCode.setSingleShot(true);
    CPairingCode pairingCode([&secureServer, &renewCode](const std::string& shown) {
        secureServer.AddActivity("Pairing code: " + shown);
    });
    // A code is shown anew when it expires, whether or not anyone tried it.
    const auto scheduleRenewal = [&renewCode, &pairingCode] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            pairingCode.Expiry() - CPairingCode::Clock::now());
        renewCode.start(int(std::max<int64_t>(left.count(), 0)) + 10);
    };
    QObject::connect(&renewCode, &QTimer::timeout, [&pairingCode, &scheduleRenewal] {
        pairingCode.Renew();
        scheduleRenewal();
    });
    // Both listeners are up before the first line: whoever reads the start
    // line finds the whole server there.
    std::string fingerprint;
    const uint32_t plainPort = options.pairedOnly ? options.port : uint32_t(server.m_port);
    const bool secure = StartSecureListener(secureServer, SecurePortFor(options, plainPort),
                                            pairingCode, fingerprint);
    if (!secure && options.pairedOnly)
        return exitFailure;
    if (!options.pairedOnly) {
        server.TakeSharedList();
        // With --port 0 the start line names the port that was taken.
        server.AddActivity(FormatText(kTextServerStarted, int(server.m_port)));
        server.UpdateControls();
    }
    if (secure) {
        secureServer.TakeSharedList();
        ReportSecureListener(secureServer, pairingCode, fingerprint);
        scheduleRenewal();
    }
    // Browsers: the same list, read only, on a port of its own.
    CWebShare web([&server](const SWebEvent& event) { server.AddActivity(WebEventText(event)); });
    CSignalWatcher renewal(
        [&web](int) {
            if (!web.IsStarted())
                return;
            web.RenewToken();
            std::fputs("A new browser token: the addresses printed before no longer work.\n",
                       stdout);
            PrintBrowserAddresses(web);
        },
        CSignalWatcher::Watched::renew);
    if (options.web) {
        web.SetAllowedClients(options.allow);
        web.Bounds().SetMaxClients(options.maxClients);
        web.Bounds().SetMaxPerAddress(options.maxPerAddress);
        web.SetStallTimeoutMs(options.stallTimeoutMs);
        web.SetServerName(ServerName());
        const int webPort = options.webPort >= 0 ? options.webPort : int(plainPort) + 2;
        const CStatus started = web.Start(uint16_t(webPort), server.GetSharedFiles());
        if (!started) {
            std::fprintf(stderr, "qbxshare: browsers cannot be served: %s\n",
                         started.Failure().Text().c_str());
            return exitFailure;
        }
        server.AddActivity("Browsers are served at port " + std::to_string(web.Port()) + ".");
        PrintBrowserAddresses(web);
    }
    const uint16_t securePort = uint16_t(secureServer.GetListeningPort());
    announcer.SetSecure(securePort, fingerprint.substr(0, 16));
    announcer.Announce(options.pairedOnly ? securePort : uint16_t(server.m_port));
    return QCoreApplication::exec();
}

int Fetch(const Options& options) {
    // Pairing ends as a list does: with the files of the server it paired with.
    const bool pair = options.command == "pair";
    const bool list = options.command == "list" || pair;
    std::string pairingCode;
    if (pair && !ReadPairingCode(options, pairingCode))
        return exitUsage;
    FetchRequest request;
    if (!list) {
        request.names.assign(options.operands.begin() + 1, options.operands.end());
        request.all = options.all;
        request.under = options.under;
    }
    // The watcher outlives the client, whose last waits still watch it.
    CTerminalDownloadClient* interrupted = nullptr;
    CSignalWatcher watcher([&interrupted](int) {
        if (interrupted)
            interrupted->Interrupt();
    });
    CTerminalDownloadClient client(
        list ? CTerminalDownloadClient::Mode::list : CTerminalDownloadClient::Mode::get,
        std::move(request), options.timeoutSeconds, !list && isatty(STDERR_FILENO));
    client.m_strDownloadFolder = options.folder;
    client.SetRequestWindow(options.window);
    client.SetOfferExtension(!options.strict);
    if (options.maxMessageBytes > 0)
        client.SetMaxMessageBytes(size_t(options.maxMessageBytes));
    client.SetStallTimeoutMs(options.stallTimeoutMs);
    client.SetInterruptFd(watcher.Fd());
    interrupted = &client;
    std::string host = options.operands[0];
    uint32_t port = options.port;
    uint32_t announcedSecurePort = 0;
    ResolveHost(host, port, options.portGiven, options.timeoutSeconds, watcher.Fd(),
                &announcedSecurePort);
    if (pair || WantsSecure(options, options.operands[0])) {
        auto failure = std::make_shared<std::string>();
        if (!MakeClientSecure(client, options.operands[0], failure, pairingCode))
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

    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("qbxshare %s\n", QBX_VERSION);
        return exitSuccess;
    }
    Options options;
    const std::string error =
        ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options);
    if (!error.empty())
        return UsageError(options.command, error);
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
