// The message byte form as the baseline programs speak it: plain blocking
// sockets, no library of ours, and as few instructions per message as the
// protocol allows. It shares no code with qbx/ on purpose, so a download
// between a baseline program and a real one checks both.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace baseline {

enum : int32_t {
    idServerStopping = -1,
    idClientPing = -2,
    idServerPing = -3,
    idClientClosing = -4,
    idUserDisconnected = -5,
    idFileList = 0,
    idRequestFile = 1,
    idFileLength = 2,
    idRequestChunk = 3,
    idFileChunk = 4,
    idEndOfFile = 5,
};

enum : uint8_t { typeInteger = 5, typeString = 10, typeBuffer = 11 };

inline constexpr uint32_t kChunkSize = 1024;
inline constexpr uint16_t kNewClassTag = 0xFFFF;
inline constexpr uint16_t kClassIndex1 = 0x8001;
inline constexpr std::string_view kClassName = "CQBXMessage";
// Nothing either program sends comes near this; a larger announced length is
// a broken peer, not a reason to allocate.
inline constexpr uint32_t kMaxMessageBytes = 64u << 20;

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline void PutLe(uint8_t* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

inline uint64_t GetLe(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// One message being built. The class record goes on the first message of the
// stream that this writer feeds, the short reference on every later one.
class Writer {
public:
    void Begin(int32_t id, int32_t count) {
        m_len = 0;
        if (!m_classWritten) {
            uint8_t* p = Grow(6 + kClassName.size());
            PutLe(p, kNewClassTag, 2);
            PutLe(p + 2, 1, 2);
            PutLe(p + 4, kClassName.size(), 2);
            memcpy(p + 6, kClassName.data(), kClassName.size());
            m_classWritten = true;
        } else {
            PutLe(Grow(2), kClassIndex1, 2);
        }
        uint8_t* p = Grow(8);
        PutLe(p, uint32_t(id), 4);
        PutLe(p + 4, uint32_t(count), 4);
    }
    void Integer(int32_t v) {
        uint8_t* p = Grow(9);
        p[0] = typeInteger;
        PutLe(p + 1, uint32_t(v), 4);
        PutLe(p + 5, 0, 4);
    }
    void Text(std::string_view s) {
        uint8_t* p = Grow(1);
        p[0] = typeString;
        if (s.size() < 255) {
            Grow(1)[0] = uint8_t(s.size());
        } else if (s.size() < 65534) {
            p = Grow(3);
            p[0] = 0xFF;
            PutLe(p + 1, s.size(), 2);
        } else {
            p = Grow(7);
            p[0] = 0xFF;
            PutLe(p + 1, 0xFFFF, 2);
            PutLe(p + 3, s.size(), 4);
        }
        Raw(s.data(), s.size());
    }
    // A bytes value whose payload the caller fills in place (no copy of a
    // chunk): returns room for `capacity` bytes; Commit tells how many came.
    uint8_t* BytesSlot(uint32_t capacity) {
        m_slot = m_len;
        uint8_t* p = Grow(5 + capacity);
        p[0] = typeBuffer;
        return p + 5;
    }
    void CommitBytes(uint32_t capacity, uint32_t used) {
        PutLe(m_data.data() + m_slot + 1, used, 4);
        m_len -= capacity - used;
    }
    void Raw(const void* data, size_t n) {
        if (n)
            memcpy(Grow(n), data, n);
    }

    const uint8_t* Data() const { return m_data.data(); }
    size_t Size() const { return m_len; }

private:
    uint8_t* Grow(size_t n) {
        if (m_len + n > m_data.size())
            m_data.resize(std::max(m_data.size() * 2, m_len + n + 64));
        uint8_t* p = m_data.data() + m_len;
        m_len += n;
        return p;
    }

    std::vector<uint8_t> m_data = std::vector<uint8_t>(2048);
    size_t m_len = 0;
    size_t m_slot = 0;
    bool m_classWritten = false;
};

inline void SendAll(int fd, const void* data, size_t n) {
    auto p = static_cast<const uint8_t*>(data);
    while (n) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR)
                continue;
            throw Error(std::string("send: ") + strerror(errno));
        }
        p += k;
        n -= size_t(k);
    }
}

inline void Send(int fd, const Writer& w) {
    SendAll(fd, w.Data(), w.Size());
}

struct Value {
    uint8_t kind;
    const uint8_t* payload; // the text, the bytes, or the eight scalar bytes
    uint32_t size;
    const uint8_t* raw; // the value as it stood on the wire, kind byte first
    uint32_t rawSize;

