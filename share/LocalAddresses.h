// Where clients on other machines reach a server of this one: its IPv4
// addresses, and the line that names each with the port. The command line
// prints the lines after its start line, the server window shows them, and
// the browser port offers its page at the same addresses.
//
// Threads and waits: any thread; getifaddrs asks the kernel and never waits
// on the network.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Status.h"

// "Clients connect to %s port %d", for each address.
inline constexpr const char* kTextClientsConnect = "Clients connect to %s port %d";

// The IPv4 addresses of every interface that is up and has a carrier, in
// the system's order, each once, in host order; loopback (127.0.0.0/8 and
// any loopback interface) is left out, as no other machine reaches it.
CResult<std::vector<uint32_t>> ReachableIPv4Addresses();

// "Clients connect to 192.168.1.20 port 6000"
std::string ClientsConnectText(uint32_t address, uint32_t port);
