#include "RawPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <thread>

namespace qbxtest {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, since poll takes a negative timeout as no limit.
int MillisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

// Waits for `events` on `fd`; true when any of them (or an error) shows.
bool PollFor(int fd, short events, std::chrono::milliseconds limit) {
    // Fixed once, so that a poll restarted after a signal does not wait the full limit again.
    const auto deadline = Clock::now() + limit;
    for (;;) {
        pollfd pfd{fd, events, 0};
        const int r = poll(&pfd, 1, MillisecondsLeft(deadline));
        if (r > 0)
            return true;
        if (r == 0 || errno != EINTR)
            return false;
    }
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

} // namespace

bool WaitForPeerEnd(int fd, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // POLLRDHUP shows the peer's end without reading, so bytes still unread stay in the
        // socket.
        pollfd pfd{fd, POLLRDHUP, 0};
        const int r = poll(&pfd, 1, MillisecondsLeft(deadline));
        if (r > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)))
            return true;
        if (r == 0 || (r < 0 && errno != EINTR))
            return false;
    }
}

bool WaitReadable(int fd, std::chrono::milliseconds limit) {
    return PollFor(fd, POLLIN, limit);
}

bool WaitUntilRead(int senderFd, int receiverFd, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int unacknowledged = 0, unread = 0;
        if (ioctl(senderFd, SIOCOUTQ, &unacknowledged) != 0 ||
            ioctl(receiverFd, SIOCINQ, &unread) != 0)
            return false;
        if (unacknowledged == 0 && unread == 0)
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::unique_ptr<RawPeer> RawPeer::Connect(uint16_t port, int receiveBuffer) {
    auto peer = std::make_unique<RawPeer>();
    return peer->Open(port, receiveBuffer) ? std::move(peer) : nullptr;
}

bool RawPeer::Open(int port, int receiveBuffer) {
    Close();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Set before connect, because the window scale is settled in the handshake.
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    const sockaddr_in addr = Loopback(uint16_t(port));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return false;
    }
    Adopt(fd);
    return true;
}

// Takes ownership of fd and resets the stream state, so nothing from an earlier connection mixes
// with the new one.
void RawPeer::Adopt(int fd) {
    Close();
    m_fd = fd;
    fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    const int on = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    m_received.clear();
    m_bEnded = false;
    m_nError = 0;
    m_writer = WireWriter();
    m_reader = WireReader();
}

// The limit holds for each wait for room, not for the whole call: with 100 ms, three waits of 90
// ms add up to 270 ms. A result below bytes.size() means that a wait ran out or the connection
// failed.
size_t RawPeer::SendSome(std::string_view bytes, std::chrono::milliseconds limit) {
    size_t sent = 0;
    while (m_fd >= 0 && sent < bytes.size()) {
        const ssize_t n = send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!PollFor(m_fd, POLLOUT, limit))
                break;
        } else {
            break;
        }
    }
    return sent;
}

bool RawPeer::Pump() {
    char chunk[65536];
    // Drains the socket until it would block. An orderly end and an error both set m_bEnded; only
    // an error sets m_nError.
    while (!m_bEnded && m_fd >= 0) {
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

uint16_t RawPeer::LocalPort() const {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    if (m_fd < 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

bool RawPeer::HasWaitingBytes() const {
    char byte;
    // MSG_PEEK leaves the byte for the next read. An end of stream gives 0 and so counts as
    // nothing waiting.
    return recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

std::string RawPeer::Read(size_t count, int timeoutMs) {
    std::string got;
    SpinUntil(
        [&] {
            char buffer[65536];
            while (got.size() < count) {
                // Asks for no more than is missing, so later bytes stay in the socket for the next
                // call.
                const size_t want = std::min(sizeof buffer, count - got.size());
                const ssize_t n = recv(m_fd, buffer, want, MSG_DONTWAIT);
                // Nothing there yet means spin on; an end or an error stops the wait, and got may
                // then be short of count.
                if (n <= 0)
                    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                got.append(buffer, size_t(n));
            }
            return true;
        },
        timeoutMs);
    return got;
}

std::string RawPeer::Pending() {
    std::string got;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        got.append(buffer, size_t(n));
    return got;
}

bool RawPeer::WaitForClose(int timeoutMs) {
    return SpinUntil(
        [&] {
            char buffer[4096];
            const ssize_t n = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            // Bytes that arrive are thrown away, and a reset counts as closed just like an orderly
            // end.
            return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        },
        timeoutMs);
}

bool RawPeer::WaitForBytes(size_t count, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // Pumps before polling, so with a zero limit the bytes already there still count. The size is
    // that of all m_received, including bytes from earlier calls.
    while (Pump() && m_received.size() < count)
        if (!PollFor(m_fd, POLLIN, std::chrono::milliseconds(MillisecondsLeft(deadline))))
            break;
    return m_received.size() >= count;
}

bool RawPeer::WaitForEnd(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Pump())
        if (!PollFor(m_fd, POLLIN, std::chrono::milliseconds(MillisecondsLeft(deadline))))
            break;
    return m_bEnded;
}

std::optional<WireMessage> RawPeer::ReadMessage(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        WireMessage m;
        // The reader is asked before the socket, since one recv may have brought several messages.
        switch (m_reader.Next(m)) {
        case WireReader::complete:
            return m;
        case WireReader::malformed:
            return std::nullopt;
        case WireReader::needMore:
            break;
        }
        pollfd p{m_fd, POLLIN, 0};
        if (m_fd < 0 || poll(&p, 1, MillisecondsLeft(deadline)) != 1)
            return std::nullopt;
        char buffer[65536];
        const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        // An interrupted or empty read goes back to poll with the time that is left; an end of
        // stream counts as no message.
        if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN)))
            return std::nullopt;
        if (n > 0)
            m_reader.Feed(std::string(buffer, size_t(n)));
    }
}

