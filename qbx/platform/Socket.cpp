#include "Socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <linux/sockios.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "AddressText.h"
#include "Assert.h"
#include "Errors.h"
#include "Notifier.h"
#include "Ticks.h"

namespace {
bool g_interrupted = false;
int64_t g_interruptedAtMs = 0;
// Once the program has been asked to end, waits may go on this much longer
// in all: enough for a well-behaved peer to take a farewell from a full
// socket buffer, not enough for any peer to hold the program.
constexpr int kInterruptGraceMs = 300;

bool InterruptFdReadable(int fd) {
    if (fd < 0)
        return false;
    pollfd pfd{fd, POLLIN, 0};
    return poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN);
}

void SetConnectionOptions(int fd) {
    const int on = 1;
    // Every message leaves whole at its flush; Nagle would only add delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

std::atomic<int> g_lookupsHeld{0};

// One name lookup, shared by the thread that asks and the thread that looks
// the name up. The asker may stop waiting (its deadline passed, the program
// is asked to end) while the system's resolver still works, and nothing can
// stop that; so whichever of the two is done with the lookup last frees it.
struct SLookup {
    explicit SLookup(std::string name) : host(std::move(name)) { ++g_lookupsHeld; }
    ~SLookup() { --g_lookupsHeld; }
    SLookup(const SLookup&) = delete;
    SLookup& operator=(const SLookup&) = delete;

    const std::string host;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false; // under mutex, with found and address
    bool found = false;
    in_addr address{};
};

void LookUp(const std::shared_ptr<SLookup>& lookup) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const bool found = getaddrinfo(lookup->host.c_str(), nullptr, &hints, &result) == 0 && result;
    const std::lock_guard lock(lookup->mutex);
    if (found)
        lookup->address = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
    if (result)
        freeaddrinfo(result);
    lookup->found = found;
    lookup->finished = true;
    lookup->done.notify_one();
}

// The name lookup is a wait like the others: it runs in a thread of its own
// while this one watches the clock and the interrupt descriptor.
bool ResolveBefore(const std::string& host, in_addr& out, int64_t deadline, int interruptFd) {
    if (inet_pton(AF_INET, host.c_str(), &out) == 1)
        return true;
    std::shared_ptr<SLookup> lookup;
    try {
        lookup = std::make_shared<SLookup>(host);
        // The thread takes no signal: they are the program's main thread's.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        struct RestoreMask {
            const sigset_t& mask;
            ~RestoreMask() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
        } restore{before};
        std::thread([lookup] { LookUp(lookup); }).detach();
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::system_error&) {
        return false; // no thread could be had
    }
    std::unique_lock lock(lookup->mutex);
    while (!lookup->finished) {
        const int64_t left = deadline - qbx::NowMs();
        if (left <= 0 || qbx::InterruptPending(interruptFd))
            return false; // the lookup's thread frees it when it is done
        // Short steps, so that an interrupt is seen soon.
        lookup->done.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(left, 50)));
    }
    if (lookup->found)
        out = lookup->address;
    return lookup->found;
}
} // namespace

void qbx::SetInterrupted() {
    if (!g_interrupted)
        g_interruptedAtMs = qbx::NowMs();
    g_interrupted = true;
}

bool qbx::ResolveIPv4(const std::string& host, uint32_t& address, int timeoutMs, int interruptFd) {
    in_addr found{};
    if (!ResolveBefore(host, found, qbx::NowMs() + timeoutMs, interruptFd))
        return false;
    address = found.s_addr;
    return true;
}

int qbx::LookupsHeld() {
    return g_lookupsHeld;
}

bool qbx::InterruptPending(int interruptFd) {
    return g_interrupted || InterruptFdReadable(interruptFd);
}

CSocket::MessageDeadline::MessageDeadline(CSocket& socket)
    : m_socket(socket), m_bOuter(!socket.m_bHasDeadline) {
    // The clock starts with the message's first wait: before it, the message
    // took only what had arrived, and reading the clock for every message
    // would cost more than most messages.
    if (m_bOuter) {
        m_socket.m_deadlineMs = 0;
        m_socket.m_bHasDeadline = true;
    }
}

CSocket::MessageDeadline::~MessageDeadline() {
    if (m_bOuter)
        m_socket.m_bHasDeadline = false;
}

CSocket::CSocket() = default;

CSocket::~CSocket() {
    CloseHandle();
}

void CSocket::Destroy(CSocket* socket) {
    if (!socket)
        return;
    QBX_ASSERT(!socket->m_bDestroyPending, "a socket is destroyed once");
    if (socket->m_nDispatchDepth > 0) {
        socket->CloseHandle();
        socket->m_bDestroyPending = true;
        return;
    }
    delete socket;
}

