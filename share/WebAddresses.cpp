/*
 * Builds the URLs under which a phone's browser finds the server, one for each address.
 */
#include "WebAddresses.h"

#include "LocalAddresses.h"
#include "platform/AddressText.h"

std::vector<uint32_t> PhoneAddresses() {
    CResult<std::vector<uint32_t>> reachable = ReachableIPv4Addresses();
    std::vector<uint32_t> addresses;
    if (reachable)
        addresses = std::move(reachable.Value());
    // A failed lookup and an empty list both end here, so BrowserUrls gives at least one URL.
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
