// One side of a pairing: CPace with the pairing code as the password, then
// a key-confirmation tag each way, over any reliable channel that carries
// whole messages.
//
//   client -> server: 1, Ya (32 bytes)
//   server -> client: 2, Yb (32), the server's tag (64)
//   client -> server: 3, the client's tag (64)
//   either way:       4 alone, "refused": the sender failed on the last message
//
// The code never crosses the wire. The binding is CPace's session id, so a
// relay that holds two channels, each with its own binding, gets no key on
// either side.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CPace.h"

// The exchange's messages as bytes and back: the type, then the share and
// the tag that the type carries, in that order, and nothing else.
struct SPairingMessage {
    enum class EType : uint8_t { clientShare = 1, serverShare = 2, clientTag = 3, refused = 4 };
    EType type = EType::refused;
    cpace::Point share{}; // of the two shares
    cpace::Key tag{};     // of the server's share and the client's tag
    bool operator==(const SPairingMessage&) const = default;
};

// Why bytes are no message: they end before the type, end before what the
// type carries, go on after it, or name no type.
enum class EPairingRead { ok, end, tooShort, tooLong, unknownType };

std::vector<uint8_t> WritePairingMessage(const SPairingMessage& message);
// `message` is set only when the answer is ok.
EPairingRead ReadPairingMessage(cpace::View bytes, SPairingMessage& message);

class CPairingExchange {
public:
    enum class ERole { client, server }; // client = CPace initiator
    enum class EState { waiting, confirmed, failed };

    // The longest message either side sends; a longer one is never valid.
    static constexpr size_t kMaxMessageBytes = 97;

    // `code`: the 6 digits the user typed / the server shows ("482193", no
    // space). `binding`: bytes both sides hold and a relay cannot make the
    // same on both of its legs: the TLS exporter (32 bytes) then the
    // server's and the client's certificate SHA-256.
    CPairingExchange(ERole role, std::string code, std::vector<uint8_t> binding);
    ~CPairingExchange();
    CPairingExchange(const CPairingExchange&) = delete;
    CPairingExchange& operator=(const CPairingExchange&) = delete;

    // Whether `message` has the form of the client's first message: whole,
    // and so a guess that a server answers (and counts) as one.
    static bool IsClientShare(const std::vector<uint8_t>& message);

    // The client's first message (empty for the server). Once only.
    std::vector<uint8_t> Start();
    // The peer's next message; `reply` gets what to send next (may be
    // empty). Anything but the next expected message fails the exchange,
    // and so does any message once it has ended: a confirmed client that
    // then hears the server refuse its tag is failed. A side that fails on
    // a message replies "refused", so the peer fails too without waiting.
    EState Receive(const std::vector<uint8_t>& message, std::vector<uint8_t>& reply);
    EState State() const { return m_state; }

private:
    enum class EStep { start, awaitServerShare, awaitClientShare, awaitClientTag, done };

    EState OnClientShare(const std::vector<uint8_t>& message, std::vector<uint8_t>& reply);
    EState OnServerShare(const std::vector<uint8_t>& message, std::vector<uint8_t>& reply);
    EState OnClientTag(const std::vector<uint8_t>& message, std::vector<uint8_t>& reply);
    EState Fail(const std::vector<uint8_t>& message, std::vector<uint8_t>& reply);

    ERole m_role;
    EState m_state = EState::waiting;
    EStep m_step;
    std::vector<uint8_t> m_binding;
    std::unique_ptr<CCPace> m_cpace;
    cpace::Key m_expectedTag{}; // the server's wait for the client's tag
};
