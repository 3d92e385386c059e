#include "WebAddresses.h"

#include <algorithm>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "platform/AddressText.h"

std::vector<uint32_t> PhoneAddresses() {
    std::vector<uint32_t> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (const ifaddrs* each = list; each; each = each->ifa_next) {
            if (!each->ifa_addr || each->ifa_addr->sa_family != AF_INET ||
                !(each->ifa_flags & IFF_UP) || (each->ifa_flags & IFF_LOOPBACK))
                continue;
            const uint32_t address =
                ntohl(reinterpret_cast<const sockaddr_in*>(each->ifa_addr)->sin_addr.s_addr);
            if ((address >> 24) != 127 &&
                std::find(addresses.begin(), addresses.end(), address) == addresses.end())
                addresses.push_back(address);
        }
        freeifaddrs(list);
    }
    if (addresses.empty())
        addresses.push_back(0x7F000001);
    return addresses;
}

std::vector<std::string> BrowserUrls(uint16_t port, const std::string& path) {
    std::vector<std::string> urls;
    for (const uint32_t address : PhoneAddresses())
        urls.push_back("http://" + qbx::AddressText(address) + ":" + std::to_string(port) + path);
    return urls;
}
