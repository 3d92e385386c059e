#include "Options.h"

#include <algorithm>
#include <charconv>

namespace {

const std::vector<std::string> kCommands = {"serve", "list", "get"};

bool ParseNumber(const std::string& text, int low, int high, int& value) {
    // Digits only: no sign, blanks or trailing text slip through.
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    int parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error != std::errc() || end != text.data() + text.size() || parsed < low || parsed > high)
        return false;
    value = parsed;
    return true;
}

bool TakesOption(const std::string& command, const std::string& name) {
    if (name == "--port" || name == "--stall-timeout" || name == "--max-message")
        return true;
    if (name == "--timeout")
        return command != "serve";
    return command == "get" && (name == "--to" || name == "--window");
}

} // namespace

std::string ParseOptions(const std::vector<std::string>& args, Options& options) {
    options = Options{};
    if (args.empty())
        return "no command given";
    if (args[0] == "--help" || args[0] == "-h") {
        options.help = true;
        return {};
    }
    if (std::find(kCommands.begin(), kCommands.end(), args[0]) == kCommands.end())
        return "unknown command '" + args[0] + "'";
    options.command = args[0];

    bool operandsOnly = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (operandsOnly || arg.size() < 2 || arg[0] != '-') {
            options.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            operandsOnly = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return {};
        }
        std::string name = arg;
        std::string value;
        const auto equals = arg.find('=');
        if (equals != std::string::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
        }
        if (!TakesOption(options.command, name))
            return "unknown option '" + name + "' for " + options.command;
        if (equals == std::string::npos) {
            if (i + 1 == args.size())
                return "option " + name + " needs a value";
            value = args[++i];
        }
        if (name == "--port") {
            // A server may ask the system for a free port; a client must name one.
            const int low = options.command == "serve" ? 0 : kMinPort;
            int port = 0;
            if (!ParseNumber(value, low, kMaxPort, port))
                return "the port must be an integer from " + std::to_string(low) + " to " +
                       std::to_string(kMaxPort) + ", not '" + value + "'";
            options.port = uint32_t(port);
        } else if (name == "--to") {
            if (value.empty())
                return "the download folder must not be empty";
            options.folder = value;
        } else if (name == "--timeout") {
            if (!ParseNumber(value, 1, kMaxTimeoutSeconds, options.timeoutSeconds))
                return "the time-out must be a number of seconds from 1 to " +
                       std::to_string(kMaxTimeoutSeconds) + ", not '" + value + "'";
        } else if (name == "--stall-timeout") {
            if (!ParseNumber(value, 1, 3600000, options.stallTimeoutMs))
                return "the stall time-out must be from 1 to 3600000 ms, not '" + value + "'";
        } else if (name == "--max-message") {
            if (!ParseNumber(value, 1, 2147483647, options.maxMessageBytes))
                return "the message bound must be from 1 to 2147483647 bytes, not '" + value + "'";
        } else if (name == "--window") {
            if (!ParseNumber(value, 1, kMaxRequestWindow, options.window))
                return "the window must be an integer from 1 to " +
                       std::to_string(kMaxRequestWindow) + ", not '" + value + "'";
        }
    }

    const size_t count = options.operands.size();
    if (options.command == "serve" && count == 0)
        return "serve needs at least one FILE";
    if (options.command == "list" && count != 1)
        return "list needs exactly one HOST";
    if (options.command == "get" && count != 2)
        return "get needs a HOST and a NAME";
    return {};
}

std::string UsageText(const std::string& command) {
    const std::string ports = std::to_string(kMinPort) + " to " + std::to_string(kMaxPort) +
                              " (default " + std::to_string(kDefaultPort) + ")";
    if (command == "serve")
        return "Usage: qbxshare serve [--port N] FILE...\n"
               "\n"
               "Shares the FILEs, the first one at the top of the list, and serves one\n"
               "client at a time. Prints the activity log to standard output, oldest line\n"
               "first. SIGINT or SIGTERM stops the server.\n"
               "\n"
               "  --port N   the port to listen on, " +
               ports +
               ";\n"
               "             0 takes a free one from 1024 up, which the start line names\n"
               "  --stall-timeout MS\n"
               "             how long a client may stall in the middle of a message before\n"
               "             it is dropped (default 30000)\n"
               "  --max-message BYTES\n"
               "             the memory one message of a client may cost before the\n"
               "             client is dropped (default 1048576)\n";
    if (command == "list")
        return "Usage: qbxshare list [--port N] HOST\n"
               "\n"
               "Prints the files that the server at HOST shares, one a line.\n"
               "\n"
               "  --port N   the server's port, " +
               ports +
               "\n"
               "  --timeout SECONDS\n"
               "             how long to wait for the connection and for the list\n"
               "             (default 30)\n"
               "  --max-message BYTES\n"
               "             the memory one message of the server may cost before the\n"
               "             connection is given up (default 67108864)\n";
    if (command == "get")
        return "Usage: qbxshare get [--port N] [--to DIR] [--timeout SECONDS] [--window N] HOST "
               "NAME\n"
               "\n"
               "Downloads NAME from the server at HOST into DIR. NAME is a file exactly as\n"
               "'qbxshare list' prints it, or the final part of exactly one of them.\n"
               "\n"
               "  --port N           the server's port, " +
               ports +
               "\n"
               "  --to DIR           the download folder (default: the current folder)\n"
               "  --timeout SECONDS  how long to wait for the connection and for each\n"
               "                     answer of the server (default 30)\n"
               "  --window N         chunk requests kept in flight, 1 to " +
               std::to_string(kMaxRequestWindow) +
               " (default 1);\n"
               "                     more than 1 pays off on a network with delay\n"
               "  --stall-timeout MS how long the server may stall in the middle of a\n"
               "                     message before the connection is given up (default 30000)\n"
               "  --max-message BYTES\n"
               "                     the memory one message of the server may cost before the\n"
               "                     connection is given up (default 67108864)\n";
    return "Usage: qbxshare COMMAND [OPTIONS] ...\n"
           "\n"
           "Commands:\n"
           "  serve [--port N] FILE...        share files\n"
           "  list [--port N] HOST            list the files a server shares\n"
           "  get [OPTIONS] HOST NAME         download a shared file\n"
           "\n"
           "'qbxshare COMMAND --help' describes a command.\n";
}
