// Secure connections between our own programs: the frames that pass inside
// TLS before the first QBX message, the server's gate that lets only a
// pinned (or just paired) client become a user, and the client's check of
// the server's pinned identity. The plain port never sees any of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PairingCode.h"
#include "QBXClient.h"
#include "QBXServer.h"
#include "QBXTls.h"
#include "ServerEvents.h"

// Texts.
inline constexpr const char* kTextIdentityChanged =
    "The server's identity has changed since it was paired; pair again if you trust it.";
inline constexpr const char* kTextServerNotPaired =
    "This server is not paired with this computer; pair with it first (qbxshare pair HOST).";
inline constexpr const char* kTextClientNotKnown =
    "The server does not know this computer (any more); pair with it again.";
inline constexpr const char* kTextPairingFailed =
    "Pairing failed: the code is wrong or no longer valid.";
inline constexpr const char* kTextPairingNotOpen =
    "Pairing failed: the server is not open for pairing now; ask for a new code.";
inline constexpr const char* kTextSecureStarted = "Paired clients are accepted at port %d.";
inline constexpr const char* kTextSecureCannotStart =
    "The port %d for paired clients cannot be opened.";
inline constexpr const char* kTextUnpairedRefused =
    "A connection from %s is refused: the client is not paired.";
inline constexpr const char* kTextClientPaired = "Paired with the client at %s.";
inline constexpr const char* kTextPairingClosed = "Pairing is closed.";
inline constexpr const char* kTextPairingRefused =
    "A pairing from %s is refused: pairing is not open.";
inline constexpr const char* kTextTriesSpent =
    "A pairing from %s is refused: that address has used its tries of this opening.";

namespace securepeers {
// The first byte of each frame says what it is.
inline constexpr char kHello = 'H';         // client: I hold a pin of you, open
inline constexpr char kPairing = 'P';       // either: a message of the pairing exchange
inline constexpr char kOpen = 'O';          // server: QBX messages follow
inline constexpr char kUnpaired = 'U';      // server: no pin of you here
inline constexpr char kPairingFailed = 'F'; // server: the exchange failed
inline constexpr size_t kMaxFrameBytes = 4096;

// The pairing exchange's binding to this connection: 32 bytes of the TLS
// exporter, then the SHA-256 of the server's and of the client's certificate.
std::vector<uint8_t> Binding(const CQBXTlsSession& session, bool weAreServer);

// The TLS context of `program`'s identity (made on first use); false with
// `error` when it can neither be read nor made.
bool MakeContext(const std::string& program, CQBXTlsContext::ERole role,
                 std::shared_ptr<CQBXTlsContext>& context, std::string& fingerprint,
                 std::string& error);

// One side of a pairing exchange as the gates drive it.
class IPairing {
public:
    // A server's pairing may also refuse a first message untried: while
    // pairing is not open (notOpen), or once the client's address has spent
    // its tries (noTriesLeft).
    enum class EState { waiting, confirmed, failed, notOpen, noTriesLeft };
    virtual ~IPairing() = default;
    // The client's first message; empty for the server.
    virtual std::vector<uint8_t> Start() = 0;
    virtual EState Receive(const std::vector<uint8_t>& message, std::vector<uint8_t>& reply) = 0;
};
// Makes the pairing of one connection, given its binding; null when no code
// can be offered on it.
using PairingMaker = std::function<std::unique_ptr<IPairing>(std::vector<uint8_t> binding)>;

// The server's pairing with the client at `address`: with the code of the
// opening, one of the address's tries spent once the client's first message
// is whole; a confirmed exchange retires the code.
PairingMaker ServerPairing(CPairingCode& code, std::string address);
// The client's pairing with the code the user typed (digits only).
PairingMaker ClientPairing(std::string code);
// Either side's pairing with a code that never changes, for tests.
PairingMaker FixedCodePairing(bool asServer, std::string code);
} // namespace securepeers

// The server's gate of one connection.
class CPairedClientGate : public CQBXSecureGate {
public:
    // `peer` names the client in the pins and in its events; `pairing` may
    // be empty (pinned clients only); `tell` hears what becomes of the client
    // (refused unpaired, pairing refused or failed, paired, its pin not saved).
    using Tell = std::function<void(const SServerEvent&)>;
    CPairedClientGate(std::string pinsPath, std::string peer, securepeers::PairingMaker pairing,
                      Tell tell);

    EVerdict OnHandshake(CQBXTlsSession& session) override;
    EVerdict OnFrame(CQBXTlsSession& session, const std::string& frame) override;

private:
    EVerdict Refuse(CQBXTlsSession& session, char why, EServerEvent event);
    void Report(EServerEvent kind, std::string detail = {});

    std::string m_pinsPath;
    std::string m_peer;
    securepeers::PairingMaker m_makePairing;
    Tell m_tell;
    std::string m_fingerprint;
    std::unique_ptr<securepeers::IPairing> m_pPairing;
};

// The client's side: the check of the server's identity against the pins
// (before any byte of ours leaves), then the hello, or the pairing when a
// maker is given. On failure `failure` holds the text to show.
CQBXClient::Gate MakePinnedServerGate(std::string pinsPath, std::string serverName,
                                      securepeers::PairingMaker pairing,
                                      std::shared_ptr<std::string> failure);
