/*
 * Walks the system's interface list once, keeps the usable IPv4 addresses as host-order numbers,
 * and formats one of them with a port for display.
 */
#include "LocalAddresses.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "platform/AddressText.h"

CResult<std::vector<uint32_t>> ReachableIPv4Addresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return SFailure{"cannot list this machine's network addresses", errno, {}};
    std::vector<uint32_t> addresses;
    for (const ifaddrs* at = list; at; at = at->ifa_next) {
        if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET)
            continue;
        // Down, or up without a carrier (a cable out), it reaches nobody.
        if (!(at->ifa_flags & IFF_UP) || !(at->ifa_flags & IFF_RUNNING) ||
            (at->ifa_flags & IFF_LOOPBACK))
            continue;
        const uint32_t address =
            ntohl(reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr.s_addr);
        if ((address >> 24) == 127)
            continue;
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(address);
    }
    freeifaddrs(list);
    return addresses;
}

std::string ClientsConnectText(uint32_t address, uint32_t port) {
    std::string text = kTextClientsConnect;
    // Both placeholders must stay in the template: if find returned npos, replace would throw
    // std::out_of_range.
    text.replace(text.find("%s"), 2, qbx::AddressText(address));
    text.replace(text.find("%d"), 2, std::to_string(port));
    return text;
}
