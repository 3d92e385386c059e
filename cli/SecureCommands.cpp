/*
 * Carries the client side of paired TLS connections for the command line, plus the listing and
 * removal of pins and the related help texts. The pin store found through kProgramName links the
 * parts: WantsSecure looks a host up in it, the gates MakeClientSecure installs are given its
 * path, and Pairs prints or trims it. For a new pairing, the digits ReadPairingCode yields are
 * what MakeClientSecure takes as its pairing code; an empty code means that only an existing pin
 * is to be relied on. Failures are printed where they occur, so callers need only the result.
 */
#include "SecureCommands.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

#include "Console.h"
#include "DisplayText.h"
#include "Identity.h"
#include "PairingCode.h"
#include "PinStore.h"
#include "SecurePeers.h"
#include "SecureUsage.h"
#include "platform/Socket.h"

namespace {

// A line of standard input, without its end; false at the input's end with
// nothing typed, or once `interruptFd` is readable. Read a byte at a time,
// as a terminal hands over a whole line anyway, so that a signal is seen
// however long the person takes.
bool ReadLine(int interruptFd, std::string& line) {
    // Characters past this length are dropped, but reading goes on to the newline, so an overlong
    // line is consumed whole and memory use stays bounded.
    constexpr size_t kLongest = 255;
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {interruptFd, POLLIN, 0}};
        // A negative interruptFd leaves only standard input to be watched. The wait has no time
        // limit.
        if (poll(fds, interruptFd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // Looked at before standard input, so an interrupt wins when both are ready, and a partly
        // typed line is not accepted.
        if (interruptFd >= 0 && fds[1].revents != 0)
            return false;
        char c = 0;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        // At the end of the input, a last line without a newline still counts: "482193" piped in
        // without one is returned as a line.
        if (n <= 0)
            return !line.empty();
        if (c == '\n')
            return true;
        if (line.size() < kLongest)
            line += c;
    }
}

} // namespace

// An explicit port wins; otherwise a plain port of 6000 gives 6001. A plain port of 0 stays 0, as
// adding one would name port 1. securePort is read only when securePortGiven is set, so its
// default of -1 is not turned into a huge unsigned number.
uint32_t SecurePortFor(const Options& options, uint32_t plainPort) {
    if (options.securePortGiven)
        return uint32_t(options.securePort);
    return plainPort == 0 ? 0 : plainPort + 1;
}

// The pin store is opened only when --secure was not given. The lookup asks for the server role,
// as the same store also holds pins of clients.
bool WantsSecure(const Options& options, const std::string& host) {
    if (options.secure)
        return true;
    CPinStore store(CPinStore::PathFor(kProgramName));
    std::string error;
    // Pins that cannot be read cannot say the host is not paired: the secure
    // way then tells why, where the clear would have gone round the pin.
    if (!store.Load(error))
        return true;
    return store.FindByName(CPin::ERole::server, host) != nullptr;
}

// Returns true once the client has its TLS context and gate; on false the reason is already
// printed and SetSecure was not called. It only prepares the client: the check of the peer's
// certificate happens later, when the gate runs on a session.
bool MakeClientSecure(CQBXClient& client, const std::string& serverName,
                      std::shared_ptr<std::string> failure, const std::string& pairingCode) {
    std::shared_ptr<CQBXTlsContext> context;
    std::string fingerprint, error;
    if (!securepeers::MakeContext(kProgramName, CQBXTlsContext::ERole::client, context, fingerprint,
                                  error)) {
        PrintError(error);
        return false;
    }
    // Without a code the gate gets no pairing step, so it has nothing but the stored pins to go
    // by.
    if (pairingCode.empty()) {
        client.SetSecure(context, MakePinnedServerGate(CPinStore::PathFor(kProgramName), serverName,
                                                       nullptr, failure));
        return true;
    }
    CQBXClient::Gate pair = MakePinnedServerGate(CPinStore::PathFor(kProgramName), serverName,
                                                 securepeers::ClientPairing(pairingCode), failure);
    // Wraps the pairing gate so that the news is printed only after it has accepted the session,
    // and its refusal is passed on unchanged. Both captures are copies because the lambda is kept
    // by the client and runs after this function has returned.
    client.SetSecure(context, [pair, serverName](CQBXTlsSession& session) {
        if (!pair(session))
            return false;
        PrintNews("Paired with " + EscapeControlBytes(serverName) + "; its fingerprint: " +
                  secure::FingerprintForDisplay(secure::Fingerprint(session.PeerCertificate())));
        return true;
    });
    return true;
}

