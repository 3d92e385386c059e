// The addresses at which a phone on the same network reaches this machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The addresses that a server's "Clients connect to" lines name
// (ReachableIPv4Addresses); 127.0.0.1 alone when there is no other.
std::vector<uint32_t> PhoneAddresses();

// http://ADDRESS:PORT/PATH for each of them.
std::vector<std::string> BrowserUrls(uint16_t port, const std::string& path);
