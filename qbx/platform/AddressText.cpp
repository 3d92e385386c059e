#include "AddressText.h"

#include <arpa/inet.h>
#include <netinet/in.h>

std::string qbx::AddressText(uint32_t hostOrder) {
    const in_addr address{htonl(hostOrder)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}
