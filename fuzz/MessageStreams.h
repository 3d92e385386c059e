// A CFile over bytes in memory: reads serve `m_data` at most `m_maxRead`
// bytes at a time (as a socket may), writes append to `m_written`. With a
// message comparison, what the fuzz target and the message tests share.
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
