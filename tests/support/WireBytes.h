// Message bytes written by hand, independent of the library's writer, so
// tests can check and forge exactly what crosses a connection: hex in and
// out, one encoder for values and messages, and a reader that takes a
// stream apart as its bytes arrive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "GoldenMessages.h"

namespace qbxtest {

// "01 80 fb" -> the three bytes; spaces are ignored.
inline std::string Hex(std::string_view text) {
    return golden::FromHex(text);
}

// The same bytes as a vector, for the memory files of the message tests.
inline std::vector<uint8_t> HexBytes(std::string_view text) {
    const std::string bytes = Hex(text);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Bytes as "01 80 FB", for readable failure messages; at most `limit`
// bytes, then "...".
std::string ToHex(std::string_view bytes, size_t limit = std::string_view::npos);

inline std::string Dword(uint32_t v) {
    const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    return std::string(b, 4);
}

// The class record that opens the first message of a stream, and the
// reference that opens every later one.
inline const std::string kClassRecord = Hex(golden::kClassRecord);
inline const std::string kClassReference = Hex("01 80");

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

// One value: its kind byte and what follows it.
struct WireValue {
    uint8_t kind = 10; // 5 integer, 10 text, 11 bytes, anything else 8 raw bytes
    int32_t integer = 0;
    std::string bytes; // the text, the bytes, or the 8 raw bytes

    static WireValue Int(int32_t v) { return {5, v, {}}; }
    // Texts take the shortest length form: one byte, a word, or a dword.
    static WireValue Text(std::string s) { return {10, 0, std::move(s)}; }
    static WireValue Bytes(std::string b) { return {11, 0, std::move(b)}; }
};

struct WireMessage {
    int32_t id = 0;
    std::vector<WireValue> values;
};

// The bytes of `message`; `first` when it is the first one on its stream.
std::string Encode(bool first, const WireMessage& message);

// The 8 bytes of `value`, little-endian, as the extension's values carry it.
inline std::string Little64(uint64_t value) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i)
        bytes[size_t(i)] = char(value >> (8 * i));
    return bytes;
}

// A whole message; `first` when it is the first one on its stream.
inline std::string Wire(bool first, int32_t id, std::vector<WireValue> values = {}) {
    return Encode(first, {id, std::move(values)});
}

// Encodes messages as one stream: the first carries the class record.
class WireWriter {
public:
    std::string Write(const WireMessage& message) {
        const bool first = !m_bClassWritten;
        m_bClassWritten = true;
        return Encode(first, message);
    }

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

} // namespace qbxtest
