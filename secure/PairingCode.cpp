/*
 * Keeps one random code at a time and swaps it for a fresh one when it expires, uses up its tries
 * or has paired a client. Changes after construction go through Replace(), which draws and counts
 * before it tells the owner, so the callback finds the new code already in place.
 */
#include "PairingCode.h"

#include <sodium.h>

#include "Sodium.h"

CPairingCode::CPairingCode(OnChange onChange, Now now)
    : m_onChange(std::move(onChange)), m_now(std::move(now)) {
    EnsureSodium();
    Draw();
}

CPairingCode::~CPairingCode() {
    sodium_memzero(m_code.data(), m_code.size());
}

void CPairingCode::Renew() {
    if (m_now() >= m_expiry)
        Replace();
}

const std::string& CPairingCode::Current() {
    Renew();
    return m_code;
}

std::string CPairingCode::Shown() {
    Renew();
    return Spaced();
}

std::string CPairingCode::TakeTry() {
    Renew();
    // Copied first, because Replace() wipes m_code: the third call still returns the code it was
    // counted against.
    std::string code = m_code;
    if (++m_tries >= kTries)
        Replace();
    return code;
}

void CPairingCode::Retire(const std::string& code) {
    // A code already replaced, by time or by its last try, no longer matches, so its successor
    // stays.
    if (code == m_code)
        Replace();
}

std::optional<std::string> CPairingCode::Parse(std::string_view typed) {
    std::string digits;
    for (const char c : typed) {
        if (c == ' ' || c == '-')
            continue;
        if (c < '0' || c > '9' || digits.size() == kDigits)
            return std::nullopt;
        digits += c;
    }
    if (digits.size() != kDigits)
        return std::nullopt;
    return digits;
}

void CPairingCode::Replace() {
    Draw();
    ++m_changes;
    if (m_onChange)
        m_onChange(Spaced());
}

std::string CPairingCode::Spaced() const {
    return m_code.substr(0, kDigits / 2) + ' ' + m_code.substr(kDigits / 2);
}

void CPairingCode::Draw() {
    // Never the code just retired, so that a change is one to see.
    std::string next;
    do {
        next.clear();
        for (size_t i = 0; i < kDigits; ++i)
            next += static_cast<char>('0' + randombytes_uniform(10));
    } while (next == m_code);
    sodium_memzero(m_code.data(), m_code.size());
    m_code = std::move(next);
    m_expiry = m_now() + kLifetime;
    m_tries = 0;
}