    std::string_view Text() const {
        return kind == typeString ? std::string_view(reinterpret_cast<const char*>(payload), size)
                                  : std::string_view();
    }
    int32_t Integer() const {
        return kind == typeString || kind == typeBuffer ? 0 : int32_t(GetLe(payload, 4));
    }
};

// The views point into the reader's buffer and stay valid until the next Read.
struct Message {
    int32_t id = 0;
    std::vector<Value> values;
};

// Takes messages off a blocking socket. It reads ahead as far as one recv
// gives, which is what a plain program would do.
class Reader {
public:
    explicit Reader(int fd) : m_fd(fd) {}

    // False when the peer closed between two messages.
    bool Read(Message& m) {
        m_pos += m_taken;
        m_taken = 0;
        if (!Need(2, true))
            return false;
        size_t off = 0;
        uint16_t tag = uint16_t(GetLe(At(0), 2));
        off = 2;
        if (tag == kNewClassTag) {
            Need(off + 4);
            uint16_t schema = uint16_t(GetLe(At(off), 2));
            uint16_t nameLen = uint16_t(GetLe(At(off + 2), 2));
            off += 4;
            if (nameLen >= 64)
                throw Error("bad class record");
            Need(off + nameLen);
            if (std::string_view(reinterpret_cast<const char*>(At(off)), nameLen) != kClassName)
                throw Error("bad class name");
            if (schema != 1)
                throw Error("unknown schema");
            off += nameLen;
            m_classSeen = true;
        } else if (tag != kClassIndex1 || !m_classSeen) {
            throw Error("bad class reference");
        }
        Need(off + 8);
        m.id = int32_t(GetLe(At(off), 4));
        int32_t count = int32_t(GetLe(At(off + 4), 4));
        off += 8;
        // Offsets, not pointers, while the buffer may still move.
        m_offsets.clear();
        for (int32_t i = 0; i < count; ++i) {
            Need(off + 1);
            uint8_t kind = *At(off);
            size_t start = off;
            off += 1;
            uint64_t n = 8;
            if (kind == typeString) {
                Need(off + 1);
                n = *At(off);
                off += 1;
                if (n == 0xFF) {
                    Need(off + 2);
                    n = GetLe(At(off), 2);
                    off += 2;
                    if (n == 0xFFFE)
                        throw Error("UTF-16 text is not spoken here");
                    if (n == 0xFFFF) {
                        Need(off + 4);
                        n = GetLe(At(off), 4);
                        off += 4;
                        if (n == 0xFFFFFFFF) {
                            Need(off + 8);
                            n = GetLe(At(off), 8);
                            off += 8;
                        }
                    }
                }
            } else if (kind == typeBuffer) {
                Need(off + 4);
                n = GetLe(At(off), 4);
                off += 4;
            }
            if (n > kMaxMessageBytes || off + n > kMaxMessageBytes)
                throw Error("message too large");
            Need(off + n);
            m_offsets.push_back({kind, off, uint32_t(n), start});
            off += n;
        }
        m.values.clear();
        for (const Slot& s : m_offsets)
            m.values.push_back({s.kind, At(s.payload), s.size, At(s.start),
                                uint32_t(s.payload + s.size - s.start)});
        m_taken = off;
        return true;
    }

private:
    struct Slot {
        uint8_t kind;
        size_t payload;
        uint32_t size;
        size_t start;
    };

    const uint8_t* At(size_t off) const { return m_buf.data() + m_pos + off; }

    // Makes `n` bytes from the current message's start available.
    bool Need(size_t n, bool atStart = false) {
        while (m_end - m_pos < n) {
            if (m_pos + n > m_buf.size()) {
                memmove(m_buf.data(), m_buf.data() + m_pos, m_end - m_pos);
                m_end -= m_pos;
                m_pos = 0;
                if (n > m_buf.size())
                    m_buf.resize(n);
            }
            ssize_t k = ::recv(m_fd, m_buf.data() + m_end, m_buf.size() - m_end, 0);
            if (k < 0) {
                if (errno == EINTR)
                    continue;
                throw Error(std::string("recv: ") + strerror(errno));
            }
            if (k == 0) {
                if (atStart && m_end == m_pos)
                    return false;
                throw Error("the peer closed in the middle of a message");
            }
            m_end += size_t(k);
        }
        return true;
    }

    int m_fd;
    std::vector<uint8_t> m_buf = std::vector<uint8_t>(64 << 10);
    size_t m_pos = 0;
    size_t m_end = 0;
    size_t m_taken = 0;
    bool m_classSeen = false;
    std::vector<Slot> m_offsets;
};

} // namespace baseline
