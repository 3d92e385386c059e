/*
 * Takes TCP connections on a loopback port and copies bytes both ways to a target port, keeping a
 * copy of each direction. The constructor sets up the listener and stop pipe, then starts a thread
 * that runs Run, which hands each accepted pair of sockets to Pass until either end closes. The
 * recorded strings are shared with the querying threads under one mutex, and the destructor ends
 * the thread through the pipe.
 */
#include "Relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qbxtest {

Relay::Relay(uint16_t targetPort) : m_targetPort(targetPort) {
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    // The port in addr is still zero, so the kernel picks a free one, and getsockname reads it
    // back for Port.
    bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(m_listener, 8);
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &length);
    m_port = ntohs(addr.sin_port);
    (void)pipe2(m_stopPipe, O_CLOEXEC);
    // Started last, because Run polls the listener and the pipe at once.
    m_thread = std::thread([this] { Run(); });
}

Relay::~Relay() {
    (void)write(m_stopPipe[1], "x", 1);
    // The byte in the pipe is never read, so it stays readable: Pass returns on it, and then Run's
    // next poll returns too. The descriptors are closed only after the join, when no poll uses
    // them.
    m_thread.join();
    close(m_listener);
    close(m_stopPipe[0]);
    close(m_stopPipe[1]);
}

std::string Relay::FromServer() const {
    std::lock_guard lock(m_mutex);
    return m_fromServer;
}

std::string Relay::FromClient() const {
    std::lock_guard lock(m_mutex);
    return m_fromClient;
}

bool Relay::Saw(const std::string& marker) const {
    std::lock_guard lock(m_mutex);
    // Each direction is one growing string, so a marker split over two reads is still found.
    return m_fromServer.find(marker) != std::string::npos ||
           m_fromClient.find(marker) != std::string::npos;
}

void Relay::Run() {
    for (;;) {
        pollfd pfds[2] = {{m_listener, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        if (poll(pfds, 2, -1) < 0 || pfds[1].revents)
            return;
        const int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(m_targetPort);
        if (connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            Pass(client, server);
        close(server);
        close(client);
    }
}

void Relay::Pass(int client, int server) {
    char block[65536];
    bool clientOpen = true;
    bool serverOpen = true;
    while (clientOpen || serverOpen) {
        pollfd pfds[3] = {{client, short(clientOpen ? POLLIN : 0), 0},
                          {server, short(serverOpen ? POLLIN : 0), 0},
                          {m_stopPipe[0], POLLIN, 0}};
        if (poll(pfds, 3, -1) < 0 || pfds[2].revents)
            return;
        for (int side = 0; side < 2; ++side) {
            if (!pfds[side].revents)
                continue;
            const int from = side == 0 ? client : server;
            const int to = side == 0 ? server : client;
            const ssize_t n = read(from, block, sizeof block);
            if (n <= 0) {
                // Either end closing ends the pair, as a real path would.
                return;
            }
            {
                // Recorded before it is forwarded, so whatever a receiver has got is already in
                // the record. The lock is released before send, which may block.
                std::lock_guard lock(m_mutex);
                (side == 0 ? m_fromClient : m_fromServer).append(block, size_t(n));
            }
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = send(to, block + done, size_t(n - done), MSG_NOSIGNAL);
                if (w <= 0)
                    return;
                done += w;
            }
        }
    }
}

} // namespace qbxtest