// Takes the code from --code or else from standard input. `code` is written only on success; after
// a false return it still holds what the caller put there.
bool ReadPairingCode(const Options& options, int interruptFd, std::string& code) {
    std::string typed = options.code;
    if (typed.empty()) {
        // The prompt goes to standard error, which keeps it out of redirected standard output, and
        // is flushed because it does not end in a newline.
        std::fputs("Pairing code shown by the server: ", stderr);
        std::fflush(stderr);
        if (!ReadLine(interruptFd, typed)) {
            // A signal also ends ReadLine with false; the person who pressed Ctrl-C is not told
            // that a code is missing.
            if (!qbx::InterruptPending(interruptFd))
                PrintError("no pairing code was given");
            return false;
        }
        // ReadLine removes only the newline, so input with CRLF line ends still carries a carriage
        // return here.
        while (!typed.empty() && typed.back() == '\r')
            typed.pop_back();
    }
    const std::optional<std::string> digits = CPairingCode::Parse(typed);
    if (!digits) {
        PrintError("a pairing code is 6 digits, as the server shows it ('482 193')");
        return false;
    }
    code = *digits;
    return true;
}

// With --forget it removes pins and prints no list; otherwise it prints one line for each pin, and
// nothing at all for an empty store, which still counts as success.
int Pairs(const Options& options) {
    const std::string path = CPinStore::PathFor(kProgramName);
    std::string error;
    if (!options.forget.empty()) {
        size_t forgotten = 0;
        // The callback works on the store that Update hands it and reports whether anything was
        // removed. The count is captured by reference so that, after Update has succeeded, a name
        // that matched nothing can be told from a removal.
        const auto forget = [&](CPinStore& store) {
            forgotten = store.Forget(options.forget);
            return forgotten > 0;
        };
        if (!CPinStore::Update(path, forget, error, CPinStore::kAnySize)) {
            PrintError(error);
            return exitFailure;
        }
        if (forgotten == 0) {
            PrintError("no paired peer is named '" + EscapeControlBytes(options.forget) + "'");
            return exitFailure;
        }
        PrintNews("Forgot " + EscapeControlBytes(options.forget) + ".");
        return exitSuccess;
    }
    CPinStore store(path);
    if (!store.Load(error, CPinStore::kAnySize)) {
        PrintError(error);
        return exitFailure;
    }
    // The name comes last because it is free text and may contain spaces; the columns before it
    // keep their places. It is escaped, as control bytes in it would otherwise reach the terminal.
    for (const CPin& pin : store.Pins()) {
        PrintResult(std::string(pin.role == CPin::ERole::server ? "server" : "client") + "  " +
                    secure::FormatUtc(pin.firstPaired) + "  " +
                    secure::FingerprintForDisplay(pin.fingerprint) + "  " +
                    EscapeControlBytes(pin.name));
    }
    return exitSuccess;
}

// Any command other than "pairs" gets the text for "pair". The defaults quoted in it are plain
// text, so the 30 seconds, for one, must be edited by hand when kDefaultTimeoutSeconds changes.
std::string PairingUsage(const std::string& command) {
    if (command == "pairs")
        return "Usage: qbxshare pairs [--forget NAME]\n"
               "\n"
               "Lists the peers this program has paired with, one a line: what the peer\n"
               "was (server or client), when it was first paired, its fingerprint and its\n"
               "name.\n"
               "\n"
               "  --forget NAME   removes every pin of that NAME instead; a secure\n"
               "                  connection with that peer then needs a new pairing\n";
    return "Usage: qbxshare pair [--code CODE] [--port N] [--secure-port N] [--timeout SECONDS]\n"
           "                     HOST\n"
           "\n"
           "Pairs with the server at HOST: the server shows a 6-digit code while its\n"
           "operator has pairing open (qbxshare serve: at its start, then on Enter or\n"
           "SIGUSR1; the server window: Pair a new client), for 2 minutes, and that code\n"
           "is typed here (or given with --code). Both sides then keep the other's\n"
           "certificate, and get and list on the port for paired clients need no code\n"
           "again. The code never crosses the network.\n"
           "\n"
           "  --code CODE       the code, instead of typing it\n"
           "  --port N          the server's plain port, from which the default of\n"
           "                    --secure-port follows (default 6000)\n"
           "  --secure-port N   the server's port for paired clients (default: --port + 1,\n"
           "                    or the one the server announces)\n"
           "  --timeout SECONDS how long to wait for the connection and for the list\n"
           "                    (default 30)\n";
}

// A section to put after a command's own help, hence the leading blank line. Commands without
// secure options get an empty string, so the result can be appended without a check.
std::string SecureUsage(const std::string& command) {
    if (command == "serve")
        return "\n"
               "Paired clients are served over TLS on a second port as well, with the same\n"
               "list; only a client that has paired ('qbxshare pair') is listed anything.\n"
               "Pairing is open for 2 minutes from the start, with the code printed; Enter\n"
               "(when standard input is a terminal) or SIGUSR1 opens it again.\n"
               "  --secure-port N   that port (default: --port + 1; 0 takes a free one,\n"
               "                    which its start line names)\n"
               "  --paired-only     no plain port: only paired clients are served\n";
    if (command == "list" || command == "get")
        return "\n"
               "  --secure          over TLS to the server's port for paired clients; a\n"
               "                    server paired under the name HOST is always reached so\n"
               "  --secure-port N   that port (default: --port + 1, or the announced one)\n";
    return {};
}
