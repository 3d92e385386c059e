// The peers this program has paired with: a small text file under the data
// folder, mode 600, replaced as a whole on each change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CPin {
    // What the peer was to us: a server we fetched from, or a client we served.
    enum class ERole { server, client };
    ERole role = ERole::server;
    std::string fingerprint; // 64 lowercase hex digits
    int64_t firstPaired = 0; // seconds since 1970, UTC
    std::string name;
};

class CPinStore {
public:
    explicit CPinStore(std::string path) : m_path(std::move(path)) {}
    static std::string PathFor(const std::string& program);

    // A missing file is an empty store; a line that cannot be read is left
    // out, the others are kept.
    bool Load(std::string& error);
    bool Save(std::string& error) const;

    const std::vector<CPin>& Pins() const { return m_pins; }
    const CPin* FindByFingerprint(CPin::ERole role, const std::string& fingerprint) const;
    const CPin* FindByName(CPin::ERole role, const std::string& name) const;
    // Pins `fingerprint` under `name`. A server's name stands for one
    // identity, so its pin replaces what that name held; clients are named by
    // their address, which several may share, so a client's pin replaces only
    // one of the same fingerprint.
    void Pin(CPin::ERole role, const std::string& name, const std::string& fingerprint,
             int64_t now);
    // Removes every pin of that name; how many there were.
    size_t Forget(const std::string& name);
    // Removes the peer `pin` stands for, by the rule Pin() keeps: a server's
    // pins of its name, or that one client's pin, whose address other
    // clients may share.
    void ForgetPeer(CPin pin);

    static std::string Format(const CPin& pin);
    static bool ParseLine(const std::string& line, CPin& pin);

private:
    std::string m_path;
    std::vector<CPin> m_pins;
};

namespace secure {
// Whole seconds since 1970 as 2026-12-25T21:57:57Z, and back.
std::string FormatUtc(int64_t seconds);
bool ParseUtc(const std::string& text, int64_t& seconds);
} // namespace secure
