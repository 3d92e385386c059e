// The peers this program has paired with: a small text file under the data
// folder, mode 600, replaced as a whole on each change. Changes go through
// Update, which holds a lock file beside the pins (NAME.pins.lock) from the
// load to the save, so that two programs pinning at once keep both pins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "PrivateFile.h"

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
    // For what the user asks of the pins themselves (list them, forget one):
    // a set grown past the usual bound, which every pairing then refuses,
    // can still be read and made smaller.
    static constexpr size_t kAnySize = SIZE_MAX;
    static std::string PathFor(const std::string& program);

    // A missing file is an empty store; a line that cannot be read is left
    // out, the others are kept. A file of more than `maxBytes` is refused.
    bool Load(std::string& error, size_t maxBytes = secure::kMaxSmallFile);
    // Replaces the file with these pins. Only Update's change, or a store
    // that no other program writes, may save without the lock.
    bool Save(std::string& error) const;

    // Loads the pins at `path`, lets `change` change them and saves them,
    // holding the lock of LockPathFor(path) throughout; `change` returns
    // false to leave the file as it was. Waits while another program
    // changes the same pins (one load and save, milliseconds).
    static bool Update(const std::string& path, const std::function<bool(CPinStore&)>& change,
                       std::string& error, size_t maxBytes = secure::kMaxSmallFile);
    // The lock beside the pins: a file of its own, since each save renames
    // a new pin file into place and a lock on the old one would go with it.
    static std::string LockPathFor(const std::string& path) { return path + ".lock"; }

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
