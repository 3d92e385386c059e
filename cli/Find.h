// Servers found through the mDNS responder: `qbxshare find`, and a server's
// announced name given in place of HOST to `list` and `get`.
#pragma once

#include <cstdint>
#include <string>

#include "Options.h"

// `qbxshare find`: browses for `options.waitSeconds`, then prints one line a
// server: address, port, the host it was announced from, name. Servers
// announced with a port no client accepts get a line on standard error.
int Find(const Options& options);

// What HOST names, in this order: a dotted IPv4 address is that address; a
// name the system's resolver finds (within `timeoutSeconds`) becomes its
// address; a name of this machine stays as it is. Only a name nothing else
// knows may be a server's announced name (as `find` prints it, escapes and
// all): `host` then becomes its address and, unless the port was given,
// `port` its announced port, and `securePort` (when given) its announced
// port for paired clients, 0 when it announced none.
void ResolveHost(std::string& host, uint32_t& port, bool portGiven, int timeoutSeconds,
                 int interruptFd, uint32_t* securePort = nullptr);
