/*
 * Makes untrusted text fit for one line in a single pass over its bytes. ASCII is copied or
 * escaped byte by byte, while from 0x80 up Utf8SequenceAt decides whether a whole sequence is
 * copied or one byte is written as hex. ShownName limits the input before that pass.
 */
#include "DisplayText.h"

#include <cstdint>

namespace {

// The length of the valid UTF-8 sequence at `at`, or 0 when there is none.
size_t Utf8SequenceAt(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return uint8_t(text[i]); };
    const uint8_t lead = byte(at);
    size_t length;
    uint32_t point;
    // 0xC0 and 0xC1 could only begin overlong forms, and 0xF5 and up lie beyond Unicode, so
    // neither counts as a lead byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07;
    } else {
        return 0;
    }
    // Checked before the loop, which would otherwise read past the end of a cut-off sequence.
    if (at + length > text.size())
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        // Each byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        point = point << 6 | (byte(at + i) & 0x3F);
    }
    // Overlong forms, surrogates and points beyond Unicode are no UTF-8.
    const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
    if (overlong || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF)
        return 0;
    // C1 controls: some terminals act on them as on ESC sequences.
    if (point >= 0x80 && point <= 0x9F)
        return 0;
    return length;
}

void AppendHex(std::string& out, uint8_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[value >> 4];
    out += kDigits[value & 15];
}

} // namespace

std::string EscapeControlBytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const uint8_t c = uint8_t(text[at]);
        if (c >= 0x80) {
            const size_t length = Utf8SequenceAt(text, at);
            if (length == 0) {
                AppendHex(out, c);
                // Only one byte is skipped, so the next is tried as a lead itself: E2 41 becomes
                // \xe2A.
                ++at;
            } else {
                out.append(text.substr(at, length));
                at += length;
            }
            continue;
        }
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7F)
                AppendHex(out, c);
            else
                out += char(c);
        }
        ++at;
    }
    return out;
}

std::string ShownName(std::string_view name) {
    if (name.size() <= kShownNameBytes)
        return EscapeControlBytes(name);
    // The cut counts bytes before escaping, so the result can be about four times as long, and a
    // character split by the cut shows its first bytes as hex.
    return EscapeControlBytes(name.substr(0, kShownNameBytes)) + "... (" +
           std::to_string(name.size()) + " bytes)";
}
