// The command line of qbxshare: one command, its options and its operands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QBXDownloadClient.h"
#include "QBXShareProtocol.h"

inline constexpr int kDefaultTimeoutSeconds = 30;
inline constexpr int kMaxTimeoutSeconds = 86400;
inline constexpr int kMaxRequestWindow = CQBXDownloadClient::kMaxRequestWindow;

enum ExitCode : int { exitSuccess = 0, exitFailure = 1, exitUsage = 2 };

struct Options {
    std::string command; // "serve", "list" or "get"; empty for qbxshare --help
    bool help = false;
    uint32_t port = uint32_t(kDefaultPort);
    std::string folder = ".";
    int timeoutSeconds = kDefaultTimeoutSeconds;
    int window = 1;
    int stallTimeoutMs = 0;  // --stall-timeout; 0 keeps the engines' default
    int maxMessageBytes = 0; // --max-message; 0 keeps the engines' default
    std::vector<std::string> operands;
};

// Fills `options` from the arguments after the program name; returns the
// reason when they are not a valid command line, empty otherwise.
std::string ParseOptions(const std::vector<std::string>& args, Options& options);

// The help text of a command, or of the program for an empty command.
std::string UsageText(const std::string& command);
