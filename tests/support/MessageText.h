// A message as one line of text, "id=3 values=[i:5,s:abc,b:010203]", and
// values read back from tokens such as "i:5", "s:abc", "b:010203".
#pragma once

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "QBXMessage.h"
#include "WireBytes.h"

namespace qbxtest {

inline std::string LowerHex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

inline std::string FormatValues(const CQBXMessage& message) {
    std::string out = "[";
    for (int i = 0; i < message.GetValueCount(); ++i) {
        const CQBXMessageData* v = message.ValueAt(i);
        if (i > 0)
            out += ',';
        switch (v->m_type) {
        case CQBXMessageData::typeInteger:
            out += "i:" + std::to_string(v->GetInteger());
            break;
        case CQBXMessageData::typeString:
            out += "s:" + v->m_string;
            break;
        case CQBXMessageData::typeBuffer:
            out += "b:" + LowerHex(v->m_buffer.m_pData, v->m_buffer.m_size);
            break;
        default:
            // Any other kind keeps its eight bytes.
            out += "k" + std::to_string(v->m_type) + ":" + LowerHex(v->m_value, 8);
            break;
        }
    }
    return out + "]";
}

inline std::string Describe(const CQBXMessage& message) {
    return "id=" + std::to_string(message.GetId()) + " values=" + FormatValues(message);
}

inline bool ParseInt(std::string_view text, int32_t& out) {
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && p == end && !text.empty();
}

// Appends the value that `token` names; false for a token of no known form.
inline bool AddValue(CQBXMessage& message, std::string_view token) {
    if (token.size() < 2 || token[1] != ':')
        return false;
    const std::string_view body = token.substr(2);
    switch (token[0]) {
    case 'i': {
        int32_t v = 0;
        if (!ParseInt(body, v))
            return false;
        message.SetAt(message.GetValueCount(), v);
        return true;
    }
    case 's':
        message.Add(std::string(body));
        return true;
    case 'b': {
        // Digits only, two per byte: the shared parser would skip a stray
        // character where a command should be refused.
        if (body.size() % 2 != 0 || !std::all_of(body.begin(), body.end(), [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c));
            }))
            return false;
        const std::string bytes = Hex(body);
        message.SetAt(message.GetValueCount(), bytes.data(), uint32_t(bytes.size()));
        return true;
    }
    default:
        return false;
    }
}

} // namespace qbxtest
