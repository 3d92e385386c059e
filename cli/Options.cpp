/*
 * Turns the command line into an Options value and holds the help texts. ParseOptions works in one
 * pass from left to right: verbosity options, the command, then that command's options and
 * operands mixed, and last the checks that need the whole line, such as operand counts.
 * TakesOption decides which options with a value a command knows, and ParseNumber bounds the
 * numeric ones. Errors travel as text: an empty string means that the line was accepted, and the
 * first problem found ends the parse.
 */
#include "Options.h"

#include "QBXLimits.h"
#include "SecureUsage.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>

namespace {

// ParseOptions looks the command up here, but TakesOption, the operand checks and UsageText each
// compare with the same words on their own. A command added here alone would parse with the wrong
// options and show the general help.
const std::vector<std::string> kCommands = {"serve", "list", "get", "find", "pair", "pairs"};

// Both bounds are inclusive. `value` is written only on success, so a refused text leaves the
// caller's default in place.
bool ParseNumber(const std::string& text, int low, int high, int& value) {
    // Digits only: no sign, blanks or trailing text slip through.
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    int parsed = 0;
    // Digits alone can still be too large: "2147483648" does not fit an int, and from_chars then
    // reports an error instead of wrapping round to a negative number.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error != std::errc() || end != text.data() + text.size() || parsed < low || parsed > high)
        return false;
    value = parsed;
    return true;
}

// Covers only options that carry a value; flags such as --all and --web are matched in
// ParseOptions before it asks here. The order of the tests matters: `find` and `pairs` have
// returned before --secure-port is granted to whatever command is left, and `pair` has returned
// before the options that serve, list and get share.
bool TakesOption(const std::string& command, const std::string& name) {
    if (command == "find")
        return name == "--wait";
    if (command == "pairs")
        return name == "--forget";
    if (name == "--secure-port")
        return true;
    if (command == "pair")
        return name == "--code" || name == "--port" || name == "--timeout";
    if (name == "--port" || name == "--stall-timeout" || name == "--max-message")
        return true;
    // Only serve, list and get come this far, so this grants --timeout to list and get.
    if (name == "--timeout")
        return command != "serve";
    if (name == "--max-clients" || name == "--max-per-address" || name == "--allow")
        return command == "serve";
    return command == "get" && (name == "--to" || name == "--window" || name == "--under");
}

// -q and -v, which every command takes before or after it; false when
// `arg` is neither.
bool TakeVerbosity(const std::string& arg, Options& options, std::string& error) {
    EVerbosity wanted;
    if (arg == "-q" || arg == "--quiet")
        wanted = EVerbosity::quiet;
    else if (arg == "-v" || arg == "--verbose")
        wanted = EVerbosity::verbose;
    else
        return false;
    // Repeating the same option is harmless, but "-q -v" is a conflict. The return value is still
    // true then, because the argument was recognised; a caller has to look at `error` as well.
    if (options.verbosity != EVerbosity::normal && options.verbosity != wanted)
        error = "-q and -v cannot be given together";
    options.verbosity = wanted;
    return true;
}

// Digits and dots are no host name (a name's last label is never all
// digits), so they must be an address; the resolver would read "10.1" as
// 10.0.0.1 and "192.168.1" as 192.168.0.1, which nobody meant.
bool IsBrokenAddress(const std::string& host) {
    if (host.empty() || !std::all_of(host.begin(), host.end(),
                                     [](char c) { return c == '.' || (c >= '0' && c <= '9'); }))
        return false;
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) != 1;
}

} // namespace

