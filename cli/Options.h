// The command line of qbxshare: one command, its options and its operands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "AddressFilter.h"
#include "Console.h"
#include "QBXDownloadClient.h"
#include "QBXFileServer.h"
#include "QBXShareProtocol.h"

inline constexpr int kDefaultTimeoutSeconds = 30;
inline constexpr int kMaxTimeoutSeconds = 86400;
inline constexpr int kDefaultFindWaitSeconds = 2;
inline constexpr int kMaxFindWaitSeconds = 3600;
inline constexpr int kDefaultMaxClients = CQBXFileServer::kDefaultMaxClients;
inline constexpr int kDefaultMaxPerAddress = CQBXFileServer::kDefaultMaxPerAddress;
inline constexpr int kMaxClientsBound = 65536;

enum ExitCode : int { exitSuccess = 0, exitFailure = 1, exitUsage = 2 };
// A command that SIGINT or SIGTERM ended exits as a shell reports a program
// that the signal killed: 130, 143.
constexpr int ExitCodeForSignal(int signal) {
    return 128 + signal;
}

struct Options {
    std::string command; // "serve", "list", "get", "find", "pair" or "pairs"; empty for --help
    bool help = false;
    bool version = false;                      // --version, -V
    EVerbosity verbosity = EVerbosity::normal; // -q, -v
    uint32_t port = uint32_t(kDefaultPort);
    bool portGiven = false; // an announced server's own port gives way to --port
    std::string folder = ".";
    int timeoutSeconds = kDefaultTimeoutSeconds;
    int window = CQBXDownloadClient::kDefaultRequestWindow;
    int stallTimeoutMs = 0;                    // --stall-timeout; 0 keeps the engines' default
    int maxMessageBytes = 0;                   // --max-message; 0 keeps the engines' default
    bool all = false;                          // get --all: every file the server lists
    bool strict = false;                       // get --strict: no offer, an original client's bytes
    std::string under;                         // get --under: with --all, only below this folder
    int waitSeconds = kDefaultFindWaitSeconds; // find --wait
    int maxClients = kDefaultMaxClients;       // serve --max-clients
    int maxPerAddress = kDefaultMaxPerAddress; // serve --max-per-address
    CAddressFilter allow;                      // serve --allow: the clients admitted
    std::vector<std::string> operands;
    // The secure port: serve --secure-port, and for list, get and pair the
    // server's; -1 for the default (the plain port + 1).
    int securePort = -1;
    bool securePortGiven = false;
    bool pairedOnly = false; // serve --paired-only: no plain listener
    bool web = false;        // serve --web: the browser port too
    int webPort = -1;        // its port; -1 for the default (the plain port + 2)
    bool secure = false;     // list/get --secure
    std::string code;        // pair --code
    std::string forget;      // pairs --forget NAME
};

// Fills `options` from the arguments after the program name; returns the
// reason when they are not a valid command line, empty otherwise.
std::string ParseOptions(const std::vector<std::string>& args, Options& options);

// The help text of a command, or of the program for an empty command.
std::string UsageText(const std::string& command);
