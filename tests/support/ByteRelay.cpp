/*
 * Joins one accepted client to a loopback server and moves bytes both ways until a side ends or
 * the destructor asks for a stop. Run polls the two sockets on its thread and gives each ready one
 * to Pass, which reads a piece, may alter it when it came from the server, and sends it on. The
 * counter and flags are atomic because the test reads them meanwhile; m_tail belongs to the relay
 * thread.
 */
#include "ByteRelay.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qbxtest {

namespace {

bool SendAll(int fd, const char* data, size_t count) {
    while (count > 0) {
        // MSG_NOSIGNAL makes a send to a closed peer fail here instead of raising SIGPIPE.
        const ssize_t sent = send(fd, data, count, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        count -= size_t(sent);
    }
    return true;
}

int ConnectTo(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

} // namespace

ByteRelay::ByteRelay(uint16_t serverPort, Options options)
    : m_nServerPort(serverPort), m_options(std::move(options)) {
    if (m_listener.OpenOnLowPort())
        m_thread = std::thread([this] { Run(); });
}

ByteRelay::~ByteRelay() {
    m_bStop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void ByteRelay::Run() {
    pollfd waiting{m_listener.Fd(), POLLIN, 0};
    // Wakes every 50 ms, so a stop is noticed even if no client comes.
    while (!m_bStop && poll(&waiting, 1, 50) == 0) {
    }
    if (m_bStop)
        return;
    const int client = accept4(m_listener.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    const int server = client >= 0 ? ConnectTo(m_nServerPort) : -1;
    while (client >= 0 && server >= 0 && !m_bStop) {
        // Once paused, no server data is asked for and it backs up in the kernel.
        pollfd fds[2] = {{client, POLLIN, 0}, {server, short(m_bPaused ? 0 : POLLIN), 0}};
        if (poll(fds, 2, 50) < 0 && errno != EINTR)
            break;
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !Pass(client, server, false))
            break;
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !Pass(server, client, true))
            break;
    }
    if (client >= 0)
        close(client);
    if (server >= 0)
        close(server);
}

bool ByteRelay::Pass(int from, int to, bool fromServer) {
    char buffer[64 * 1024];
    size_t want = sizeof buffer;
    // Keeps the count from passing pauseAfter: at 100000, a full first read of 65536 leaves at
    // most 34464 for the next.
    if (fromServer)
        want = size_t(std::min<uint64_t>(want, m_options.pauseAfter - m_nServerBytes));
    const ssize_t got = recv(from, buffer, want, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    if (got <= 0)
        return false;
    if (fromServer && !m_options.flipAfter.empty() && !m_bFlipped) {
        const std::string& needle = m_options.flipAfter;
        std::string seen = m_tail + std::string(buffer, size_t(got));
        const auto at = seen.find(needle);
        const size_t flip = at == std::string::npos ? 0 : at + needle.size();
        // With flipAfter "AB", a tail "xA" and new bytes "BC", seen is "xABC", flip is 3 and
        // buffer[1] changes. A match that ends the data has no next byte yet and waits for the
        // next read.
        if (at != std::string::npos && flip >= m_tail.size() && flip < seen.size()) {
            buffer[flip - m_tail.size()] ^= 0x01;
            m_bFlipped = true;
        }
        // Keeps a whole needle's length, so that a match at the very end is found again.
        m_tail = seen.substr(seen.size() - std::min(seen.size(), needle.size()));
    }
    if (!SendAll(to, buffer, size_t(got)))
        return false;
    if (fromServer) {
        m_nServerBytes += uint64_t(got);
        if (m_nServerBytes >= m_options.pauseAfter)
            m_bPaused = true;
    }
    return true;
}

} // namespace qbxtest
