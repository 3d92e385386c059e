// What the file serving, download and command-line tests share: waits on the
// event loop, raw socket peers, the wire form of expected messages, and
// views that record what the logic shows.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "QBXDownloadClient.h"
#include "QBXFileServer.h"

namespace sharetest {

inline constexpr int kWaitMs = 10000;

// Runs the event loop until `done` holds; false when `timeoutMs` passed first.
inline bool SpinUntil(const std::function<bool()>& done, int timeoutMs = kWaitMs) {
    QElapsedTimer clock;
    clock.start();
    QTimer tick; // wakes the loop so that `done` is looked at again
    tick.start(5);
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

inline uint32_t Chunks(uint64_t size) {
    return uint32_t((size + 1023) / 1024);
}

inline std::string RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = char(random() & 0xFF);
    return bytes;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether another opener could take a lock of `op` on `path` right now.
inline bool CanLock(const std::string& path, int op) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool locked = fd >= 0 && flock(fd, op | LOCK_NB) == 0;
    if (fd >= 0)
        close(fd);
    return locked;
}

inline bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// The byte form of messages, written out independently of the library, for
// what a raw peer sends and expects.
namespace wire {

struct Value {
    uint8_t kind;
    int32_t integer = 0;
    std::string bytes;
};
inline Value Int(int32_t v) {
    return {CQBXMessageData::typeInteger, v, {}};
}
inline Value Text(std::string s) {
    return {CQBXMessageData::typeString, 0, std::move(s)};
}
inline Value Bytes(std::string s) {
    return {CQBXMessageData::typeBuffer, 0, std::move(s)};
}

inline void Put(std::string& out, uint64_t v, int width) {
    for (int i = 0; i < width; ++i)
        out += char((v >> (8 * i)) & 0xFF);
}

// `first`: the first message of its stream carries the class record.
inline std::string Message(int32_t id, const std::vector<Value>& values = {}, bool first = false) {
    std::string out;
    if (first) {
        Put(out, 0xFFFF, 2);
        Put(out, 1, 2);
        Put(out, 11, 2);
        out += "CQBXMessage";
    } else {
        Put(out, 0x8001, 2);
    }
    Put(out, uint32_t(id), 4);
    Put(out, values.size(), 4);
    for (const Value& v : values) {
        out += char(v.kind);
        if (v.kind == CQBXMessageData::typeString) {
            if (v.bytes.size() < 0xFF) {
                Put(out, v.bytes.size(), 1);
            } else {
                Put(out, 0xFF, 1);
                Put(out, v.bytes.size(), 2);
            }
            out += v.bytes;
        } else if (v.kind == CQBXMessageData::typeBuffer) {
            Put(out, v.bytes.size(), 4);
            out += v.bytes;
        } else {
            Put(out, uint32_t(v.integer), 4);
            Put(out, 0, 4);
        }
    }
    return out;
}

inline std::string First(int32_t id, const std::vector<Value>& values = {}) {
    return Message(id, values, true);
}

// Bytes from spaced hexadecimal pairs ("FF 01 ...").
inline std::string FromHex(const char* hex) {
    std::string out;
    unsigned value = 0;
    int digits = 0;
    for (const char* p = hex; *p; ++p) {
        if (*p == ' ')
            continue;
        value = value * 16 + unsigned(*p <= '9' ? *p - '0' : *p - 'A' + 10);
        if (++digits == 2) {
            out += char(value);
            value = 0;
            digits = 0;
        }
    }
    return out;
}

inline std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The example exchange of the download protocol: one item C:\a.txt, whose
// file holds the three bytes ABC. Each direction is a stream of its own.
struct WorkedMessage {
    bool fromServer;
    const char* name;
    const char* hex;
};
inline constexpr WorkedMessage kWorkedExchange[] = {
    {true, "idFileList",
     "FF FF 01 00 0B 00 43 51 42 58 4D 65 73 73 61 67 65 00 00 00 00 01 00 00 "
     "00 0A 08 43 3A 5C 61 2E 74 78 74"},
    {false, "idRequestFile",
     "FF FF 01 00 0B 00 43 51 42 58 4D 65 73 73 61 67 65 01 00 00 00 01 "
     "00 00 00 0A 08 43 3A 5C 61 2E 74 78 74"},
    {true, "idFileLength", "01 80 02 00 00 00 01 00 00 00 05 03 00 00 00 00 00 00 00"},
    {false, "idRequestChunk", "01 80 03 00 00 00 01 00 00 00 05 03 00 00 00 00 00 00 00"},
    {true, "idFileChunk", "01 80 04 00 00 00 01 00 00 00 0B 03 00 00 00 41 42 43"},
    {false, "idRequestChunk", "01 80 03 00 00 00 00 00 00 00"},
    {true, "idEndOfFile", "01 80 05 00 00 00 00 00 00 00"},
};

} // namespace wire

// One end of a TCP connection on 127.0.0.1 driven by hand. Reads spin the
// event loop, so the logic under test runs meanwhile.
class CRawPeer {
public:
    CRawPeer() = default;
    explicit CRawPeer(int fd) : m_fd(fd) {}
    CRawPeer(const CRawPeer&) = delete;
    CRawPeer& operator=(const CRawPeer&) = delete;
    ~CRawPeer() { Close(); }

