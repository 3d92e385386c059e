/*
 * Turns messages into a byte stream and back, and moves that stream over non-blocking sockets
 * under time limits. Writer and reader hold state for one connection: the first message brings a
 * class record and later ones only refer to it, so both are replaced whenever a peer connects or
 * takes over an accepted socket. Received bytes collect in the reader until a message is whole,
 * whereas ReadUntilClosed bypasses it and hands over raw bytes. Waiting happens in poll, so a
 * silent or full connection cannot hold the caller inside send or recv.
 */
#include "RawPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace rel {

using Clock = std::chrono::steady_clock;

namespace {

// Copies the value in the machine's own byte order, and Take reads it back the same way.
void Put16(std::string& out, uint16_t v) {
    char b[2];
    std::memcpy(b, &v, 2);
    out.append(b, 2);
}

void Put32(std::string& out, uint32_t v) {
    char b[4];
    std::memcpy(b, &v, 4);
    out.append(b, 4);
}

// Moves `at` past the value, or leaves both untouched when too few bytes remain. The subtraction
// cannot wrap, because `at` only advances over bytes already found present.
template <class T> bool Take(const std::string& in, size_t& at, T& v) {
    if (in.size() - at < sizeof v)
        return false;
    std::memcpy(&v, in.data() + at, sizeof v);
    at += sizeof v;
    return true;
}

// Clamped at zero because poll takes a negative timeout as a wait without end.
int RemainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

} // namespace

std::string WireWriter::Write(const WireMessage& message) {
    std::string out;
    if (!m_bClassWritten) {
        Put16(out, 0xFFFF);
        Put16(out, 1);
        Put16(out, 11);
        out += "CQBXMessage";
        m_bClassWritten = true;
    } else {
        // The high bit marks a reference and the low bits number the class, here the first of the
        // stream.
        Put16(out, 0x8001);
    }
    Put32(out, uint32_t(message.id));
    Put32(out, uint32_t(message.values.size()));
    for (const WireValue& v : message.values) {
        out += char(v.kind);
        if (v.kind == 10) {
            // The length takes one of three forms: 254 is a single byte, 300 is 0xFF and a 16-bit
            // 300, 70000 is 0xFF, 0xFFFF and a 32-bit 70000. 65534 already takes the longest form,
            // because as a 16-bit word it would be 0xFFFE, which Next refuses.
            const size_t n = v.bytes.size();
            if (n < 255) {
                out += char(n);
            } else if (n < 65534) {
                out += char(0xFF);
                Put16(out, uint16_t(n));
            } else {
                out += char(0xFF);
                Put16(out, 0xFFFF);
                Put32(out, uint32_t(n));
            }
            out += v.bytes;
        } else if (v.kind == 11) {
            Put32(out, uint32_t(v.bytes.size()));
            out += v.bytes;
        } else if (v.kind == 5) {
            Put32(out, uint32_t(v.integer));
            // Pads the integer to the 8 bytes that Next takes for kinds other than 10 and 11.
            Put32(out, 0);
        } else {
            std::string raw = v.bytes;
            raw.resize(8, '\0');
            out += raw;
        }
    }
    return out;
}

// Parses from the start of the buffer on every call and commits only a whole message. After
// needMore the buffer and class count are as before, so the caller can Feed more and call again;
// after malformed the bad bytes stay too, and another call stops at them again.
WireReader::Result WireReader::Next(WireMessage& message) {
    size_t at = 0;
    const std::string& in = m_buffer;
    uint16_t tag = 0;
    if (!Take(in, at, tag))
        return needMore;
    // Counted in a copy: a class record in a message that is still incomplete gets parsed again
    // and must not count twice.
    size_t classes = m_classes;
    if (tag == 0xFFFF) {
        uint16_t schema = 0, length = 0;
        if (!Take(in, at, schema) || !Take(in, at, length))
            return needMore;
        // Checked before the name has arrived, so a wrong length is refused at once instead of
        // waiting for bytes that may not come.
        if (length != 11 || schema != 1)
            return malformed;
        if (in.size() - at < length)
            return needMore;
        if (in.compare(at, length, "CQBXMessage") != 0)
            return malformed;
        at += length;
        ++classes;
    } else if (!(tag & 0x8000) || (tag & 0x7FFF) == 0 || (tag & 0x7FFF) > classes) {
        // With one class known, 0x8001 passes; 0x8000, 0x8002 or a reference ahead of any class
        // record ends here.
        return malformed;
    }
    WireMessage m;
    int32_t count = 0;
    if (!Take(in, at, m.id) || !Take(in, at, count))
        return needMore;
    for (int32_t i = 0; i < count; ++i) {
        WireValue v;
        if (!Take(in, at, v.kind))
            return needMore;
        uint32_t n = 0;
        if (v.kind == 10) {
            uint8_t first = 0;
            if (!Take(in, at, first))
                return needMore;
            n = first;
            if (first == 0xFF) {
                uint16_t word = 0;
                if (!Take(in, at, word))
                    return needMore;
                n = word;
                if (word == 0xFFFF && !Take(in, at, n))
                    return needMore;
                if (word == 0xFFFE || n == 0xFFFFFFFF)
                    return malformed; // forms no writer of this system uses
            }
        } else if (v.kind == 11) {
            if (!Take(in, at, n))
                return needMore;
        } else {
            n = 8;
        }
        if (in.size() - at < n)
            return needMore;
        v.bytes = in.substr(at, n);
        at += n;
        // The integer is the first four of the 8 bytes; `bytes` keeps all of them.
        if (v.kind == 5)
            std::memcpy(&v.integer, v.bytes.data(), 4);
        m.values.push_back(std::move(v));
    }
    m_classes = classes;
    m_buffer.erase(0, at);
    message = std::move(m);
    return complete;
}