// Returns the message for the user, or an empty string. Empty also covers a request for help or
// the version, where parsing stops early: `command` may then be unset and the operands unchecked,
// so a caller must look at `help` and `version` before it acts on the rest.
std::string ParseOptions(const std::vector<std::string>& args, Options& options) {
    // Starts from the defaults, so nothing of an earlier parse into the same object survives.
    options = Options{};
    std::string error;
    size_t at = 0;
    // Takes the options that may stand before the command. The loop stops at the first argument
    // that is none of them, without consuming it, so `at` is then the command's index.
    for (; at < args.size(); ++at) {
        if (args[at] == "--help" || args[at] == "-h") {
            options.help = true;
            return {};
        }
        if (args[at] == "--version" || args[at] == "-V") {
            options.version = true;
            return {};
        }
        if (!TakeVerbosity(args[at], options, error))
            break;
        if (!error.empty())
            return error;
    }
    // Reached with no arguments at all and with verbosity options alone, as in "qbxshare -q". The
    // test also keeps args[at] below within the vector.
    if (at == args.size())
        return "no command given";
    if (std::find(kCommands.begin(), kCommands.end(), args[at]) == kCommands.end())
        return "unknown command '" + args[at] + "'";
    options.command = args[at];

    bool operandsOnly = false;
    for (size_t i = at + 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty argument and a lone "-" are too short to be options and count as operands, as
        // does everything after "--". Operands and options may be mixed: "get desk --all" and "get
        // --all desk" parse alike.
        if (operandsOnly || arg.size() < 2 || arg[0] != '-') {
            options.operands.push_back(arg);
            continue;
        }
        // Only the first "--" is dropped. A second one meets the operandsOnly test above and
        // becomes an operand, so a file of that name can be given.
        if (arg == "--") {
            operandsOnly = true;
            continue;
        }
        // Ends the parse at once, so what follows is not looked at: "get --help --bogus" is
        // accepted, while "get --bogus --help" fails at the first option.
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return {};
        }
        if (arg == "--version" || arg == "-V") {
            options.version = true;
            return {};
        }
        if (TakeVerbosity(arg, options, error)) {
            if (!error.empty())
                return error;
            continue;
        }
        // The flags without a value are matched together with their command. Given to another
        // command, or with a value as in "--all=x", they fall through to TakesOption, which does
        // not know them, and are reported as unknown options.
        if (arg == "--all" && options.command == "get") {
            options.all = true;
            continue;
        }
        if (arg == "--strict" && options.command == "get") {
            options.strict = true;
            continue;
        }
        if (arg == "--secure" && (options.command == "get" || options.command == "list")) {
            options.secure = true;
            continue;
        }
        if (arg == "--paired-only" && options.command == "serve") {
            options.pairedOnly = true;
            continue;
        }
        // --web takes its port only as --web=PORT or as a next argument of
        // digits alone; a PATH of digits goes after "--".
        if ((arg == "--web" || arg.rfind("--web=", 0) == 0) && options.command == "serve") {
            // Set before any port is read, because plain --web is complete by itself and leaves
            // webPort at its default.
            options.web = true;
            std::string value;
            // "--web" has 5 characters, so a longer argument is the "--web=" form and its value
            // starts at index 6. In "serve --web 8080 photos" the 8080 is taken as the port and
            // skipped by the ++i; in "serve --web photos" the next argument is not all digits and
            // stays a PATH.
            if (arg.size() > 5)
                value = arg.substr(6);
            else if (i + 1 < args.size() && !args[i + 1].empty() &&
                     std::all_of(args[i + 1].begin(), args[i + 1].end(),
                                 [](char c) { return c >= '0' && c <= '9'; }))
                value = args[++i];
            // "--web=" with nothing after it is an error, since the first half of the test sends
            // the empty value to ParseNumber, which refuses it. Plain --web has an empty value too
            // but skips the check.
            if ((arg.size() > 5 || !value.empty()) &&
                !ParseNumber(value, 0, 65535, options.webPort))
                return "the browser port must be an integer from 0 to 65535, not '" + value + "'";
            continue;
        }
        std::string name = arg;
        std::string value;
        // Splits at the first '=', so a value may contain more of them: "--to=a=b" gives the name
        // "--to" and the value "a=b".
        const auto equals = arg.find('=');
        if (equals != std::string::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
        }
        // Asked before a value is fetched, so that a mistyped option at the end of the line is
        // called unknown and not told that it needs a value.
        if (!TakesOption(options.command, name))
            return "unknown option '" + name + "' for " + options.command;
        // The next argument is taken whatever it looks like: "--to --all" names a folder "--all".
        // In the "=" form the value may be empty, which is why some branches below test for that.
        if (equals == std::string::npos) {
            if (i + 1 == args.size())
                return "option " + name + " needs a value";
            value = args[++i];
        }
        // TakesOption has let the name through, so each name it grants needs a branch in this
        // chain; one without a branch would be swallowed with its value and have no effect. An
        // option with a single value that is given twice keeps the last one.
        if (name == "--port") {
            // A server may ask the system for a free port; a client must name one.
            const int low = options.command == "serve" ? 0 : kMinPort;
            int port = 0;
            // Parsed into a local int because ParseNumber writes an int and options.port is
            // unsigned; the low bound rules out negative values before the conversion.
            if (!ParseNumber(value, low, kMaxPort, port))
                return "the port must be an integer from " + std::to_string(low) + " to " +
                       std::to_string(kMaxPort) + ", not '" + value + "'";
            options.port = uint32_t(port);
            // Keeps a port that was typed apart from the default, even when the two numbers are
            // equal.
            options.portGiven = true;
        } else if (name == "--secure-port") {
            // As with --port, 0 is left to the server; a client needs a real port to connect to,
            // so its range starts at 1.
            const int low = options.command == "serve" ? 0 : 1;
            if (!ParseNumber(value, low, 65535, options.securePort))
                return "the secure port must be an integer from " + std::to_string(low) +
                       " to 65535, not '" + value + "'";
            options.securePortGiven = true;
        } else if (name == "--code") {
            options.code = value;
        } else if (name == "--forget") {
            if (value.empty())
                return "--forget needs a NAME";
            options.forget = value;
        } else if (name == "--allow") {
            std::string reason;
            // Each --allow goes into the same list, so giving the option again widens it instead
            // of replacing it.
            if (!options.allow.Add(value, reason))
                return "--allow: " + reason;
        } else if (name == "--to") {
            if (value.empty())
                return "the download folder must not be empty";
            options.folder = value;
        } else if (name == "--timeout") {
            // ResolveHost multiplies this by 1000 in int arithmetic, so kMaxTimeoutSeconds must
            // not go above 2147483: one second more would overflow.
            if (!ParseNumber(value, 1, kMaxTimeoutSeconds, options.timeoutSeconds))
                return "the time-out must be a number of seconds from 1 to " +
                       std::to_string(kMaxTimeoutSeconds) + ", not '" + value + "'";
        } else if (name == "--stall-timeout") {
            if (!ParseNumber(value, 1, 3600000, options.stallTimeoutMs))
                return "the stall time-out must be from 1 to 3600000 ms, not '" + value + "'";
        } else if (name == "--under") {
            // An empty `under` stands for "not given" in the check after the loop, so an empty
            // value has to be refused here or it would pass unnoticed.
            if (value.empty())
                return "the folder of --under must not be empty";
            options.under = value;
        } else if (name == "--wait") {
            // 0 is a valid wait, for which Find has a path of its own. Any other value it
            // multiplies by 1000 as an int, which limits kMaxFindWaitSeconds as it does the
            // time-out.
            if (!ParseNumber(value, 0, kMaxFindWaitSeconds, options.waitSeconds))
                return "the wait must be a number of seconds from 0 to " +
                       std::to_string(kMaxFindWaitSeconds) + ", not '" + value + "'";
        } else if (name == "--max-clients") {
            if (!ParseNumber(value, 1, kMaxClientsBound, options.maxClients))
                return "the number of clients must be from 1 to " +
                       std::to_string(kMaxClientsBound) + ", not '" + value + "'";
        } else if (name == "--max-per-address") {
            if (!ParseNumber(value, 1, kMaxClientsBound, options.maxPerAddress))
                return "the number of connections from one address must be from 1 to " +
                       std::to_string(kMaxClientsBound) + ", not '" + value + "'";
        } else if (name == "--max-message") {
            // The upper bound is the largest 32-bit int; a greater number already fails to parse.
            if (!ParseNumber(value, 1, 2147483647, options.maxMessageBytes))
                return "the message bound must be from 1 to 2147483647 bytes, not '" + value + "'";
        } else if (name == "--window") {
            if (!ParseNumber(value, 1, CQBXDownloadClient::kMaxRequestWindow, options.window))
                return "the window must be an integer from 1 to " +
                       std::to_string(CQBXDownloadClient::kMaxRequestWindow) + ", not '" + value +
                       "'";
        }
    }

    // Counted only after the whole line is read, because --all changes how many operands get needs
    // and may come after them.
    const size_t count = options.operands.size();
    if (options.command == "serve" && count == 0)
        return "serve needs at least one PATH";
    if (options.command == "list" && count != 1)
        return "list needs exactly one HOST";
    // Tested before the operand counts, so "get --under music desk" is told about the missing
    // --all and not about a missing NAME.
    if (options.command == "get" && !options.under.empty() && !options.all)
        return "--under goes with --all";
    if (options.command == "get" && options.all && count != 1)
        return "get --all needs a HOST and no NAME";
    if (options.command == "get" && !options.all && count < 2)
        return "get needs a HOST and a NAME";
    if (options.command == "find" && count != 0)
        return "find takes no operands";
    if (options.command == "pair" && count != 1)
        return "pair needs exactly one HOST";
    if (options.command == "pairs" && count != 0)
        return "pairs takes no operands";
    // For these three commands the checks above have made sure of at least one operand, so
    // operands[0] exists; a new command with a HOST needs such a check before it joins them. The
    // test catches a malformed address before any lookup starts.
    const bool hasHost =
        options.command == "list" || options.command == "get" || options.command == "pair";
    if (hasHost && IsBrokenAddress(options.operands[0]))
        return "'" + options.operands[0] + "' is not an IPv4 address";
    return {};
}