    bool Connect(uint32_t port) {
        Close();
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(uint16_t(port));
        return m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }

    bool Send(const std::string& bytes) {
        return send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }

    // Exactly `count` bytes, or what came before the peer closed or time ran out.
    std::string Read(size_t count, int timeoutMs = kWaitMs) {
        std::string got;
        SpinUntil(
            [&] {
                char buffer[65536];
                while (got.size() < count) {
                    const size_t want = std::min(sizeof buffer, count - got.size());
                    const ssize_t n = recv(m_fd, buffer, want, MSG_DONTWAIT);
                    if (n <= 0)
                        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                    got.append(buffer, size_t(n));
                }
                return true;
            },
            timeoutMs);
        return got;
    }

    // Whatever has arrived by now, without waiting.
    std::string Pending() {
        std::string got;
        char buffer[4096];
        ssize_t n;
        while ((n = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            got.append(buffer, size_t(n));
        return got;
    }

    // True once the other end has closed (unread bytes are dropped).
    bool WaitForClose(int timeoutMs = kWaitMs) {
        return SpinUntil(
            [&] {
                char buffer[4096];
                const ssize_t n = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
                return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            },
            timeoutMs);
    }

    // Closes with a reset instead of an orderly close.
    void Reset() {
        linger hard{1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        Close();
    }

    void Close() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    int m_fd = -1;
};

// A listening socket on 127.0.0.1 with a port of the system's choice.
class CRawListener {
public:
    CRawListener() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            listen(m_fd, 5) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
            m_port = ntohs(addr.sin_port);
    }
    CRawListener(const CRawListener&) = delete;
    CRawListener& operator=(const CRawListener&) = delete;
    ~CRawListener() { ::close(m_fd); }

    // The connection that the kernel has completed, waiting at most `timeoutMs`.
    int Accept(int timeoutMs = kWaitMs) {
        int fd = -1;
        SpinUntil(
            [&] {
                pollfd p{m_fd, POLLIN, 0};
                if (poll(&p, 1, 0) > 0)
                    fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                return fd >= 0;
            },
            timeoutMs);
        return fd;
    }

    int m_fd = -1;
    uint32_t m_port = 0;
};

// File serving with its view operations recorded, counting the requests it
// gets and the chunks it answers.
class CRecordingFileServer : public CQBXFileServer {
public:
    std::vector<std::string> GetSharedFiles() const override { return m_shared; }
    void AddActivity(const std::string& line) override { m_log.push_back(line); }
    void UpdateControls() override { ++m_nUpdates; }
    int MessageBox(const std::string& text, unsigned type) override {
        m_boxes.push_back(text);
        m_boxTypes.push_back(type);
        return IDOK;
    }

    void OnMessage(int32_t userId, CQBXMessage& message) override {
        if (message.GetId() == idRequestChunk) {
            ++m_nRequestChunks;
            // Taken out first, so that the step may set the next one.
            if (auto step = std::exchange(m_beforeNextChunk, {}))
                step(*this);
            // A server that stops answering, for downloads that must stay
            // unfinished.
            if (m_nAnswerLimit >= 0 && m_nFileChunks >= m_nAnswerLimit)
                return;
        }
        CQBXFileServer::OnMessage(userId, message);
        if (message.GetId() == idFileChunk)
            ++m_nFileChunks;
    }

    void OnDisconnect(int32_t userId, int reason) override {
        m_reasons.push_back(reason);
        CQBXFileServer::OnDisconnect(userId, reason);
    }

    bool Start() { return StartListening(0); }
    uint32_t Port() const { return GetListeningPort(); }

    std::vector<std::string> m_shared;
    std::vector<std::string> m_log;
    std::vector<std::string> m_boxes;
    std::vector<unsigned> m_boxTypes;
    std::vector<int> m_reasons;
    int m_nUpdates = 0;
    int m_nRequestChunks = 0;
    int m_nFileChunks = 0;
    int m_nAnswerLimit = -1;
    // Runs once, when the next chunk request comes, before it is served: a
    // file changed between its announced length and its chunks.
    std::function<void(CRecordingFileServer&)> m_beforeNextChunk;
};

// Download handling with a list, a progress indicator and message boxes
// that record what they are given.
class CRecordingDownloadClient : public CQBXDownloadClient {
public:
    struct Box {
        std::string text;
        unsigned type;
    };

    void AddFileEntry(const std::string& name) override { m_entries.push_back(name); }
    void ClearFileList() override {
        m_entries.clear();
        m_nSelected = -1;
    }
    int GetFileEntryCount() const override { return int(m_entries.size()); }
    bool GetSelectedFileEntry(std::string& name) const override {
        if (m_nSelected < 0 || m_nSelected >= int(m_entries.size()))
            return false;
        name = m_entries[size_t(m_nSelected)];
        return true;
    }
    void SetProgressRange(uint32_t upper) override { m_ranges.push_back(upper); }
    void SetProgressPos(uint32_t position) override { m_nPos = position; }
    void AdvanceProgress(uint32_t amount) override {
        m_nPos += amount;
        m_advances.push_back(amount);
        m_nAdvanced += amount;
        if (m_onAdvance)
            m_onAdvance();
    }
    int MessageBox(const std::string& text, unsigned type) override {
        m_boxes.push_back({text, type});
        return IDOK;
    }
    void UpdateControls() override { ++m_nUpdates; }
    bool UpdateData(bool) override { return m_bDataValid; }

    void OnDisconnect(long reason) override {
        m_reasons.push_back(reason);
        CQBXDownloadClient::OnDisconnect(reason);
    }
    void OnDownloadEnded(EDownloadResult result) override { m_results.push_back(result); }

    void OnMessage(CQBXMessage& message) override {
        // A client that stops asking, for downloads that must stay unfinished.
        if (message.GetId() == idFileChunk && m_nHoldAfterChunks >= 0 &&
            m_nChunksSeen++ >= m_nHoldAfterChunks)
            return;
        CQBXDownloadClient::OnMessage(message);
    }

    // Selects `entry` and presses Download.
    void Download(const std::string& entry) {
        m_nSelected = -1;
        for (size_t i = 0; i < m_entries.size(); ++i)
            if (m_entries[i] == entry)
                m_nSelected = int(i);
        OnDownload();
    }

    bool Ended() const { return !m_bDownloading; }
    std::string LastBox() const { return m_boxes.empty() ? std::string() : m_boxes.back().text; }

    std::vector<std::string> m_entries;
    int m_nSelected = -1;
    std::vector<uint32_t> m_ranges;
    uint32_t m_nPos = 0;
    std::vector<uint32_t> m_advances;
    uint64_t m_nAdvanced = 0;
    std::vector<Box> m_boxes;
    std::vector<long> m_reasons;
    std::vector<EDownloadResult> m_results;
    int m_nUpdates = 0;
    bool m_bDataValid = true;
    std::function<void()> m_onAdvance;
    int m_nHoldAfterChunks = -1;
    int m_nChunksSeen = 0;
};

} // namespace sharetest
