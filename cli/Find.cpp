#include "Find.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <arpa/inet.h>
#include <cstdio>

#include "Console.h"
#include "Discovery.h"
#include "DisplayText.h"
#include "HostLookup.h"
#include "SignalWatcher.h"

namespace {

// How long `list` and `get` look for an announced name: past what a
// responder needs to hear a server on the local network.
constexpr int kNameLookupMs = 3000;

// Until the browser knows whether a responder answers; that takes at most
// the probe's bound, which its own timer keeps.
void WaitForProbe(const CServiceBrowser& browser) {
    while (browser.IsProbing())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// Address, port, host and name; the host has no blank, so the name is
// everything after the third blank.
std::string Described(const SFoundServer& server) {
    std::string host = server.host.empty() ? "?" : EscapeControlBytes(server.host);
    for (size_t at = 0; (at = host.find(' ', at)) != std::string::npos;)
        host.replace(at, 1, "\\x20");
    return server.address + " " + std::to_string(server.port) + " " + host + " " +
           EscapeControlBytes(server.name);
}

void ResolveAnnouncedName(std::string& host, uint32_t& port, bool portGiven, uint32_t* securePort) {
    QEventLoop loop;
    bool found = false;
    SFoundServer server;
    CServiceBrowser browser([&] {
        for (const SFoundServer& candidate : browser.Servers()) {
            if (candidate.name == host || EscapeControlBytes(candidate.name) == host) {
                server = candidate;
                found = true;
                break;
            }
        }
        if (found || browser.IsSettled() || (!browser.HasResponder() && !browser.IsProbing()))
            loop.quit();
    });
    WaitForProbe(browser);
    if (!browser.HasResponder())
        return;
    if (!found) {
        QTimer::singleShot(kNameLookupMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!found)
        return;
    host = server.address;
    if (!portGiven)
        port = server.port;
    if (securePort)
        *securePort = server.securePort;
}

} // namespace

int Find(const Options& options) {
    QEventLoop loop;
    // A signal ends the looking; what was found by then is still printed.
    CSignalWatcher watcher([&loop](int) { loop.quit(); });
    CServiceBrowser browser;
    WaitForProbe(browser);
    if (!browser.HasResponder()) {
        PrintError("no mDNS responder is running");
        return exitFailure;
    }
    PrintNote("looking for servers for " + std::to_string(options.waitSeconds) + " s");
    // Servers keep coming in for the whole wait, from the network as well as
    // from the responder's cache; the list is printed once at the end. No
    // wait at all still takes what the responder knows already.
    QTimer settled;
    if (options.waitSeconds == 0) {
        QObject::connect(&settled, &QTimer::timeout, [&] {
            if (browser.IsSettled() || !browser.HasResponder())
                loop.quit();
        });
        settled.start(10);
        QTimer::singleShot(kNameLookupMs, &loop, &QEventLoop::quit);
    } else {
        QTimer::singleShot(options.waitSeconds * 1000, &loop, &QEventLoop::quit);
    }
    // A signal during the probe came before the loop could take its quit.
    if (CSignalWatcher::Caught() == 0)
        loop.exec();
    for (const SFoundServer& server : browser.Servers())
        PrintResult(Described(server));
    for (const SFoundServer& server : browser.Unusable())
        PrintError("not usable, its port is not from " + std::to_string(kMinPort) + " to " +
                   std::to_string(kMaxPort) + ": " + Described(server));
    if (const int signal = CSignalWatcher::Caught(); signal != 0) {
        PrintError("interrupted.");
        return ExitCodeForSignal(signal);
    }
    return exitSuccess;
}

void ResolveHost(std::string& host, uint32_t& port, bool portGiven, int timeoutSeconds,
                 int interruptFd, uint32_t* securePort) {
    in_addr address{};
    if (host.empty() || inet_pton(AF_INET, host.c_str(), &address) == 1)
        return;
    // A name that the machine knows is never taken over by an announcement,
    // which anyone on the network may make.
    std::string found;
    const ELookup lookup = LookUpIPv4(host, timeoutSeconds * 1000, interruptFd, found);
    if (lookup == ELookup::found)
        host = found;
    if (lookup != ELookup::none || IsOwnHostName(host))
        return;
    ResolveAnnouncedName(host, port, portGiven, securePort);
}
