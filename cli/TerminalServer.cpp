#include "TerminalServer.h"

#include <QCoreApplication>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Console.h"
#include "Discovery.h"
#include "DisplayText.h"
#include "LocalAddresses.h"
#include "PairedListener.h"
#include "QBXFileServer.h"
#include "QBXServerTexts.h"
#include "SecureCommands.h"
#include "SecurePeers.h"
#include "ServerEventText.h"
#include "SharedTree.h"
#include "SignalWatcher.h"

namespace {

// Nobody is there to answer a box: its text is shown and it closes at once.
class CTerminalServerView : public IFileServerObserver {
public:
    explicit CTerminalServerView(std::vector<std::string> files) : m_files(std::move(files)) {}

    std::vector<std::string> GetSharedFiles() const override { return m_files; }
    void OnServerEvent(const SServerEvent& event) override {
        PrintNews(ActivityLine(event));
        if (event.kind != EServerEvent::clientDisconnected)
            return;
        if (const SServerBox box = DepartureBox(event.reason); box.text)
            PrintError(box.text);
    }
    void UpdateControls() override {}

private:
    std::vector<std::string> m_files;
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
    if (secure)
        paired.ReportStarted();
    const uint16_t securePort = uint16_t(paired.Server().GetListeningPort());
    // Where a client of another machine connects: the plain port, or with
    // --paired-only the one port there is.
    PrintAddresses(options.pairedOnly ? securePort : uint32_t(server.m_port));
    announcer.SetSecure(securePort, paired.Fingerprint().substr(0, 16));
    announcer.Announce(options.pairedOnly ? securePort : uint16_t(server.m_port));
    return QCoreApplication::exec();
}
