/*
 * Turns messages into stream bytes and back. Encode writes the class tag, id and value count, then
 * each value as a kind byte and its payload; WireReader::Next walks the same layout over what Feed
 * has gathered. Next parses from the front on every call and changes the reader only when a
 * message is whole, so after needMore the caller feeds more bytes and calls again.
 */
#include "WireBytes.h"

#include <cstring>

namespace qbxtest {

namespace {

void Put16(std::string& out, uint16_t v) {
    out += char(v & 0xFF);
    out += char(v >> 8);
}

// Copies in host byte order, so little-endian fields need a little-endian machine. `at` must not
// pass the end, or the unsigned subtraction wraps; on failure it does not move.
template <class T> bool Take(const std::string& in, size_t& at, T& v) {
    if (in.size() - at < sizeof v)
        return false;
    std::memcpy(&v, in.data() + at, sizeof v);
    at += sizeof v;
    return true;
}

} // namespace

std::string ToHex(std::string_view bytes, size_t limit) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        if (!out.empty())
            out.push_back(' ');
        // Without the cast, a signed char such as 0xFB would give a negative index.
        out.push_back(digits[uint8_t(bytes[i]) >> 4]);
        out.push_back(digits[uint8_t(bytes[i]) & 15]);
    }
    return bytes.size() > limit ? out + " ..." : out;
}

std::string Encode(bool first, const WireMessage& message) {
    std::string out = first ? kClassRecord : kClassReference;
    out += Dword(uint32_t(message.id));
    out += Dword(uint32_t(message.values.size()));
    for (const WireValue& v : message.values) {
        out += char(v.kind);
        if (v.kind == 10) {
            const size_t n = v.bytes.size();
            // 254 bytes take the length FE, 255 take FF FF 00, and 65534 take FF FF FF FE FF 00
            // 00. The word form stops at 65533 because Next rejects the word 0xFFFE.
            if (n < 255) {
                out += char(n);
            } else if (n < 65534) {
                out += char(0xFF);
                Put16(out, uint16_t(n));
            } else {
                out += char(0xFF);
                Put16(out, 0xFFFF);
                out += Dword(uint32_t(n));
            }
            out += v.bytes;
        } else if (v.kind == 11) {
            out += Dword(uint32_t(v.bytes.size()));
            out += v.bytes;
        } else if (v.kind == 5) {
            out += Dword(uint32_t(v.integer));
            // Fills the value up to the 8 bytes that Next takes for kinds other than 10 and 11.
            out += Dword(0);
        } else {
            std::string raw = v.bytes;
            raw.resize(8, '\0');
            out += raw;
        }
    }
    return out;
}

WireReader::Result WireReader::Next(WireMessage& message) {
    size_t at = 0;
    const std::string& in = m_buffer;
    uint16_t tag = 0;
    if (!Take(in, at, tag))
        return needMore;
    // Counted in a copy, since a class record parsed again after needMore would otherwise count
    // twice. The reference 01 80 reads as 0x8001, index 1, and passes only once a record has been
    // seen.
    size_t classes = m_classes;
    if (tag == 0xFFFF) {
        uint16_t schema = 0, length = 0;
        if (!Take(in, at, schema) || !Take(in, at, length))
            return needMore;
        if (length != 11 || schema != 1)
            return malformed;
        if (in.size() - at < length)
            return needMore;
        if (in.compare(at, length, "CQBXMessage") != 0)
            return malformed;
        at += length;
        ++classes;
    } else if (!(tag & 0x8000) || (tag & 0x7FFF) == 0 || (tag & 0x7FFF) > classes) {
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
        // A length beyond the buffered bytes asks for more input instead of reading past the end.
        if (in.size() - at < n)
            return needMore;
        v.bytes = in.substr(at, n);
        at += n;
        if (v.kind == 5)
            std::memcpy(&v.integer, v.bytes.data(), 4);
        m.values.push_back(std::move(v));
    }
    // The message is whole, so the state changes here; bytes of the next message stay buffered.
    m_classes = classes;
    m_buffer.erase(0, at);
    message = std::move(m);
    return complete;
}

} // namespace qbxtest
