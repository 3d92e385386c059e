// A plain TCP end on 127.0.0.1 that sends and receives exact bytes, to face
// an engine as a well- or ill-behaved peer. Blocking calls have time-outs and
// serve no event loop; Pump never blocks, so a test on the engine's thread
// reads with SpinUntil([&] { peer.Pump(); return ...; }).
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace qbxtest {

namespace detail {
inline int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

// Waits for `events` on `fd`; true when any of them (or an error) shows.
inline bool PollFor(int fd, short events, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd pfd{fd, events, 0};
        const int r = poll(&pfd, 1, MillisecondsLeft(deadline));
        if (r > 0)
            return true;
        if (r == 0 || errno != EINTR)
            return false;
    }
}

inline sockaddr_in Loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}
} // namespace detail

// Waits, without an event loop, until a socket that someone else owns sees
// the peer's end (a reset or a close) or has an error; for tests that must
// let a reset land before the engine's next step runs.
inline bool WaitForPeerEnd(int fd, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd pfd{fd, POLLRDHUP, 0};
        const int r = poll(&pfd, 1, detail::MillisecondsLeft(deadline));
        if (r > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)))
            return true;
        if (r == 0 || (r < 0 && errno != EINTR))
            return false;
    }
}

class RawPeer {
public:
    explicit RawPeer(int fd) : m_fd(fd) {
        fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        const int on = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    ~RawPeer() { Close(); }

    // Connects to 127.0.0.1:`port`; null when refused. A `receiveBuffer`
    // other than 0 is set before connecting, so the window stays that small.
    static std::unique_ptr<RawPeer> Connect(uint16_t port, int receiveBuffer = 0) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return nullptr;
        if (receiveBuffer > 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        const sockaddr_in addr = detail::Loopback(port);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            return nullptr;
        }
        return std::make_unique<RawPeer>(fd);
    }

    int Fd() const { return m_fd; }

    // Hands over every byte, waiting while the socket is full; false on an
    // error or when no byte could leave for `timeoutMs`.
    bool Send(std::string_view bytes, int timeoutMs = 10000) {
        while (!bytes.empty()) {
            const ssize_t n = send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(size_t(n));
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                if (!detail::PollFor(m_fd, POLLOUT, timeoutMs))
                    return false;
            } else {
                return false;
            }
        }
        return true;
    }

    // Takes whatever has arrived, without waiting; false once the stream
    // has ended (orderly close, reset or error).
    bool Pump() {
        char chunk[65536];
        while (!m_bEnded) {
            const ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                m_received.append(chunk, size_t(n));
            } else if (n == 0) {
                m_bEnded = true;
            } else if (errno == EINTR) {
                continue;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            } else {
                m_nError = errno;
                m_bEnded = true;
            }
        }
        return !m_bEnded;
    }

    // Blocking (no event loop): until `count` bytes have arrived or the
    // stream ended; true when the bytes are there.
    bool WaitForBytes(size_t count, int timeoutMs = 10000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Pump() && m_received.size() < count)
            if (!detail::PollFor(m_fd, POLLIN, detail::MillisecondsLeft(deadline)))
                break;
        return m_received.size() >= count;
    }

    // Blocking (no event loop): until the other side has ended the stream.
    bool WaitForEnd(int timeoutMs = 10000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Pump())
            if (!detail::PollFor(m_fd, POLLIN, detail::MillisecondsLeft(deadline)))
                break;
        return m_bEnded;
    }

    // True when bytes are waiting to be read, without taking them.
    bool HasWaitingBytes() const {
        char byte;
        return recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

    const std::string& Received() const { return m_received; }
    bool Ended() const { return m_bEnded; }
    // errno of the end; 0 for an orderly close.
    int Error() const { return m_nError; }

    void ShutDownSend() { shutdown(m_fd, SHUT_WR); }

    // Ends the connection with a reset instead of an orderly close.
    void Reset() {
        if (m_fd < 0)
            return;
        const linger abort{1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        Close();
    }

    void Close() {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
    std::string m_received;
    bool m_bEnded = false;
    int m_nError = 0;
};

// A listener on 127.0.0.1 (or every address) that stands in for a server.
class RawListener {
public:
    explicit RawListener(int fd) : m_fd(fd) {}
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;
    ~RawListener() {
        if (m_fd >= 0)
            close(m_fd);
    }

    // On a port chosen by the system unless `port` is given; accepted
    // connections get a receive buffer of `receiveBuffer` when it is not 0.
    static std::unique_ptr<RawListener> Listen(uint16_t port = 0, bool everyAddress = false,
                                               int receiveBuffer = 0) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return nullptr;
        if (receiveBuffer > 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in addr = detail::Loopback(port);
        if (everyAddress)
            addr.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(fd, 5) != 0) {
            close(fd);
            return nullptr;
        }
        return std::make_unique<RawListener>(fd);
    }

    uint16_t Port() const {
        sockaddr_in addr{};
        socklen_t length = sizeof addr;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &length);
        return ntohs(addr.sin_port);
    }

    // Takes a connection that is already made (its connect has returned);
    // waits at most `timeoutMs`, without an event loop.
    std::unique_ptr<RawPeer> Accept(int timeoutMs = 10000) {
        if (!detail::PollFor(m_fd, POLLIN, timeoutMs))
            return nullptr;
        const int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        return fd < 0 ? nullptr : std::make_unique<RawPeer>(fd);
    }

    bool HasPending() const { return detail::PollFor(m_fd, POLLIN, 0); }

private:
    int m_fd;
};

// A port on 127.0.0.1 that is bound but does not listen: connecting to it is
// refused, and no other program can take the port while this object lives.
class ClosedPort {
public:
    ClosedPort() : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr = detail::Loopback(0);
        bind(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        socklen_t length = sizeof addr;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &length);
        m_port = ntohs(addr.sin_port);
    }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    ~ClosedPort() { close(m_fd); }
    uint16_t Port() const { return m_port; }

private:
    int m_fd;
    uint16_t m_port = 0;
};

} // namespace qbxtest
