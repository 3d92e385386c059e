// What a HOST given to `list` and `get` names before any announced name is
// asked about: an address the system's resolver finds (hosts file, DNS), or
// a name of this machine.
#pragma once

#include <string>

enum class ELookup { found, none, interrupted };

// The IPv4 address of `name` as dotted text, looked up for `timeoutMs` at
// most and given up when `interruptFd` turns readable (SIGINT or SIGTERM); no
// answer in time is `none`.
ELookup LookUpIPv4(const std::string& name, int timeoutMs, int interruptFd, std::string& address);

// `localhost` (and names below it) or a name this machine goes by: its host
// name, alone or with its domain, or its mDNS name (`desk.local`).
bool IsOwnHostName(const std::string& name);
