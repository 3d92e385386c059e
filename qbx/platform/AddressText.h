// Addresses as people read them in logs and messages.
#pragma once

#include <cstdint>
#include <string>

namespace qbx {
// Dotted text of an IPv4 address given in host order ("192.168.1.20").
std::string AddressText(uint32_t hostOrder);
} // namespace qbx