// Gives the help for one command; an empty or unknown word gets the general text at the end.
// Limits joined in with to_string follow their constants, but numbers written inside the literals,
// such as the 30000 of --stall-timeout, have to be changed by hand.
std::string UsageText(const std::string& command) {
    // The range that ParseOptions holds clients to. The text for serve adds the 0 that only a
    // server may give.
    const std::string ports = std::to_string(kMinPort) + " to " + std::to_string(kMaxPort) +
                              " (default " + std::to_string(kDefaultPort) + ")";
    if (command == "serve")
        return "Usage: qbxshare serve [--port N] [--max-clients N] [--allow ADDRESS[/BITS],...]\n"
               "                      [--web [PORT]] PATH...\n"
               "\n"
               "Shares the files that the PATHs name, the first one at the top of the list,\n"
               "and serves several clients at once. A PATH that is a folder shares every\n"
               "regular file below it, sorted by path; links below it are not followed.\n"
               "Prints the activity log to standard output, oldest line first; after the\n"
               "start lines, one line for each address of this machine that clients on\n"
               "other machines can connect to (\"Clients connect to 192.168.1.20 port\n"
               "6000\"). SIGINT or SIGTERM stops the server.\n"
               "\n"
               "When an mDNS responder (avahi-daemon) runs, the server announces itself on\n"
               "the local network as \"QBX Share on HOSTNAME\" while it serves and prints\n"
               "one line once the announcement is registered.\n"
               "\n"
               "  --port N   the port to listen on, " +
               ports +
               ";\n"
               "             0 takes a free one from 1024 up, which the start line names\n"
               "  --max-clients N\n"
               "             how many clients are served at once (default " +
               std::to_string(kDefaultMaxClients) +
               "); a connection past\n"
               "             them is closed at once. 1 serves one client at a time\n"
               "  --max-per-address N\n"
               "             how many of them may come from one address (default " +
               std::to_string(kDefaultMaxPerAddress) +
               ")\n"
               "  --allow ADDRESS[/BITS],...\n"
               "             admits only clients from these IPv4 addresses and networks\n"
               "             (192.168.1.0/24); others are closed at once. May be given\n"
               "             again. Default: every client\n"
               "  --stall-timeout MS\n"
               "             how long a client may stall in the middle of a message before\n"
               "             it is dropped (default 30000)\n"
               "  --max-message BYTES\n"
               "             the memory one message of a client may cost before the\n"
               "             client is dropped (default " +
               std::to_string(qbx::kServerMaxMessageBytes) +
               ")\n"
               "  --web [PORT]\n"
               "             serves the same files to browsers as well, read only, on PORT\n"
               "             (default: the port + 2; 0 takes a free one) under an address\n"
               "             with a random token, printed with a QR code on a terminal;\n"
               "             the other limits and --allow hold there too. SIGUSR2 makes a\n"
               "             new token, and the old addresses stop working\n"
               "\n"
               "Example: qbxshare serve --port 6000 ~/photos notes.txt\n";
    // What a HOST may be, for list and get.
    const std::string hosts =
        "HOST is an IPv4 address, a host name, or the name a server announces on the\n"
        "local network as 'qbxshare find' prints it (\"QBX Share on desk\"); such a\n"
        "server's own port is used unless --port is given. An announced name is used\n"
        "only when no host has that name, and never for localhost or this machine's\n"
        "own name.\n";
    // Neighbouring literals merge into one before any + is applied, so each + here has a
    // std::string on one side. Two literals with a + between them and no string before them would
    // not compile.
    if (command == "list")
        return "Usage: qbxshare list [--port N] HOST\n"
               "\n"
               "Prints the files that the server at HOST shares, one a line. Control\n"
               "bytes in a name are shown escaped (\\n, \\x1b) and a backslash as \\\\.\n" +
               hosts +
               "\n"
               "  --port N   the server's port, " +
               ports +
               "\n"
               "  --timeout SECONDS\n"
               "             how long to wait for the connection and for the list\n"
               "             (default 30)\n"
               "  --max-message BYTES\n"
               "             the memory one message of the server may cost before the\n"
               "             connection is given up (default " +
               std::to_string(qbx::kClientMaxMessageBytes) + ")\n";
    if (command == "find")
        return "Usage: qbxshare find [--wait SECONDS]\n"
               "\n"
               "Looks for servers on the local network through the mDNS responder\n"
               "(avahi-daemon) and prints one line a server: its IPv4 address, its port,\n"
               "the host it was announced from and the name it announces (control\n"
               "characters escaped as \\n, \\x1b, ...). A server reachable at several\n"
               "addresses has a line for each. A server announced with a port outside 1 to\n"
               "9999 cannot be used and is named on standard error instead. Exits with 1\n"
               "when no responder is running.\n"
               "\n"
               "  --wait SECONDS   how long to look, 0 to " +
               std::to_string(kMaxFindWaitSeconds) + " (default " +
               std::to_string(kDefaultFindWaitSeconds) +
               ");\n"
               "                   0 takes what the responder knows already\n";
    // Both pairing commands take their text from PairingUsage, which is told which of the two was
    // asked for.
    if (command == "pair" || command == "pairs")
        return PairingUsage(command);
    // The default window is named twice, as the default and as the size from which the window
    // grows; both come from the constant in CQBXDownloadClient, as does the maximum that
    // ParseOptions enforces for --window.
    if (command == "get")
        return "Usage: qbxshare get [--port N] [--to DIR] [--timeout SECONDS] [--window N] "
               "[--strict] HOST NAME...\n"
               "       qbxshare get [OPTIONS] --all [--under FOLDER] HOST\n"
               "\n"
               "Downloads each NAME from the server at HOST into DIR, one after another on\n"
               "one connection. A NAME is a file exactly as 'qbxshare list' prints it, or\n"
               "the final part of exactly one of them. One file is saved in DIR under its\n"
               "final part; several keep their folders, relative to the longest folder\n"
               "they share. A file whose place would be outside DIR is not fetched.\n"
               "\n"
               "A file arrives as NAME.part and is renamed to NAME once it is whole and,\n"
               "from a server of ours, its SHA-256 matches the server's; an existing NAME\n"
               "stays as it was until then. A NAME.part left by a download that was cut\n"
               "short is resumed from its last whole kilobyte when the server's file still\n"
               "begins with it, and fetched anew otherwise.\n" +
               hosts +
               "\n"
               "  --all              every file the server shares\n"
               "  --under FOLDER     with --all: only the files below FOLDER\n"
               "  --port N           the server's port, " +
               ports +
               "\n"
               "  --to DIR           the download folder (default: the current folder)\n"
               "  --timeout SECONDS  how long to wait for the connection and for each\n"
               "                     answer of the server (default 30)\n"
               "  --window N         chunk requests kept in flight, 1 to " +
               std::to_string(CQBXDownloadClient::kMaxRequestWindow) + " (default " +
               std::to_string(CQBXDownloadClient::kDefaultRequestWindow) +
               ");\n"
               "                     1 asks for one chunk at a time, for a server that\n"
               "                     cannot take requests ahead; from " +
               std::to_string(CQBXDownloadClient::kDefaultRequestWindow) +
               " up the window\n"
               "                     grows with the measured round trip, up to " +
               std::to_string(CQBXDownloadClient::kMaxRequestWindow) +
               "\n"
               "  --strict           send exactly the bytes of an original client: no offer of\n"
               "                     this program's extensions in the file requests, and so\n"
               "                     no resume, no checksum, no reason told for a file the\n"
               "                     server cannot open, and each file's request waits for the\n"
               "                     end of the one before\n"
               "  --stall-timeout MS how long the server may stall in the middle of a\n"
               "                     message before the connection is given up (default 30000)\n"
               "  --max-message BYTES\n"
               "                     the memory one message of the server may cost before the\n"
               "                     connection is given up (default " +
               std::to_string(qbx::kClientMaxMessageBytes) +
               ")\n"
               "\n"
               "The exit status is 0 when every file arrived, 1 when one did not, 2 for a\n"
               "wrong command line or a NAME the server does not share, 130 after SIGINT\n"
               "and 143 after SIGTERM; what arrived of a file cut short stays in its .part.\n"
               "\n"
               "Examples: qbxshare get --to ~/in 192.168.1.5 report.txt /srv/music/a.ogg\n"
               "          qbxshare get --to ~/in --all --under /home/ann/photos 192.168.1.5\n";
    // Reached when no command matched, as for "qbxshare --help", where ParseOptions returns before
    // it has read a command. The list of commands is written out by hand and does not follow
    // kCommands.
    return "Usage: qbxshare [-q | -v] COMMAND [OPTIONS] ...\n"
           "\n"
           "Commands:\n"
           "  serve [OPTIONS] PATH...         share files and folders\n"
           "  list [--port N] HOST            list the files a server shares\n"
           "  get [OPTIONS] HOST NAME...      download shared files\n"
           "  get [OPTIONS] --all HOST        download every shared file\n"
           "  find [--wait SECONDS]           list the servers on the local network\n"
           "  pair [--code CODE] HOST         pair with a server, for secure connections\n"
           "  pairs [--forget NAME]           list or forget the paired peers\n"
           "\n"
           "Options of every command, before or after it:\n"
           "  -q, --quiet    print only errors and what was asked for (a list, the servers\n"
           "                 found, the pins): no log, no progress, no line per file\n"
           "  -v, --verbose  say also where a command connects and, for each file, its\n"
           "                 size, time and rate\n"
           "\n"
           "'qbxshare COMMAND --help' describes a command.\n"
           "'qbxshare --version' (or -V) prints the version.\n"
           "\n"
           "The exit status is 0 on success, 1 when the command failed, 2 for a wrong\n"
           "command line, 130 after SIGINT (Ctrl-C) and 143 after SIGTERM; serve, whose\n"
           "normal end they are, exits with 0 after either.\n";
}
