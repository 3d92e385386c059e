// A pairing client written from the README's description of the wire, for
// attacks and for the user they must not stop: TCP from a loopback address
// of its choice (127.0.0.0/8), TLS 1.3 with a certificate of its own, then
// frames (a 4-byte little-endian length, then the body) of the pairing
// exchange with the code it is given. Blocking, every wait bounded; for
// threads that have no event loop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Identity.h"

namespace qbxtest {

enum class EPairingEnd {
    paired,  // the server opened after the exchange
    failed,  // the server refused the exchange ('F')
    notOpen, // the server does not pair now ('U')
    broken,  // no TCP, no TLS, or the connection ended without a word
};
const char* PairingEndName(EPairingEnd end);

class CPairingPeer {
public:
    // `identity`: the certificate shown; `source`: the address it connects from.
    CPairingPeer(CIdentity identity, std::string source);

    // A whole exchange with `code` (6 digits) against the server at
    // 127.0.0.1:`port`.
    EPairingEnd Pair(uint16_t port, const std::string& code);
    // After the handshake, sends `bytes` as they are (frames or parts of
    // them) and says what the server's first frame was, or broken when it
    // sent none before it closed; with `hangUp` it closes right after them.
    EPairingEnd SendRaw(uint16_t port, const std::string& bytes, bool hangUp = false);

    // A frame as the wire carries it.
    static std::string Frame(const std::string& body);
    static std::string PairingFrame(const std::vector<uint8_t>& message);

private:
    CIdentity m_identity;
    std::string m_source;
};

} // namespace qbxtest
