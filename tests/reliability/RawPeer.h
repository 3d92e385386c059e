// A peer that speaks the message byte form by hand over a plain socket, so
// it can also stop half-way, never read, reset, or send what is no message.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rel {

// Identifiers as they travel; kept here rather than taken from the
// programs' headers, so a wrong constant there cannot hide.
enum WireId : int32_t {
    kIdServerStopping = -1,
    kIdClientPing = -2,
    kIdServerPing = -3,
    kIdClientClosing = -4,
    kIdUserDisconnected = -5,
    kIdFileList = 0,
    kIdRequestFile = 1,
    kIdFileLength = 2,
    kIdRequestChunk = 3,
    kIdFileChunk = 4,
    kIdEndOfFile = 5,
};

struct WireValue {
    uint8_t kind = 10; // 5 integer, 10 text, 11 bytes, anything else 8 raw bytes
    int32_t integer = 0;
    std::string bytes; // the text, the bytes, or the 8 raw bytes

    static WireValue Integer(int32_t v) { return {5, v, {}}; }
    static WireValue Text(std::string s) { return {10, 0, std::move(s)}; }
    static WireValue Bytes(std::string b) { return {11, 0, std::move(b)}; }
};

struct WireMessage {
    int32_t id = 0;
    std::vector<WireValue> values;
};

// Encodes messages as one stream: the first carries the class record.
class WireWriter {
public:
    std::string Write(const WireMessage& message);

private:
    bool m_bClassWritten = false;
};

// Takes a stream apart message by message as its bytes arrive.
class WireReader {
public:
    enum Result { complete, needMore, malformed };
    void Feed(const std::string& bytes) { m_buffer += bytes; }
    Result Next(WireMessage& message);

private:
    std::string m_buffer;
    size_t m_classes = 0;
};

class RawPeer {
public:
    RawPeer() = default;
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    // A receive buffer (SO_RCVBUF) of this size, set before connecting.
    void SetReceiveBuffer(int bytes) { m_nReceiveBuffer = bytes; }
    bool Connect(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool IsOpen() const { return m_fd >= 0; }

    // Hands over every byte, or stops at an error or when no byte could be
    // handed over for `limit`. The number of bytes sent.
    size_t Send(std::string_view bytes, std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool SendMessage(const WireMessage& message) {
        const std::string bytes = m_writer.Write(message);
        return Send(bytes) == bytes.size();
    }
    // The writer of this peer's stream, for bytes sent with Send.
    WireWriter& Writer() { return m_writer; }
    // The reader of what this peer received through ReadMessage; bytes read
    // otherwise can be fed to it to go on from there.
    WireReader& Reader() { return m_reader; }

    // The next whole message from the peer; nullopt when the connection
    // ended, the bytes do not form a message, or nothing came in `limit`.
    std::optional<WireMessage>
    ReadMessage(std::chrono::milliseconds limit = std::chrono::seconds(10));

    enum class End { closed, reset, timedOut, data };
    // Reads until the peer closes or resets; with `stopAtData` already when
    // the first bytes arrive. What was read is appended to `received`.
    End ReadUntilClosed(std::string* received, std::chrono::milliseconds limit,
                        bool stopAtData = false);

    void ShutdownWrite();
    // The next Close sends a reset instead of a normal close.
    void ResetOnClose();
    void Close();

private:
    friend class RawListener;
    void Adopt(int fd);

    int m_fd = -1;
    int m_nReceiveBuffer = 0;
    WireWriter m_writer;
    WireReader m_reader;
};

// A server's end for programs that connect to us: on a random port of
// 2000..9999 (the programs take no other), another while one is taken.
class RawListener {
public:
    RawListener() = default;
    ~RawListener();
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    // `backlog` 0 with connections that are never accepted makes a host
    // whose listen queue is full.
    bool Listen(int backlog = 5);
    int Port() const { return m_nPort; }
    bool Accept(RawPeer& peer, std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    int m_fd = -1;
    int m_nPort = 0;
};

} // namespace rel
