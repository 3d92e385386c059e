// A plain TCP end on 127.0.0.1 that sends and receives exact bytes, to face
// an engine or a program as a well- or ill-behaved peer: it can also stop
// half-way, never read, reset, or send what is no message.
//
// Three ways to read, one per kind of test: Pump never blocks (a test on the
// engine's thread reads with SpinUntil([&] { peer.Pump(); return ...; }));
// Read and WaitForClose serve the event loop while they wait, so the logic
// under test runs meanwhile; ReadMessage, ReadUntilClosed, WaitForBytes and
// WaitForEnd block without an event loop, for programs in other processes.
// Every wait has a time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "EventLoopWait.h"
#include "WireBytes.h"

namespace qbxtest {

inline constexpr std::chrono::milliseconds kPeerWait{kWaitMs};

// Waits, without an event loop, until a socket that someone else owns sees
// the peer's end (a reset or a close) or has an error; for tests that must
// let a reset land before the engine's next step runs.
bool WaitForPeerEnd(int fd, std::chrono::milliseconds limit = kPeerWait);

// Waits, without an event loop, until `fd` has bytes to read (or an end or
// an error to report).
bool WaitReadable(int fd, std::chrono::milliseconds limit = kPeerWait);

// Waits, without an event loop, until every byte sent on `senderFd` has been
// read at the other end of its connection, `receiverFd` of this process:
// nothing is left to acknowledge on one side, nothing unread on the other.
// For a test that must let an engine meet the first part of its bytes alone.
bool WaitUntilRead(int senderFd, int receiverFd, std::chrono::milliseconds limit = kPeerWait);

class RawPeer {
public:
    RawPeer() = default;
    // Takes over a connected socket.
    explicit RawPeer(int fd) { Adopt(fd); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    ~RawPeer() { Close(); }

    // Connects to 127.0.0.1:`port`; null when refused. A `receiveBuffer`
    // other than 0 is set before connecting, so the window stays that small.
    static std::unique_ptr<RawPeer> Connect(uint16_t port, int receiveBuffer = 0);
    // The same in place, for a peer that is a member or on the stack.
    bool Open(int port, int receiveBuffer = 0);
    // Takes over a connected socket (closing the one held), with a fresh
    // writer and reader.
    void Adopt(int fd);

    int Fd() const { return m_fd; }
    bool IsOpen() const { return m_fd >= 0; }
    // The port of this end; 0 when it is not open.
    uint16_t LocalPort() const;

    // Hands over every byte, waiting while the socket is full; false on an
    // error or when no byte could leave for `limit`.
    bool Send(std::string_view bytes, std::chrono::milliseconds limit = kPeerWait) {
        return SendSome(bytes, limit) == bytes.size();
    }
    // The same, but says how many bytes left before it stopped.
    size_t SendSome(std::string_view bytes, std::chrono::milliseconds limit = kPeerWait);
    bool SendMessage(const WireMessage& message) { return Send(m_writer.Write(message)); }
    // The writer of this peer's stream, for bytes sent with Send.
    WireWriter& Writer() { return m_writer; }
    // The reader of what this peer received through ReadMessage; bytes read
    // otherwise can be fed to it to go on from there.
    WireReader& Reader() { return m_reader; }

    // Takes whatever has arrived into Received(), without waiting; false
    // once the stream has ended (orderly close, reset or error).
    bool Pump();
    const std::string& Received() const { return m_received; }
    bool Ended() const { return m_bEnded; }
    // errno of the end; 0 for an orderly close.
    int Error() const { return m_nError; }
    // True when bytes are waiting to be read, without taking them.
    bool HasWaitingBytes() const;

    // Serving the event loop: exactly `count` bytes, or what came before
    // the peer closed or time ran out.
    std::string Read(size_t count, int timeoutMs = kWaitMs);
    // Whatever has arrived by now, without waiting.
    std::string Pending();
    // Serving the event loop: true once the other end has closed (unread
    // bytes are dropped).
    bool WaitForClose(int timeoutMs = kWaitMs);

    // Blocking, into Received(): until `count` bytes have arrived or the
    // stream ended; true when the bytes are there.
    bool WaitForBytes(size_t count, std::chrono::milliseconds limit = kPeerWait);
    // Blocking, into Received(): until the other side has ended the stream.
    bool WaitForEnd(std::chrono::milliseconds limit = kPeerWait);

    // Blocking: the next whole message from the peer; nullopt when the
    // connection ended, the bytes do not form a message, or nothing came in
    // `limit`.
    std::optional<WireMessage> ReadMessage(std::chrono::milliseconds limit = kPeerWait);

    enum class End { closed, reset, timedOut, data };
    // Blocking: reads until the peer closes or resets; with `stopAtData`
    // already when the first bytes arrive. What was read is appended to
    // `received`.
    End ReadUntilClosed(std::string* received, std::chrono::milliseconds limit,
                        bool stopAtData = false);

    void ShutDownSend();
    // The next Close sends a reset instead of an orderly close.
    void ResetOnClose();
    // Ends the connection with a reset now.
    void Reset() {
        ResetOnClose();
        Close();
    }
    void Close();

private:
    int m_fd = -1;
    std::string m_received;
    bool m_bEnded = false;
    int m_nError = 0;
    WireWriter m_writer;
    WireReader m_reader;
};

// A listener on 127.0.0.1 (or every address) that stands in for a server,
// on a port chosen by the system unless one is given.
class RawListener {
public:
    RawListener() = default;
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;
    ~RawListener();

    // Accepted connections get a receive buffer of `receiveBuffer` when it
    // is not 0. Null when the port cannot be had.
    static std::unique_ptr<RawListener> Listen(uint16_t port = 0, bool everyAddress = false,
                                               int receiveBuffer = 0);
    // The same in place.
    // `backlog` 0, with connections that are never accepted, makes a host
    // whose listen queue is full.
    bool Open(uint16_t port = 0, bool everyAddress = false, int receiveBuffer = 0, int backlog = 5);
    // On a free port of 2000..9999, for programs that take no other.
    bool OpenOnLowPort(int backlog = 5);

    uint16_t Port() const;
    int Fd() const { return m_fd; }

    // Takes a connection that is already made (its connect has returned);
    // waits at most `limit`, without an event loop.
    std::unique_ptr<RawPeer> Accept(std::chrono::milliseconds limit = kPeerWait);
    bool Accept(RawPeer& peer, std::chrono::milliseconds limit = kPeerWait);
    // The same, serving the event loop meanwhile (for a client engine of
    // this thread whose connect is still on its way).
    bool AcceptServingEvents(RawPeer& peer, int timeoutMs = kWaitMs);

    bool HasPending() const;

private:
    int m_fd = -1;
};

// A port on 127.0.0.1 that is bound but does not listen: connecting to it is
// refused, and no other program can take the port while this object lives.
class ClosedPort {
public:
    ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    ~ClosedPort();
    uint16_t Port() const { return m_port; }

private:
    int m_fd;
    uint16_t m_port = 0;
};

} // namespace qbxtest
