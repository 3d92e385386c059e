/*
 * Keeps one pairing code, the time its opening ends and a count of tries per address. Open draws
 * the code and starts the time, TakeTry hands the code out against the count, and Retire closes
 * the opening once a code has been used. Expiry needs no timer: IsOpen compares the clock at each
 * call, so m_bOpen may still be true after the time has passed.
 */
#include "PairingCode.h"

#include <sodium.h>

#include "Sodium.h"

CPairingCode::CPairingCode(Now now) : m_now(std::move(now)) {
    EnsureSodium();
}

CPairingCode::~CPairingCode() {
    Forget();
}

void CPairingCode::Open() {
    // Asked before m_bOpen is set, or an expired code would be taken for one still open and be
    // kept.
    if (!IsOpen())
        Draw();
    m_bOpen = true;
    m_closesAt = m_now() + kOpenFor;
    m_triesTaken.clear();
}

void CPairingCode::Close() {
    m_bOpen = false;
    m_triesTaken.clear();
}

bool CPairingCode::IsOpen() const {
    return m_bOpen && m_now() < m_closesAt;
}

CPairingCode::Clock::duration CPairingCode::TimeLeft() const {
    return IsOpen() ? m_closesAt - m_now() : Clock::duration::zero();
}

const std::string& CPairingCode::Current() const {
    return m_code;
}

std::string CPairingCode::Shown() const {
    if (m_code.size() != kDigits)
        return {};
    return m_code.substr(0, kDigits / 2) + ' ' + m_code.substr(kDigits / 2);
}

CPairingCode::ETry CPairingCode::TakeTry(const std::string& address, std::string& code) {
    if (!IsOpen())
        return ETry::closed;
    const auto found = m_triesTaken.find(address);
    if (found == m_triesTaken.end()) {
        // The bound stops new addresses only; those already counted go on to their third try. One
        // opening thus grants at most 1024 * 3 = 3072 tries.
        if (m_triesTaken.size() >= kMaxAddresses)
            return ETry::spent;
        m_triesTaken.emplace(address, 1);
    } else if (found->second >= kTriesPerAddress) {
        return ETry::spent;
    } else {
        ++found->second;
    }
    code = m_code;
    return ETry::granted;
}

int CPairingCode::TriesLeft(const std::string& address) const {
    if (!IsOpen())
        return 0;
    const auto found = m_triesTaken.find(address);
    if (found != m_triesTaken.end())
        return kTriesPerAddress - found->second;
    return m_triesTaken.size() < kMaxAddresses ? kTriesPerAddress : 0;
}

void CPairingCode::Retire(const std::string& code) {
    // A code from an earlier opening does not match and leaves the present one open.
    if (m_bOpen && code == m_code)
        Close();
}

std::optional<std::string> CPairingCode::Parse(std::string_view typed) {
    std::string digits;
    for (const char c : typed) {
        if (c == ' ' || c == '-')
            continue;
        // A seventh digit fails at once.
        if (c < '0' || c > '9' || digits.size() == kDigits)
            return std::nullopt;
        digits += c;
    }
    if (digits.size() != kDigits)
        return std::nullopt;
    return digits;
}

void CPairingCode::Draw() {
    // Never the code of the last opening, so that a new one is one to see.
    std::string next;
    // The comparison needs the old digits, so Forget wipes them only after the loop.
    do {
        next.clear();
        for (size_t i = 0; i < kDigits; ++i)
            next += static_cast<char>('0' + randombytes_uniform(10));
    } while (next == m_code);
    Forget();
    m_code = std::move(next);
}

void CPairingCode::Forget() {
    sodium_memzero(m_code.data(), m_code.size());
}
