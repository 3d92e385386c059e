// The message tests' helpers: memory files (shared with the fuzz target),
// golden bytes as hex, and a readable form of a message.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "MessageStreams.h"
#include "QBXMessage.h"
#include "WireBytes.h"

using qbxtest::HexBytes;

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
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
