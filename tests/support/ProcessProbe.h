// What another process and the TCP sockets of this network namespace are
// doing, read from /proc: for a test that must act once a program has got
// somewhere (it waits for us, its connect is on its way, its sends are held
// up) rather than after a while.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace qbxtest {

// True when the main thread of `pid` is blocked in a wait for its
// descriptors (poll, select or epoll) and stays in that one wait while
// `meanwhile` runs, which must hold too. With a `meanwhile` that finds
// nothing of the program's unread, the program waits for its peer.
bool BlockedInAWait(pid_t pid, const std::function<bool()>& meanwhile = {});

// One line of /proc/net/tcp: addresses in network order, ports in host order.
struct STcpSocket {
    enum EState { established = 0x01, synSent = 0x02, listen = 0x0A };
    uint32_t localAddress = 0;
    uint16_t localPort = 0;
    uint32_t remoteAddress = 0;
    uint16_t remotePort = 0;
    int state = 0;
    // Bytes not yet acknowledged by the peer; for a listener, 0.
    uint32_t sendQueue = 0;
    // Bytes not yet read by the owner; for a listener, the connections
    // waiting to be accepted.
    uint32_t receiveQueue = 0;
    unsigned long inode = 0;
};

// Every IPv4 TCP socket of this network namespace.
std::vector<STcpSocket> TcpSockets();
// Those that `pid` holds open.
std::vector<STcpSocket> TcpSocketsOf(pid_t pid);
// The socket with these two ports (its local one first), if there is one.
std::optional<STcpSocket> TcpSocket(uint16_t localPort, uint16_t remotePort);

} // namespace qbxtest
