// The help texts of the secure connections' commands and options.
#pragma once

#include <string>

// The whole help of `pair` or `pairs`.
std::string PairingUsage(const std::string& command);
// What serve, list and get add to their help for the secure port.
std::string SecureUsage(const std::string& command);
