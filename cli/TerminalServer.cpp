#include "TerminalServer.h"

#include <QCoreApplication>
#include <csignal>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "Console.h"
#include "Discovery.h"
#include "DisplayText.h"
#include "EnterKey.h"
#include "LocalAddresses.h"
#include "PairedListener.h"
#include "QBXFileServer.h"
#include "QBXServerTexts.h"
#include "QrCode.h"
#include "SecureCommands.h"
#include "SecurePeers.h"
#include "ServerEventText.h"
#include "SharedTree.h"
#include "SignalWatcher.h"
#include "WebAddresses.h"
#include "WebShare.h"
#include "WebTexts.h"

namespace {

// Nobody is there to answer a box: its text is shown and it closes at once.
class CTerminalServerView : public IFileServerObserver {
public:
    explicit CTerminalServerView(std::vector<std::string> files) : m_files(std::move(files)) {}

    std::vector<std::string> GetSharedFiles() const override { return m_files; }
    void OnServerEvent(const SServerEvent& event) override {
        if (event.kind == EServerEvent::pairingClosed) {
            PrintNews(ActivityLine(event) + m_reopenHint);
            return;
        }
        PrintNews(ActivityLine(event));
        if (event.kind != EServerEvent::clientDisconnected)
            return;
        if (const SServerBox box = DepartureBox(event.reason); box.text)
            PrintError(box.text);
    }
    void UpdateControls() override {}

