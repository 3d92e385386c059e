// A TCP socket on POSIX sockets with MFC-like blocking calls and read and
// accept notifications on the thread that created it.
//
// Threads and waits: a socket belongs to the thread whose event loop runs
// its notifications (the one that connected, listened or accepted it) and
// is used from that thread only; nothing here locks. The descriptor never
// blocks, but Connect, Send and Receive wait for it in poll: Connect for the
// name lookup and the connection together up to the connect bound (the
// stall bound unless set), Send and Receive while no byte moves up to the
// stall bound (30 s), and within a MessageDeadline no longer than that in
// all. The thread serves no other event meanwhile. Every wait also ends
// when the interrupt descriptor turns readable, and within a short grace
// once the program has been asked to end. HasBytesWaiting, IsReadable and
// the notifications never wait. LingerUntilClosed and LingerUntilSent wait
// for the time they are given. ResolveIPv4 may be called from any thread;
// the lookup itself runs on a thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class CNotifier;

namespace qbx {
// No progress for this long makes a wait (send, receive, connect) fail like
// a socket error, so a silent peer cannot freeze the program forever.
inline constexpr int kStallTimeoutMs = 30000;

// How long a socket's waits may last; an engine gives them to every socket
// it makes.
struct WaitSettings {
    // No progress for this long fails a send, a receive or a connect.
    int stallTimeoutMs = kStallTimeoutMs;
    // How long a connect may wait; 0: the stall bound.
    int connectTimeoutMs = 0;
    // A descriptor that turns readable when the program is asked to end (a
    // signalfd of the command line); -1 for none. Every wait also watches it
    // and fails like a socket error while it is readable, so that no peer
    // can keep the program from its event loop, where the request is seen.
    int interruptFd = -1;
};

// Once a request to end has been taken from an interrupt descriptor: from
// then on all waits of the process together end within a short grace,
// whatever the peers do.
void SetInterrupted();
// SetInterrupted was called, or `interruptFd` is readable.
bool InterruptPending(int interruptFd);

// The first IPv4 address of `host` (dotted text or a name) in network order,
// looked up in a thread of its own for `timeoutMs` at most, and given up as
// soon as InterruptPending(interruptFd); false when none was found.
bool ResolveIPv4(const std::string& host, uint32_t& address, int timeoutMs, int interruptFd);
// Name lookups whose memory is still held: those under way, and those given
// up whose thread is still waiting for the system's resolver. Each is freed
// by whichever side is done last, so this falls back to 0.
int LookupsHeld();
} // namespace qbx

enum : long {
    FD_READ = 0x01,
    FD_WRITE = 0x02,
    FD_OOB = 0x04,
    FD_ACCEPT = 0x08,
    FD_CONNECT = 0x10,
    FD_CLOSE = 0x20,
    FD_ALL_EVENTS = 0x3F,
};

constexpr int SOCKET_ERROR = -1;
constexpr int INVALID_SOCKET = -1;

class CSocket {
public:
    enum { receives = 0, sends = 1, both = 2 };

    CSocket();
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;
    virtual ~CSocket();

    // Deletes `socket` now, or, when called from inside its own
    // notification, closes its handle now and deletes it when the
    // notification returns.
    static void Destroy(CSocket* socket);

    // A stream socket; with a port other than 0 it is bound to that port on
    // every local IPv4 address (reusing an address left in TIME_WAIT).
    bool Create(uint32_t port = 0, long events = FD_ALL_EVENTS);
    bool Listen(int backlog = 5);
    bool Accept(CSocket& connected);
    // Dotted IPv4 text, else a host name (first IPv4 address found).
    bool Connect(const std::string& host, uint32_t port);

    // Hands over all `length` bytes, waiting while the socket would block.
    // Returns `length`, or SOCKET_ERROR with GetLastError set.
    int Send(const void* buffer, int length, int flags = 0);
    // Waits for at least one byte; returns the count, 0 when the peer has
    // closed, SOCKET_ERROR on an error. MSG_PEEK leaves the bytes waiting.
    int Receive(void* buffer, int length, int flags = 0);
    // True when bytes (or the peer's close) wait to be received; never waits.
    bool HasBytesWaiting() const;
    // True when a read would not wait: bytes, the peer's close or an error.
    bool IsReadable() const;
    bool ShutDown(int how = sends);
    // After a shutdown for sending: reads and drops what the peer still
    // sends until it closes too, or until `timeoutMs` pass, so that our close
    // does not reset a connection whose last answers are still on their way.
    void LingerUntilClosed(int timeoutMs);
    // After a shutdown for sending: reads and drops what the peer still
    // sends while what we sent has not all left, for at most `timeoutMs`.
    // Closing with unread bytes resets the connection, and a reset drops
    // what is still queued to go: with requests ahead, a server's last
    // answers and its farewell.
    void LingerUntilSent(int timeoutMs);
    virtual void Close();
    bool GetSockName(std::string& address, uint32_t& port) const;

    // Which notifications are wanted; only FD_READ and FD_ACCEPT exist here.
    bool AsyncSelect(long events = FD_ALL_EVENTS);

    void SetWaits(const qbx::WaitSettings& waits) { m_waits = waits; }
    const qbx::WaitSettings& GetWaits() const { return m_waits; }

    // Why the last call failed: an errno value or a qbx::ErrorCode (Errors.h).
    int GetLastError() const { return m_nLastError; }
    bool IsOpen() const { return m_hSocket != INVALID_SOCKET; }

    virtual void OnReceive(int errorCode);
    virtual void OnAccept(int errorCode);
    // Bytes of this connection already read ahead and not yet handled; a
    // notification asked for with NotifySoon is delivered only then.
    virtual bool HasReadAhead() const { return false; }

    // Read or accept notifications off for `ms`, then on again as selected
    // (a listener out of descriptors would otherwise fire without end).
    void PauseNotifications(int ms);
    // A read notification from the event loop soon, while reads are wanted.
    void NotifySoon();

    // The IPv4 address (host order) of the peer of an accepted connection.
    uint32_t GetPeerAddress() const { return m_nPeerAddress; }

    // While one lives, every wait of the socket ends at most the stall bound
    // after its start: one message cannot hold the program longer, however
    // slowly its bytes come. Nested scopes keep the outer deadline.
    class MessageDeadline {
    public:
        explicit MessageDeadline(CSocket& socket);
        ~MessageDeadline();
        MessageDeadline(const MessageDeadline&) = delete;
        MessageDeadline& operator=(const MessageDeadline&) = delete;

    private:
        CSocket& m_socket;
        bool m_bOuter;
    };

    int m_hSocket = INVALID_SOCKET;

protected:
    bool Attach(int fd, long events);

private:
    // Closes the handle whatever Close does in a derived class.
    void CloseHandle();
    bool WaitFor(short events);
    bool WaitFor(short events, int timeoutMs);
    void StartNotifications();
    void OnReady();
    void Dispatch();

    long m_lEvents = 0;
    qbx::WaitSettings m_waits;
    bool m_bListening = false;
    int m_nLastError = 0;
    uint32_t m_nPeerAddress = 0;
    int m_nDispatchDepth = 0;
    bool m_bDestroyPending = false;
    bool m_bHasDeadline = false;
    int64_t m_deadlineMs = 0; // steady clock, with m_bHasDeadline; 0 until a wait
    std::unique_ptr<CNotifier> m_notifier;
};