RawPeer::~RawPeer() {
    Close();
}

bool RawPeer::Connect(int port, std::chrono::milliseconds limit) {
    Close();
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    // Has to precede connect, since the window scale offered in the TCP handshake depends on the
    // buffer size.
    if (m_nReceiveBuffer > 0)
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &m_nReceiveBuffer, sizeof m_nReceiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) {
            Close();
            return false;
        }
        // A failed connect also wakes poll, so SO_ERROR has to tell a made connection from a
        // refused one.
        pollfd p{m_fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (poll(&p, 1, int(limit.count())) != 1 ||
            getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            Close();
            return false;
        }
    }
    m_writer = WireWriter();
    m_reader = WireReader();
    return true;
}

// `limit` bounds each wait for room, not the whole call, so a slowly draining peer can stretch the
// total well beyond it. MSG_NOSIGNAL turns a write to a closed connection into an error instead of
// a SIGPIPE that would end the process.
size_t RawPeer::Send(std::string_view bytes, std::chrono::milliseconds limit) {
    size_t sent = 0;
    while (m_fd >= 0 && sent < bytes.size()) {
        const ssize_t n = send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            break;
        pollfd p{m_fd, POLLOUT, 0};
        if (poll(&p, 1, int(limit.count())) != 1)
            break;
    }
    return sent;
}

// Asks the reader first, so further messages that came with an earlier recv are returned without
// touching the socket. Here `limit` covers the whole call, however many pieces the message arrives
// in.
std::optional<WireMessage> RawPeer::ReadMessage(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        WireMessage m;
        switch (m_reader.Next(m)) {
        case WireReader::complete:
            return m;
        case WireReader::malformed:
            return std::nullopt;
        case WireReader::needMore:
            break;
        }
        pollfd p{m_fd, POLLIN, 0};
        // poll skips a negative descriptor and would sit out the full time, hence the test for a
        // closed peer first.
        if (m_fd < 0 || poll(&p, 1, RemainingMs(deadline)) != 1)
            return std::nullopt;
        char buffer[65536];
        const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN)))
            return std::nullopt;
        if (n > 0)
            m_reader.Feed(std::string(buffer, size_t(n)));
    }
}

// Bytes still held by the reader from ReadMessage are not included. `received` may be null to
// discard the data; a peer that is not open counts as reset, as does a socket error other than an
// interruption or a false wake-up.
RawPeer::End RawPeer::ReadUntilClosed(std::string* received, std::chrono::milliseconds limit,
                                      bool stopAtData) {
    const auto deadline = Clock::now() + limit;
    while (m_fd >= 0) {
        pollfd p{m_fd, POLLIN, 0};
        const int r = poll(&p, 1, RemainingMs(deadline));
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

void RawPeer::ShutdownWrite() {
    if (m_fd >= 0)
        shutdown(m_fd, SHUT_WR);
}

void RawPeer::ResetOnClose() {
    if (m_fd < 0)
        return;
    // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
    const linger hard{1, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

// Takes ownership of `fd`, closing any socket held before.
void RawPeer::Adopt(int fd) {
    Close();
    m_fd = fd;
    m_writer = WireWriter();
    m_reader = WireReader();
}

void RawPeer::Close() {
    if (m_fd >= 0)
        close(m_fd);
    // Marks the peer closed, so a second Close or the destructor does not close a descriptor
    // number that may by then belong to something else.
    m_fd = -1;
}

RawListener::~RawListener() {
    if (m_fd >= 0)
        close(m_fd);
}

bool RawListener::Listen(int backlog) {
    std::random_device entropy;
    std::mt19937 pick(entropy());
    std::uniform_int_distribution<int> ports(2000, 9999);
    // A port that cannot be bound or listened on costs one attempt and another is drawn; failing
    // to get a socket at all gives up at once.
    for (int attempt = 0; attempt < 40; ++attempt) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return false;
        const int on = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_nPort = ports(pick);
        addr.sin_port = htons(uint16_t(m_nPort));
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            listen(m_fd, backlog) == 0)
            return true;
        close(m_fd);
        m_fd = -1;
    }
    return false;
}

bool RawListener::Accept(RawPeer& peer, std::chrono::milliseconds limit) {
    pollfd p{m_fd, POLLIN, 0};
    if (m_fd < 0 || poll(&p, 1, int(limit.count())) != 1)
        return false;
    // Linux does not pass the listener's non-blocking mode on to accepted sockets, so it is asked
    // for here; without it Send could block past its limit.
    const int fd = accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return false;
    peer.Adopt(fd);
    return true;
}

} // namespace rel
