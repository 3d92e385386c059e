// A TCP relay on loopback that holds every byte for a fixed time in each
// direction, to see how a protocol fares on a link with latency.
//
//   delay_relay --target HOST:PORT [--listen PORT] [--delay-us N] [--buffer-mib N] [--once]
//
// One connection at a time. Prints "The relay is listening at port N." when
// ready; ends with status 0 on SIGTERM or SIGINT, or after one connection
// with --once. A half close is passed on after the delay like any byte.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) {
    g_stop = 1;
}

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

[[noreturn]] void Usage() {
    fprintf(stderr, "usage: delay_relay --target HOST:PORT [--listen PORT] [--delay-us N] "
                    "[--buffer-mib N] [--once]\n");
    exit(2);
}

void SetNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The bytes of one direction: a ring of received bytes, each batch of them
// stamped with the time it may leave. Positions count bytes since the
// connection began, so they never wrap in practice.
class Direction {
public:
    Direction(size_t capacity, Clock::duration delay)
        : m_size(capacity), m_ring(new uint8_t[capacity]), m_delay(delay) {}

    void Reset(int from, int to) {
        m_from = from;
        m_to = to;
        m_received = m_released = m_sent = 0;
        m_marks.clear();
        m_eofIn = m_eofOut = m_blocked = false;
    }

    bool WantsRead() const { return !m_eofIn && m_received - m_sent < m_size; }
    bool WantsWrite() const { return m_blocked && m_released > m_sent; }
    bool Done() const { return m_eofOut; }

    // False on an error of either socket.
    bool Receive(Time now) {
        uint64_t before = m_received;
        // A bounded number of reads, so one busy direction cannot starve the other.
        for (int i = 0; i < 16 && m_received - m_sent < m_size; ++i) {
            size_t at = size_t(m_received % m_size);
            size_t room = std::min(m_size - at, size_t(m_size - (m_received - m_sent)));
            ssize_t k = ::recv(m_from, m_ring.get() + at, room, 0);
            if (k > 0) {
                m_received += uint64_t(k);
                if (size_t(k) < room)
                    break;
                continue;
            }
            if (k == 0) {
                m_eofIn = true;
                m_eofDue = now + m_delay;
                break;
            }
            if (errno == EAGAIN || errno == EINTR)
                break;
            return false;
        }
        if (m_received != before)
            m_marks.push_back({m_received, now + m_delay});
        return true;
    }

    // Sends what is due; false on an error.
    bool Release(Time now) {
        while (!m_marks.empty() && m_marks.front().due <= now) {
            m_released = m_marks.front().end;
            m_marks.pop_front();
        }
        while (m_released > m_sent) {
            size_t at = size_t(m_sent % m_size);
            size_t first = std::min(m_size - at, size_t(m_released - m_sent));
            iovec iov[2] = {{m_ring.get() + at, first},
                            {m_ring.get(), size_t(m_released - m_sent) - first}};
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = iov[1].iov_len ? 2 : 1;
            ssize_t k = ::sendmsg(m_to, &msg, MSG_NOSIGNAL);
            if (k < 0) {
                if (errno == EAGAIN) {
                    m_blocked = true;
                    return true;
                }
                if (errno == EINTR)
                    continue;
                return false;
            }
            m_sent += uint64_t(k);
        }
        m_blocked = false;
        if (m_eofIn && !m_eofOut && m_sent == m_received && m_eofDue <= now) {
            ::shutdown(m_to, SHUT_WR);
            m_eofOut = true;
        }
        return true;
    }

    // When this direction next has something to do on its own, if ever.
    bool NextDue(Time& due) const {
        if (!m_marks.empty()) {
            due = m_marks.front().due;
            return true;
        }
        if (m_eofIn && !m_eofOut && m_sent == m_received) {
            due = m_eofDue;
            return true;
        }
        return false;
    }

    int From() const { return m_from; }
    int To() const { return m_to; }

private:
    struct Mark {
        uint64_t end;
        Time due;
    };

    size_t m_size;
    std::unique_ptr<uint8_t[]> m_ring;
    Clock::duration m_delay;
    int m_from = -1;
    int m_to = -1;
    uint64_t m_received = 0;
    uint64_t m_released = 0;
    uint64_t m_sent = 0;
    std::deque<Mark> m_marks;
    bool m_eofIn = false;
    bool m_eofOut = false;
    bool m_blocked = false;
    Time m_eofDue{};
};

