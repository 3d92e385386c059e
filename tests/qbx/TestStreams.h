// A CFile over bytes in memory: reads serve `m_data` at most `m_maxRead`
// bytes at a time (as a socket may), writes append to `m_written`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "QBXMessage.h"
#include "platform/File.h"

class CMemoryFile : public CFile {
public:
    explicit CMemoryFile(std::vector<uint8_t> data = {}, uint32_t maxRead = UINT32_MAX)
        : m_data(std::move(data)), m_maxRead(maxRead) {}

    uint32_t Read(void* buffer, uint32_t count) override {
        ++m_nReads;
        const size_t n = std::min<size_t>({count, m_maxRead, m_data.size() - m_pos});
        if (n)
            std::memcpy(buffer, m_data.data() + m_pos, n);
        m_pos += n;
        return uint32_t(n);
    }
    void Write(const void* buffer, uint32_t count) override {
        ++m_nWrites;
        const auto* p = static_cast<const uint8_t*>(buffer);
        m_written.insert(m_written.end(), p, p + count);
    }
    void Close() override {}

    size_t Remaining() const { return m_data.size() - m_pos; }

    std::vector<uint8_t> m_data;
    size_t m_pos = 0;
    uint32_t m_maxRead;
    std::vector<uint8_t> m_written;
    int m_nReads = 0;
    int m_nWrites = 0;
};

// "01 80 0a" style hex to bytes, for readable golden data.
inline std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Same identifier and, value by value, the same kind, scalar bytes, text and
// bytes.
inline bool SameMessage(const CQBXMessage& a, const CQBXMessage& b) {
    if (a.m_id != b.m_id || a.m_values.size() != b.m_values.size())
        return false;
    for (size_t i = 0; i < a.m_values.size(); ++i) {
        const CQBXMessageData& x = a.m_values[i];
        const CQBXMessageData& y = b.m_values[i];
        if (x.m_type != y.m_type || std::memcmp(x.m_value, y.m_value, sizeof x.m_value) != 0 ||
            x.m_string != y.m_string || x.m_buffer.m_size != y.m_buffer.m_size ||
            (x.m_buffer.m_pData == nullptr) != (x.m_buffer.m_size == 0) ||
            (x.m_buffer.m_size &&
             std::memcmp(x.m_buffer.m_pData, y.m_buffer.m_pData, x.m_buffer.m_size) != 0))
            return false;
    }
    return true;
}

// A readable form of a message for failure output.
inline std::string Describe(const CQBXMessage& m) {
    std::string out = "id " + std::to_string(m.m_id) + " [";
    for (const CQBXMessageData& v : m.m_values) {
        out += std::to_string(v.m_type) + ":";
        if (v.m_type == CQBXMessageData::typeString)
            out += "'" + v.m_string + "'";
        else if (v.m_type == CQBXMessageData::typeBuffer)
            out += std::to_string(v.m_buffer.m_size) + " bytes";
        else
            out += std::to_string(v.GetInteger());
        out += " ";
    }
    return out + "]";
}
