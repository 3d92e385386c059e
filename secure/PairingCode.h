// When a server may be paired with, and the code it shows meanwhile.
//
// Pairing is open only while the operator has opened it, for kOpenFor at a
// time, and one code stands from the opening to its end: a code shown is
// never replaced before whoever reads it has had all that time to type it.
// An exchange is one guess for whoever runs it, so a try is spent when a
// peer's first message is whole (before that it has guessed nothing), and
// the tries are counted per address: kTriesPerAddress an opening each, so
// one address's failures never take another's tries. At most kMaxAddresses
// addresses try in one opening, which bounds the guesses of one opening
// whatever number of addresses a guesser holds. The first pairing closes it.
//
// Used from one thread, the server's loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

class CPairingCode {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr size_t kDigits = 6;
    static constexpr Clock::duration kOpenFor = std::chrono::minutes(2);
    static constexpr int kTriesPerAddress = 3;
    static constexpr size_t kMaxAddresses = 1024;

    explicit CPairingCode(Now now = &Clock::now);
    ~CPairingCode();
    CPairingCode(const CPairingCode&) = delete;
    CPairingCode& operator=(const CPairingCode&) = delete;

    // Opens pairing for kOpenFor from now: with a new code when it was
    // closed, with the code shown when it was open. Either way every address
    // has all its tries again.
    void Open();
    void Close();
    // Opened, not yet paired with and not past its time.
    bool IsOpen() const;
    // When an open pairing closes by itself.
    Clock::time_point ClosesAt() const { return m_closesAt; }
    // What is left of the opening; zero once it is closed.
    Clock::duration TimeLeft() const;

    // The digits ("482193") and as shown ("482 193") of this opening or the
    // last one; empty before the first.
    const std::string& Current() const;
    std::string Shown() const;

    enum class ETry { granted, closed, spent };
    // A peer at `address` has sent its whole first message: `code` is what
    // its exchange runs with, one of that address's tries spent. `closed`
    // and `spent` (this opening's tries of the address are used up, or too
    // many addresses have tried) leave `code` as it was.
    ETry TakeTry(const std::string& address, std::string& code);
    int TriesLeft(const std::string& address) const;
    // An exchange with `code` confirmed: a code pairs one client only, so
    // pairing closes.
    void Retire(const std::string& code);

    // What the user typed, spaces and hyphens left out, when that is
    // exactly 6 digits.
    static std::optional<std::string> Parse(std::string_view typed);

private:
    void Draw();
    void Forget();

    Now m_now;
    std::string m_code;
    bool m_bOpen = false;
    Clock::time_point m_closesAt{};
    std::unordered_map<std::string, int> m_triesTaken;
};
