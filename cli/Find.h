// Servers found through the mDNS responder: `qbxshare find`, and a server's
// announced name given in place of HOST to `list` and `get`.
#pragma once

#include <cstdint>
#include <string>

#include "Options.h"

// `qbxshare find`: browses for `options.waitSeconds`, then prints one line a
// server: address, port, name.
int Find(const Options& options);

// When `host` is not a dotted IPv4 address and a server announces itself
// under that name, `host` becomes its address and, unless the port was given,
// `port` its announced port. Otherwise both stay as they are.
void ResolveAnnouncedName(std::string& host, uint32_t& port, bool portGiven);
