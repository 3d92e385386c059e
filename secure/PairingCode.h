// The server's pairing code: 6 uniform random digits, good for 2 minutes or
// 3 exchanges, whichever ends first, and for one pairing; then a new code.
// An exchange is one guess for whoever runs it, so a try is taken when an
// exchange starts, not when it fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class CPairingCode {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    // Told the code as shown ("482 193") each time it changes, not for the
    // first one: the owner shows that when it starts listening.
    using OnChange = std::function<void(const std::string& shown)>;

    static constexpr size_t kDigits = 6;
    static constexpr Clock::duration kLifetime = std::chrono::minutes(2);
    static constexpr int kTries = 3;

    explicit CPairingCode(OnChange onChange = {}, Now now = &Clock::now);
    ~CPairingCode();
    CPairingCode(const CPairingCode&) = delete;
    CPairingCode& operator=(const CPairingCode&) = delete;

    // Makes a new code if the current one has expired. The owner calls it
    // from a timer (at Expiry()), so that the code shown changes on time
    // without any client; every other call here does it first as well.
    void Renew();
    // When the current code expires.
    Clock::time_point Expiry() const { return m_expiry; }

    // The digits ("482193").
    const std::string& Current();
    // The digits as shown to the user: "482 193".
    std::string Shown();
    // How many times the code has changed.
    uint64_t Changes() const { return m_changes; }

    // An exchange is starting: the code it runs with, counted as one of its
    // tries; the code is replaced when that was the last.
    std::string TakeTry();
    // An exchange with `code` confirmed: a code pairs one client only.
    void Retire(const std::string& code);

    // What the user typed, spaces and hyphens left out, when that is
    // exactly 6 digits.
    static std::optional<std::string> Parse(std::string_view typed);

private:
    void Replace(); // a new code, told
    void Draw();
    std::string Spaced() const;

    OnChange m_onChange;
    Now m_now;
    std::string m_code;
    Clock::time_point m_expiry{};
    int m_tries = 0;
    uint64_t m_changes = 0;
};
