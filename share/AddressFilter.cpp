/*
 * Turns a comma-separated list of IPv4 addresses and networks into address and mask pairs, and
 * tests clients against them. Add parses each item strictly and stores it already masked, which
 * lets Admits compare with one AND per network. Text rebuilds the list from the stored pairs, so
 * it shows the masked address and an explicit prefix, even /32.
 */
#include "AddressFilter.h"

#include <charconv>

namespace {

// A decimal number from 0 to `high` written without sign, blanks or leading
// zeros (which some parsers would read as octal).
bool ParseDecimal(std::string_view text, uint32_t high, uint32_t& value) {
    // Three digits at most keep the value within 999, so from_chars below cannot overflow and its
    // result needs no check.
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0'))
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value <= high;
}

// Dotted decimal, four parts, as inet_pton takes it.
bool ParseAddress(std::string_view text, uint32_t& address) {
    address = 0;
    for (int part = 0; part < 4; ++part) {
        // The last part takes all that remains, so in 1.2.3.4.5 it is "4.5", which ParseDecimal
        // refuses for the dot.
        const size_t dot = part < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos)
            return false;
        uint32_t value = 0;
        if (!ParseDecimal(text.substr(0, dot), 255, value))
            return false;
        address = address << 8 | value;
        text.remove_prefix(part < 3 ? dot + 1 : dot);
    }
    return true;
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

uint32_t MaskOf(uint32_t bits) {
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for 0; 24 gives
    // 0xFFFFFF00.
    return bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
}

} // namespace

bool CAddressFilter::Add(std::string_view text, std::string& reason) {
    // Networks collect here first, so a bad item late in the list leaves m_networks untouched.
    std::vector<SNetwork> added;
    for (;;) {
        const size_t comma = text.find(',');
        const std::string_view item = Trimmed(text.substr(0, comma));
        const size_t slash = item.find('/');
        uint32_t address = 0;
        uint32_t bits = 32;
        // Empty text and a trailing or doubled comma end here too.
        if (item.empty()) {
            reason = "an empty address";
            return false;
        }
        if (!ParseAddress(item.substr(0, slash), address) ||
            (slash != std::string_view::npos && !ParseDecimal(item.substr(slash + 1), 32, bits))) {
            // In steps: g++ 12 at -O3 warns falsely (-Wrestrict) on one chain of +.
            reason = std::string(item);
            reason.insert(reason.begin(), '\'');
            reason += "' is not an IPv4 address (a.b.c.d) or network (a.b.c.d/0 to 32)";
            return false;
        }
        added.push_back({address & MaskOf(bits), MaskOf(bits)});
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    m_networks.insert(m_networks.end(), added.begin(), added.end());
    return true;
}

bool CAddressFilter::Admits(uint32_t address) const {
    if (m_networks.empty())
        return true;
    for (const SNetwork& network : m_networks)
        if ((address & network.mask) == network.address)
            return true;
    return false;
}

std::string CAddressFilter::Text() const {
    std::string text;
    for (const SNetwork& network : m_networks) {
        if (!text.empty())
            text += ',';
        for (int shift = 24; shift >= 0; shift -= 8)
            text += std::to_string((network.address >> shift) & 0xFF) + (shift ? "." : "");
        int bits = 0;
        // Counts the mask's leading ones; testing bits < 32 first avoids a negative shift for /32.
        while (bits < 32 && (network.mask & (uint32_t(1) << (31 - bits))))
            ++bits;
        text += '/' + std::to_string(bits);
    }
    return text;
}
