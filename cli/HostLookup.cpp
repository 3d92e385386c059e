#include "HostLookup.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <netdb.h>
#include <unistd.h>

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

// The lookup runs in the resolver's thread, so that this one can watch the
// clock and the signals, as the engine's own connect does.
ELookup LookUpIPv4(const std::string& name, int timeoutMs, std::string& address) {
    struct Lookup {
        std::string name;
        addrinfo hints{};
        gaicb request{};
    };
    auto* lookup = new Lookup{name, {}, {}};
    lookup->hints.ai_family = AF_INET;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->request.ar_name = lookup->name.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb* requests[] = {&lookup->request};
    if (getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr) != 0) {
        delete lookup;
        return ELookup::none;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status;
    bool interrupted = false;
    while ((status = gai_error(&lookup->request)) == EAI_INPROGRESS) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        interrupted = qbx::InterruptPending();
        if (left <= 0 || interrupted) {
            status = gai_cancel(&lookup->request);
            // FIXME: a lookup that cannot be cancelled still belongs to the
            // resolver thread; it is left to it (a few hundred bytes).
            if (status == EAI_NOTCANCELED)
                return interrupted ? ELookup::interrupted : ELookup::none;
            if (status == EAI_ALLDONE)
                status = gai_error(&lookup->request);
            break;
        }
        const timespec step{0, long(std::min<long long>(left, 50)) * 1000000L};
        gai_suspend(requests, 1, &step);
    }
    const addrinfo* found = status == 0 ? lookup->request.ar_result : nullptr;
    char text[INET_ADDRSTRLEN] = {};
    if (found)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, text,
                  sizeof text);
    if (lookup->request.ar_result)
        freeaddrinfo(lookup->request.ar_result);
    delete lookup;
    if (found) {
        address = text;
        return ELookup::found;
    }
    return interrupted ? ELookup::interrupted : ELookup::none;
}

bool IsOwnHostName(const std::string& name) {
    std::string wanted = Lower(name);
    while (!wanted.empty() && wanted.back() == '.')
        wanted.pop_back();
    if (wanted == "localhost" || EndsWith(wanted, ".localhost") ||
        wanted == "localhost.localdomain")
        return true;
    char buffer[256] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0')
        return false;
    const std::string own = Lower(buffer);
    const std::string shortName = own.substr(0, own.find('.'));
    return wanted == own || wanted == shortName || wanted == shortName + ".local";
}