    // How pairing opens again, said when it closes.
    void SetReopenHint(bool enterKey) {
        const std::string signal = "SIGUSR1 (kill -USR1 " + std::to_string(getpid()) + ")";
        m_reopenHint = enterKey ? " Press Enter or send " + signal + " to open it again."
                                : " Send " + signal + " to open it again.";
    }

private:
    std::vector<std::string> m_files;
    std::string m_reopenHint;
};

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

// The port for paired clients, saying why on standard error when it cannot
// open.
bool StartPaired(CPairedListener& paired, uint32_t port) {
    if (const CStatus identity = paired.LoadIdentity(); !identity) {
        PrintError(identity.Failure().Text());
        return false;
    }
    if (!paired.Start(int32_t(port))) {
        PrintError(FormatText(kTextSecureCannotStart, int(port)));
        return false;
    }
    return true;
}

// After the start lines: where clients on other machines reach `port`.
void PrintAddresses(uint32_t port) {
    const CResult<std::vector<uint32_t>> addresses = ReachableIPv4Addresses();
    if (!addresses) {
        PrintError(addresses.Failure().Text());
        return;
    }
    for (const uint32_t address : addresses.Value())
        PrintNews(ClientsConnectText(address, port));
}

// The browser port's addresses, each with its QR code on a terminal.
void PrintBrowserAddresses(const CWebShare& web) {
    if (Verbosity() == EVerbosity::quiet)
        return;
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

// Browsers: the same list, read only, on a port of its own (the plain port
// + 2 unless given). False, said on standard error, when it cannot open.
bool StartBrowserPort(CWebShare& web, const Options& options, uint32_t plainPort,
                      const std::vector<std::string>& paths) {
    web.SetAllowedClients(options.allow);
    web.Bounds().SetMaxClients(options.maxClients);
    web.Bounds().SetMaxPerAddress(options.maxPerAddress);
    web.SetStallTimeoutMs(options.stallTimeoutMs);
    web.SetServerName(ServerName());
    const int port = options.webPort >= 0 ? options.webPort : int(plainPort) + 2;
    if (const CStatus started = web.Start(uint16_t(port), paths); !started) {
        PrintError("browsers cannot be served: " + started.Failure().Text());
        return false;
    }
    PrintNews("Browsers are served at port " + std::to_string(web.Port()) + ".");
    PrintBrowserAddresses(web);
    return true;
}

} // namespace

int Serve(const Options& options) {
    std::vector<std::string> paths;
    if (!CollectSharedPaths(options.operands, paths, stderr))
        return exitUsage;
    // A list the client would refuse as too large must not wait for clients.
    const uint64_t cost = FileListCost(paths);
    if (cost > kClientMessageBound) {
        PrintError("the list of " + std::to_string(paths.size()) + " files takes " +
                   std::to_string(cost) + " bytes in one message, more than a client accepts (" +
                   std::to_string(kClientMessageBound) + "); share fewer files.");
        return exitUsage;
    }
    PrintNote("sharing " + std::to_string(paths.size()) + " files");

    // The watcher outlives the servers, whose last waits still watch it.
    std::function<void()> onSignal;
    CSignalWatcher watcher([&onSignal](int) { onSignal(); });
    CTerminalServerView view(std::move(paths));
    CQBXFileServer server(view);
    // Paired clients have a listener of their own, with the same list.
    CPairedListener paired(kProgramName, view);
    for (CQBXFileServer* each : {&server, &paired.Server()}) {
        each->SetAllowedClients(options.allow);
        if (options.maxMessageBytes > 0)
            each->SetMaxMessageBytes(size_t(options.maxMessageBytes));
        each->SetStallTimeoutMs(options.stallTimeoutMs);
        each->SetInterruptFd(watcher.Fd());
        each->SetMaxClients(options.maxClients);
        each->SetMaxUsersPerAddress(options.maxPerAddress);
    }
    CServiceAnnouncer announcer([](const std::string& name) {
        PrintNews("Announced on the local network as \"" + EscapeControlBytes(name) + "\".");
    });
    onSignal = [&server, &paired, &announcer] {
        if (!server.IsStarted() && !paired.IsStarted())
            return;
        // One line says the server stopped, for both listeners.
        if (server.IsStarted()) {
            server.StopServer();
            paired.Stop(true);
        } else {
            paired.Stop(false);
        }
        announcer.Withdraw();
        QCoreApplication::exit(exitSuccess);
    };
    if (!options.pairedOnly && !Listen(server, options.port)) {
        PrintError(kTextCannotStart);
        return exitFailure;
    }
    // Both listeners are up before the first line: whoever reads the start
    // line finds the whole server there.
    const uint32_t plainPort = options.pairedOnly ? options.port : uint32_t(server.m_port);
    const bool secure = StartPaired(paired, SecurePortFor(options, plainPort));
    if (!secure && options.pairedOnly)
        return exitFailure;
    if (!options.pairedOnly) {
        server.TakeSharedList();
        // With --port 0 the start line names the port that was taken.
        server.ReportStarted();
    }
    // Pairing opens with the start, and again at the operator's request.
    const auto openPairing = [&paired] {
        if (paired.IsStarted())
            paired.OpenPairing();
    };
    CSignalWatcher requests({SIGUSR1}, [&openPairing](int) { openPairing(); });
    CEnterKeyWatcher enter(openPairing);
    view.SetReopenHint(enter.IsWatching());
    if (secure) {
        paired.ReportStarted();
        paired.OpenPairing();
    }
    const uint16_t securePort = uint16_t(paired.Server().GetListeningPort());
    // Where a client of another machine connects: the plain port, or with
    // --paired-only the one port there is.
    PrintAddresses(options.pairedOnly ? securePort : uint32_t(server.m_port));
    CWebShare web([](const SWebEvent& event) { PrintNews(WebEventText(event)); });
    // SIGUSR2: a new token, and the addresses printed again.
    CSignalWatcher renewal({SIGUSR2}, [&web](int) {
        if (!web.IsStarted())
            return;
        web.RenewToken();
        PrintNews("A new browser token: the addresses printed before no longer work.");
        PrintBrowserAddresses(web);
    });
    if (options.web && !StartBrowserPort(web, options, plainPort, view.GetSharedFiles()))
        return exitFailure;
    announcer.SetSecure(securePort, paired.Fingerprint().substr(0, 16));
    announcer.Announce(options.pairedOnly ? securePort : uint16_t(server.m_port));
    return QCoreApplication::exec();
}