RawPeer::End RawPeer::ReadUntilClosed(std::string* received, std::chrono::milliseconds limit,
                                      bool stopAtData) {
    const auto deadline = Clock::now() + limit;
    while (m_fd >= 0) {
        pollfd p{m_fd, POLLIN, 0};
        const int r = poll(&p, 1, MillisecondsLeft(deadline));
        if (r == 0)
            return End::timedOut;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return End::reset;
        }
        char buffer[65536];
        const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        if (n == 0)
            return End::closed;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return End::reset;
        }
        if (received)
            received->append(buffer, size_t(n));
        if (stopAtData)
            return End::data;
    }
    return End::reset;
}

// Ends only the sending half: the peer reads an end of stream, while this side can still receive.
void RawPeer::ShutDownSend() {
    if (m_fd >= 0)
        shutdown(m_fd, SHUT_WR);
}

void RawPeer::ResetOnClose() {
    if (m_fd < 0)
        return;
    // Linger on with zero seconds makes the later close send a reset and drop unsent data.
    const linger abort{1, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

// Leaves m_received and the end flags as they are, so a test can still look at them; Adopt resets
// them.
void RawPeer::Close() {
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

RawListener::~RawListener() {
    if (m_fd >= 0)
        close(m_fd);
}

std::unique_ptr<RawListener> RawListener::Listen(uint16_t port, bool everyAddress,
                                                 int receiveBuffer) {
    auto listener = std::make_unique<RawListener>();
    return listener->Open(port, everyAddress, receiveBuffer) ? std::move(listener) : nullptr;
}

bool RawListener::Open(uint16_t port, bool everyAddress, int receiveBuffer, int backlog) {
    if (m_fd >= 0)
        close(m_fd);
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    // Accepted sockets inherit this size, so it is set before any handshake.
    if (receiveBuffer > 0)
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr = Loopback(port);
    if (everyAddress)
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(m_fd, backlog) != 0) {
        close(m_fd);
        m_fd = -1;
        return false;
    }
    return true;
}

bool RawListener::OpenOnLowPort(int backlog) {
    std::random_device entropy;
    std::mt19937 pick(entropy());
    std::uniform_int_distribution<int> ports(2000, 9999);
    // Open fails on a port in use, so up to 40 random ones are tried.
    for (int attempt = 0; attempt < 40; ++attempt)
        if (Open(uint16_t(ports(pick)), false, 0, backlog))
            return true;
    return false;
}

uint16_t RawListener::Port() const {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    // Asks the kernel, so after Open with port 0 this is the port it chose.
    if (m_fd < 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

std::unique_ptr<RawPeer> RawListener::Accept(std::chrono::milliseconds limit) {
    auto peer = std::make_unique<RawPeer>();
    return Accept(*peer, limit) ? std::move(peer) : nullptr;
}

bool RawListener::Accept(RawPeer& peer, std::chrono::milliseconds limit) {
    if (m_fd < 0 || !PollFor(m_fd, POLLIN, limit))
        return false;
    const int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return false;
    // Reached only with a new connection, so a failed accept leaves the peer's old one open.
    peer.Adopt(fd);
    return true;
}

bool RawListener::AcceptServingEvents(RawPeer& peer, int timeoutMs) {
    // Both waits are zero, so the thread goes back to the event loop between looks.
    return SpinUntil([&] { return HasPending() && Accept(peer, std::chrono::milliseconds(0)); },
                     timeoutMs);
}

bool RawListener::HasPending() const {
    return m_fd >= 0 && PollFor(m_fd, POLLIN, std::chrono::milliseconds(0));
}

ClosedPort::ClosedPort() : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr = Loopback(0);
    // Bound without listen: connections to the port are refused, and holding the socket keeps the
    // kernel from giving the number to another.
    bind(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &length);
    m_port = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
    close(m_fd);
}

} // namespace qbxtest
