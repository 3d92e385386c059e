/*
 * Answers two questions about a typed host name: which IPv4 address the resolver gives it, and
 * whether it means this machine, compared without regard to ASCII case or closing dots.
 */
#include "HostLookup.h"

#include <algorithm>
#include <arpa/inet.h>
#include <unistd.h>

#include "platform/AddressText.h"
#include "platform/Socket.h"

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return text;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace

ELookup LookUpIPv4(const std::string& name, int timeoutMs, int interruptFd, std::string& address) {
    uint32_t found = 0;
    // A failed lookup counts as interrupted only while the interrupt descriptor is pending;
    // `address` then stays as it was.
    if (!qbx::ResolveIPv4(name, found, timeoutMs, interruptFd))
        return qbx::InterruptPending(interruptFd) ? ELookup::interrupted : ELookup::none;
    address = qbx::AddressText(ntohl(found));
    return ELookup::found;
}

bool IsOwnHostName(const std::string& name) {
    std::string wanted = Lower(name);
    while (!wanted.empty() && wanted.back() == '.')
        wanted.pop_back();
    if (wanted == "localhost" || EndsWith(wanted, ".localhost") ||
        wanted == "localhost.localdomain")
        return true;
    // The last byte stays zero, so a host name cut short still ends.
    char buffer[256] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0')
        return false;
    const std::string own = Lower(buffer);
    // "desk.lan" gives "desk"; without a dot, find returns npos and the whole name is kept.
    const std::string shortName = own.substr(0, own.find('.'));
    return wanted == own || wanted == shortName || wanted == shortName + ".local";
}
