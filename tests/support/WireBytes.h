// Message bytes written by hand, independent of the library's writer, so
// engine tests can check and forge exactly what crosses a connection.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qbxtest {

// "01 80 fb" -> the three bytes; spaces are ignored.
inline std::string Hex(std::string_view text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    int high = -1;
    for (char c : text) {
        const int v = nibble(c);
        if (v < 0)
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(char(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// Bytes as "01 80 FB", for readable failure messages.
inline std::string ToHex(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        if (!out.empty())
            out.push_back(' ');
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

inline std::string Dword(uint32_t v) {
    const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    return std::string(b, 4);
}

// The class record that opens the first message of a stream, and the
// reference that opens every later one.
inline const std::string kClassRecord = Hex("FF FF 01 00 0B 00") + "CQBXMessage";
inline const std::string kClassReference = Hex("01 80");

// One encoded value: kind byte and payload.
struct WireValue {
    std::string bytes;

    static WireValue Int(int32_t v) {
        return {std::string(1, '\x05') + Dword(uint32_t(v)) + std::string(4, '\0')};
    }
    // Texts shorter than 255 bytes take the one-byte length.
    static WireValue Text(std::string_view s) {
        return {std::string(1, '\x0A') + char(uint8_t(s.size())) + std::string(s)};
    }
    static WireValue Bytes(std::string_view b) {
        return {std::string(1, '\x0B') + Dword(uint32_t(b.size())) + std::string(b)};
    }
};

// A whole message; `first` when it is the first one on its stream.
inline std::string Wire(bool first, int32_t id, std::initializer_list<WireValue> values = {}) {
    std::string out = first ? kClassRecord : kClassReference;
    out += Dword(uint32_t(id));
    out += Dword(uint32_t(values.size()));
    for (const WireValue& v : values)
        out += v.bytes;
    return out;
}

} // namespace qbxtest