int ConnectTo(const sockaddr_in& target) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        fprintf(stderr, "delay_relay: connect: %s\n", strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits for the sockets or the first due time, whichever comes first; false
// when a signal asks to stop.
bool Wait(pollfd* fds, nfds_t n, bool timed, Time due, const sigset_t& mask) {
    timespec ts{};
    timespec* pts = nullptr;
    if (timed) {
        auto left = std::max(Clock::duration::zero(), due - Clock::now());
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        ts.tv_sec = time_t(ns / 1000000000);
        ts.tv_nsec = long(ns % 1000000000);
        pts = &ts;
    }
    int rc = ppoll(fds, n, pts, &mask);
    return !(rc < 0 && g_stop);
}

} // namespace

int main(int argc, char** argv) {
    long listenPort = 0;
    long delayUs = 0;
    long bufferMib = 16;
    bool once = false;
    std::string target;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto number = [&](long lo, long hi) {
            if (i + 1 >= argc)
                Usage();
            char* end = nullptr;
            long v = strtol(argv[++i], &end, 10);
            if (*end || v < lo || v > hi)
                Usage();
            return v;
        };
        if (a == "--listen")
            listenPort = number(0, 65535);
        else if (a == "--delay-us")
            delayUs = number(0, 10000000);
        else if (a == "--buffer-mib")
            bufferMib = number(1, 1024);
        else if (a == "--target" && i + 1 < argc)
            target = argv[++i];
        else if (a == "--once")
            once = true;
        else
            Usage();
    }
    size_t colon = target.rfind(':');
    if (colon == std::string::npos)
        Usage();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::string host = target.substr(0, colon);
    if (host == "localhost")
        host = "127.0.0.1";
    char* end = nullptr;
    long targetPort = strtol(target.c_str() + colon + 1, &end, 10);
    if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1 || *end || targetPort < 1 ||
        targetPort > 65535)
        Usage();
    to.sin_port = htons(uint16_t(targetPort));

    // The kernel rounds sleeps up by its timer slack (50 us by default), a
    // tenth of the delays this relay is for.
    prctl(PR_SET_TIMERSLACK, 1UL);

    // Signals are taken only inside ppoll, so a stop is never lost between
    // a check of the flag and the wait.
    sigset_t blocked, waitMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigprocmask(SIG_BLOCK, &blocked, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(listenPort));
    if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 5) != 0) {
        fprintf(stderr, "delay_relay: cannot listen: %s\n", strerror(errno));
        return 1;
    }
    socklen_t len = sizeof addr;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    printf("The relay is listening at port %d.\n", ntohs(addr.sin_port));
    fflush(stdout);

    const auto delay = std::chrono::microseconds(delayUs);
    const size_t capacity = size_t(bufferMib) << 20;
    Direction up(capacity, delay), down(capacity, delay);

    while (!g_stop) {
        pollfd lp{lfd, POLLIN, 0};
        if (!Wait(&lp, 1, false, {}, waitMask))
            break;
        if (!(lp.revents & POLLIN))
            continue;
        int a = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (a < 0)
            continue;
        int b = ConnectTo(to);
        if (b < 0) {
            ::close(a);
            continue;
        }
        for (int fd : {a, b}) {
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            SetNonBlocking(fd);
        }
        up.Reset(a, b);
        down.Reset(b, a);

        bool ok = true;
        while (ok && !g_stop && !(up.Done() && down.Done())) {
            Time now = Clock::now();
            ok = up.Release(now) && down.Release(now);
            if (!ok || (up.Done() && down.Done()))
                break;

            // One pollfd per socket, asking for what either direction needs of it.
            pollfd fds[2] = {{a, 0, 0}, {b, 0, 0}};
            for (Direction* d : {&up, &down}) {
                if (d->WantsRead())
                    fds[d->From() == a ? 0 : 1].events |= POLLIN;
                if (d->WantsWrite())
                    fds[d->To() == a ? 0 : 1].events |= POLLOUT;
            }
            Time due{}, other{};
            bool timed = up.NextDue(due);
            if (down.NextDue(other)) {
                due = timed ? std::min(due, other) : other;
                timed = true;
            }
            if (!Wait(fds, 2, timed, due, waitMask))
                break;

            now = Clock::now();
            for (Direction* d : {&up, &down}) {
                const pollfd& p = fds[d->From() == a ? 0 : 1];
                // A hang-up is reported whether asked for or not; a direction
                // that has seen its end must not read it twice.
                if (d->WantsRead() && (p.revents & (POLLIN | POLLHUP | POLLERR)))
                    ok = ok && d->Receive(now);
            }
        }
        ::close(a);
        ::close(b);
        if (once)
            break;
    }
    ::close(lfd);
    return 0;
}