bool CSocket::Create(uint32_t port, long events) {
    if (IsOpen() || port > 65535) {
        m_nLastError = EINVAL;
        return false;
    }
    m_hSocket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_hSocket < 0) {
        m_nLastError = errno;
        m_hSocket = INVALID_SOCKET;
        return false;
    }
    m_lEvents = events;
    if (port != 0) {
        // Stop then Start on the same port works at once; a live listener
        // still refuses the bind.
        const int on = 1;
        setsockopt(m_hSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(uint16_t(port));
        if (bind(m_hSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            m_nLastError = errno;
            CloseHandle();
            return false;
        }
    }
    return true;
}

bool CSocket::Listen(int backlog) {
    QBX_ASSERT(IsOpen(), "a socket listens once it has been made");
    if (listen(m_hSocket, backlog) != 0) {
        m_nLastError = errno;
        return false;
    }
    m_bListening = true;
    StartNotifications();
    return true;
}

bool CSocket::Accept(CSocket& connected) {
    QBX_ASSERT(m_bListening, "only a listening socket accepts");
    int fd;
    sockaddr_in peer{};
    do {
        socklen_t length = sizeof peer;
        fd = accept4(m_hSocket, reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        m_nLastError = errno;
        return false;
    }
    SetConnectionOptions(fd);
    connected.m_nPeerAddress = ntohl(peer.sin_addr.s_addr);
    connected.m_waits = m_waits;
    return connected.Attach(fd, m_lEvents);
}

bool CSocket::Attach(int fd, long events) {
    CloseHandle();
    m_hSocket = fd;
    m_lEvents = events;
    m_bListening = false;
    StartNotifications();
    return true;
}

bool CSocket::Connect(const std::string& host, uint32_t port) {
    // The lookup and the connection together take no longer than the bound.
    const int connectMs =
        m_waits.connectTimeoutMs > 0 ? m_waits.connectTimeoutMs : m_waits.stallTimeoutMs;
    const int64_t deadline = qbx::NowMs() + connectMs;
    in_addr ip{};
    if (!IsOpen() || port > 65535) {
        m_nLastError = IsOpen() ? EINVAL : EBADF;
        return false;
    }
    if (!ResolveBefore(host, ip, deadline, m_waits.interruptFd)) {
        m_nLastError =
            qbx::InterruptPending(m_waits.interruptFd) ? qbx::errInterrupted : qbx::errNoAddress;
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr = ip;
    addr.sin_port = htons(uint16_t(port));
    if (connect(m_hSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            m_nLastError = errno;
            return false;
        }
        if (!WaitFor(POLLOUT, int(std::max<int64_t>(deadline - qbx::NowMs(), 0))))
            return false;
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(m_hSocket, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            m_nLastError = error;
            return false;
        }
    }
    SetConnectionOptions(m_hSocket);
    StartNotifications();
    return true;
}

int CSocket::Send(const void* buffer, int length, int flags) {
    QBX_ASSERT(length >= 0, "a send hands over a length of bytes");
    const char* p = static_cast<const char*>(buffer);
    int left = length;
    while (left > 0) {
        const ssize_t n = send(m_hSocket, p, size_t(left), flags | MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            left -= int(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(POLLOUT))
                return SOCKET_ERROR;
        } else {
            m_nLastError = n < 0 ? errno : EPIPE;
            return SOCKET_ERROR;
        }
    }
    return length;
}

int CSocket::Receive(void* buffer, int length, int flags) {
    QBX_ASSERT(length >= 0, "a receive asks for a length of bytes");
    for (;;) {
        const ssize_t n = recv(m_hSocket, buffer, size_t(length), flags);
        if (n >= 0)
            return int(n);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            m_nLastError = errno;
            return SOCKET_ERROR;
        }
        if (!WaitFor(POLLIN))
            return SOCKET_ERROR;
    }
}

bool CSocket::WaitFor(short events) {
    return WaitFor(events, m_waits.stallTimeoutMs);
}

bool CSocket::WaitFor(short events, int timeoutMs) {
    if (!IsOpen()) {
        m_nLastError = EBADF;
        return false;
    }
    const int64_t now = qbx::NowMs();
    int64_t deadline = now + timeoutMs;
    if (m_bHasDeadline && m_deadlineMs == 0)
        m_deadlineMs = now + m_waits.stallTimeoutMs;
    if (m_bHasDeadline && m_deadlineMs < deadline)
        deadline = m_deadlineMs;
    if (g_interrupted && g_interruptedAtMs + kInterruptGraceMs < deadline)
        deadline = g_interruptedAtMs + kInterruptGraceMs;
    const int interruptFd = m_waits.interruptFd;
    pollfd pfds[2] = {{m_hSocket, events, 0}, {interruptFd, POLLIN, 0}};
    nfds_t count = interruptFd >= 0 && !g_interrupted ? 2 : 1;
    for (;;) {
        const int64_t left = deadline - qbx::NowMs();
        const int r = poll(pfds, count, left > 0 ? int(left) : 0);
        if (r > 0 && count == 2 && pfds[1].revents) {
            // A signal came: a peer that keeps up finishes this message within
            // the grace (a server whose send waits on a client reading at full
            // speed still gets to say it stops); one that does not is given up.
            qbx::SetInterrupted();
            count = 1;
            deadline = std::min(deadline, g_interruptedAtMs + kInterruptGraceMs);
            if (pfds[0].revents)
                return true;
            continue;
        }
        if (r > 0)
            return true; // errors and hang-ups show in the call that follows
        if (r == 0) {
            m_nLastError = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR) {
            m_nLastError = errno;
            return false;
        }
    }
}

bool CSocket::HasBytesWaiting() const {
    char byte;
    return IsOpen() && recv(m_hSocket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

bool CSocket::IsReadable() const {
    pollfd pfd{m_hSocket, POLLIN, 0};
    return IsOpen() && poll(&pfd, 1, 0) > 0;
}

bool CSocket::ShutDown(int how) {
    const int mode = how == receives ? SHUT_RD : how == sends ? SHUT_WR : SHUT_RDWR;
    if (shutdown(m_hSocket, mode) != 0) {
        m_nLastError = errno;
        return false;
    }
    return true;
}

void CSocket::LingerUntilClosed(int timeoutMs) {
    if (g_interrupted)
        timeoutMs = int(std::clamp<int64_t>(g_interruptedAtMs + kInterruptGraceMs - qbx::NowMs(), 0,
                                            timeoutMs));
    else if (InterruptFdReadable(m_waits.interruptFd))
        timeoutMs = std::min(timeoutMs, kInterruptGraceMs);
    const int64_t deadline = qbx::NowMs() + timeoutMs;
    char scratch[4096];
    while (IsOpen()) {
        const ssize_t n = recv(m_hSocket, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return;
        if (n > 0)
            continue;
        const int64_t left = deadline - qbx::NowMs();
        if (left <= 0)
            return;
        pollfd pfd{m_hSocket, POLLIN, 0};
        poll(&pfd, 1, int(left));
    }
}

void CSocket::LingerUntilSent(int timeoutMs) {
    if (g_interrupted)
        timeoutMs = int(std::clamp<int64_t>(g_interruptedAtMs + kInterruptGraceMs - qbx::NowMs(), 0,
                                            timeoutMs));
    const int64_t deadline = qbx::NowMs() + timeoutMs;
    char scratch[16384];
    while (IsOpen()) {
        int queued = 0;
        if (ioctl(m_hSocket, SIOCOUTQ, &queued) != 0 || queued == 0)
            return;
        ssize_t n;
        while ((n = recv(m_hSocket, scratch, sizeof scratch, MSG_DONTWAIT)) > 0) {
        }
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return;
        const int64_t left = deadline - qbx::NowMs();
        if (left <= 0)
            return;
        // Acknowledgements wake no poll: look again soon.
        pollfd pfd{m_hSocket, POLLIN, 0};
        poll(&pfd, 1, int(std::min<int64_t>(left, 5)));
    }
}

void CSocket::Close() {
    CloseHandle();
}

void CSocket::CloseHandle() {
    m_notifier.reset();
    if (!IsOpen())
        return;
    if (!m_bListening) {
        // Unread bytes would turn our close into a reset, which can cost the
        // peer the last messages we sent it.
        char scratch[4096];
        for (int i = 0; i < 16 && recv(m_hSocket, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
        }
    }
    ::close(m_hSocket);
    m_hSocket = INVALID_SOCKET;
    m_bListening = false;
}

bool CSocket::GetSockName(std::string& address, uint32_t& port) const {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    if (!IsOpen() || getsockname(m_hSocket, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        return false;
    address = qbx::AddressText(ntohl(addr.sin_addr.s_addr));
    port = ntohs(addr.sin_port);
    return true;
}

bool CSocket::AsyncSelect(long events) {
    m_lEvents = events;
    // Switching off is lazy: the notifier is disabled only if it fires while
    // unwanted (inside a nested event loop), which saves two wake-ups of the
    // event loop per message in the common case.
    if (m_notifier && (events & (FD_READ | FD_ACCEPT)))
        m_notifier->SetEnabled(true);
    return IsOpen();
}

void CSocket::StartNotifications() {
    if (!m_notifier && IsOpen()) {
        m_notifier = std::make_unique<CNotifier>(m_hSocket, [this] { OnReady(); });
        // Reads wanted again and the read-ahead still there: else this
        // connection's next notification or turn takes care of it.
        m_notifier->SetSoonHandler([this] {
            if (!m_bListening && (m_lEvents & FD_READ) && HasReadAhead())
                Dispatch();
        });
    }
}

void CSocket::OnReady() {
    const long wanted = m_bListening ? FD_ACCEPT : FD_READ;
    if (!(m_lEvents & wanted)) {
        m_notifier->SetEnabled(false);
        return;
    }
    Dispatch();
}

void CSocket::Dispatch() {
    ++m_nDispatchDepth;
    if (m_bListening)
        OnAccept(0);
    else
        OnReceive(0);
    if (--m_nDispatchDepth == 0 && m_bDestroyPending)
        delete this;
}

void CSocket::PauseNotifications(int ms) {
    if (m_notifier)
        m_notifier->PauseFor(ms);
}

void CSocket::NotifySoon() {
    if (m_notifier)
        m_notifier->CallSoon();
}

void CSocket::OnReceive(int) {}

void CSocket::OnAccept(int) {}
