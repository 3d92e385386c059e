#include "PairingExchange.h"

#include <algorithm>
#include <cassert>
#include <sodium.h>

using namespace cpace;

namespace {

enum : uint8_t { kClientShare = 1, kServerShare = 2, kClientTag = 3, kRefused = 4 };
constexpr size_t kShareBytes = sizeof(Point);
constexpr size_t kTagBytes = crypto_auth_hmacsha512_BYTES;
static_assert(1 + kShareBytes + kTagBytes == CPairingExchange::kMaxMessageBytes);

// CPace's channel identifier: what the run is for. The roles are in the
// associated data, which both sides know and so never send.
constexpr std::string_view kChannel = "QBX Share pairing";
constexpr std::string_view kClientAd = "client";
constexpr std::string_view kServerAd = "server";

bool IsRefusal(const std::vector<uint8_t>& message) {
    return message.size() == 1 && message[0] == kRefused;
}

// The draft's key confirmation: mac_key = H(b"CPaceMac" || sid || ISK), and
// each side's tag over the share and associated data it sent.
Key MacKey(View sid, Key& isk) {
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    crypto_hash_sha512_update(&state, Octets("CPaceMac").data(), 8);
    crypto_hash_sha512_update(&state, sid.data(), sid.size());
    crypto_hash_sha512_update(&state, isk.data(), isk.size());
    Key macKey;
    crypto_hash_sha512_final(&state, macKey.data());
    sodium_memzero(isk.data(), isk.size());
    return macKey;
}

Key Tag(const Key& macKey, const Point& share, std::string_view ad) {
    const Bytes tagged = LvCat({share, Octets(ad)});
    crypto_auth_hmacsha512_state state;
    crypto_auth_hmacsha512_init(&state, macKey.data(), macKey.size());
    crypto_auth_hmacsha512_update(&state, tagged.data(), tagged.size());
    Key tag;
    crypto_auth_hmacsha512_final(&state, tag.data());
    return tag;
}

Point ShareAt(const std::vector<uint8_t>& message) {
    Point share;
    std::copy_n(message.begin() + 1, share.size(), share.begin());
    return share;
}

void Append(std::vector<uint8_t>& to, View octets) {
    to.insert(to.end(), octets.begin(), octets.end());
}

} // namespace

CPairingExchange::CPairingExchange(ERole role, std::string code, std::vector<uint8_t> binding)
    : m_role(role), m_step(role == ERole::client ? EStep::start : EStep::awaitClientShare),
      m_binding(std::move(binding)),
      m_cpace(std::make_unique<CCPace>(Octets(code), Octets(kChannel), m_binding)) {
    sodium_memzero(code.data(), code.size());
}

CPairingExchange::~CPairingExchange() {
    sodium_memzero(m_expectedTag.data(), m_expectedTag.size());
}

bool CPairingExchange::IsClientShare(const std::vector<uint8_t>& message) {
    return message.size() == 1 + kShareBytes && message[0] == kClientShare;
}

std::vector<uint8_t> CPairingExchange::Start() {
    if (m_role == ERole::server)
        return {};
    assert(m_step == EStep::start && "Start() is called once, before Receive()");
    if (m_step != EStep::start)
        return {};
    std::vector<uint8_t> message{kClientShare};
    Append(message, m_cpace->Share());
    m_step = EStep::awaitServerShare;
    return message;
}

CPairingExchange::EState CPairingExchange::Receive(const std::vector<uint8_t>& message,
                                                   std::vector<uint8_t>& reply) {
    reply.clear();
    // Both ends, confirmed and failed, are the step `done`.
    switch (m_step) {
    case EStep::awaitClientShare:
        return OnClientShare(message, reply);
    case EStep::awaitServerShare:
        return OnServerShare(message, reply);
    case EStep::awaitClientTag:
        return OnClientTag(message, reply);
    case EStep::start:
    case EStep::done:
        break;
    }
    return Fail(message, reply);
}

CPairingExchange::EState CPairingExchange::OnClientShare(const std::vector<uint8_t>& message,
                                                         std::vector<uint8_t>& reply) {
    if (!IsClientShare(message))
        return Fail(message, reply);
    const Point clientShare = ShareAt(message);
    std::optional<Key> isk = m_cpace->IntermediateKey(
        CCPace::EMode::responder, m_binding, Octets(kServerAd), clientShare, Octets(kClientAd));
    if (!isk)
        return Fail(message, reply);
    Key macKey = MacKey(m_binding, *isk);
    m_expectedTag = Tag(macKey, clientShare, kClientAd);
    reply.push_back(kServerShare);
    Append(reply, m_cpace->Share());
    Append(reply, Tag(macKey, m_cpace->Share(), kServerAd));
    sodium_memzero(macKey.data(), macKey.size());
    m_cpace.reset();
    m_step = EStep::awaitClientTag;
    return m_state;
}

CPairingExchange::EState CPairingExchange::OnServerShare(const std::vector<uint8_t>& message,
                                                         std::vector<uint8_t>& reply) {
    if (message.size() != 1 + kShareBytes + kTagBytes || message[0] != kServerShare)
        return Fail(message, reply);
    const Point serverShare = ShareAt(message);
    std::optional<Key> isk = m_cpace->IntermediateKey(
        CCPace::EMode::initiator, m_binding, Octets(kClientAd), serverShare, Octets(kServerAd));
    if (!isk)
        return Fail(message, reply);
    Key macKey = MacKey(m_binding, *isk);
    Key expected = Tag(macKey, serverShare, kServerAd);
    const bool right =
        sodium_memcmp(expected.data(), message.data() + 1 + kShareBytes, kTagBytes) == 0;
    sodium_memzero(expected.data(), expected.size());
    if (!right) {
        sodium_memzero(macKey.data(), macKey.size());
        return Fail(message, reply);
    }
    reply.push_back(kClientTag);
    Append(reply, Tag(macKey, m_cpace->Share(), kClientAd));
    sodium_memzero(macKey.data(), macKey.size());
    m_cpace.reset();
    m_step = EStep::done;
    m_state = EState::confirmed;
    return m_state;
}

CPairingExchange::EState CPairingExchange::OnClientTag(const std::vector<uint8_t>& message,
                                                       std::vector<uint8_t>& reply) {
    if (message.size() != 1 + kTagBytes || message[0] != kClientTag ||
        sodium_memcmp(m_expectedTag.data(), message.data() + 1, kTagBytes) != 0)
        return Fail(message, reply);
    sodium_memzero(m_expectedTag.data(), m_expectedTag.size());
    m_step = EStep::done;
    m_state = EState::confirmed;
    return m_state;
}

CPairingExchange::EState CPairingExchange::Fail(const std::vector<uint8_t>& message,
                                                std::vector<uint8_t>& reply) {
    // One refusal per exchange, never an answer to the peer's refusal:
    // two failed sides do not talk on.
    if (m_state != EState::failed && !IsRefusal(message))
        reply.assign(1, kRefused);
    m_state = EState::failed;
    m_step = EStep::done;
    m_cpace.reset();
    sodium_memzero(m_expectedTag.data(), m_expectedTag.size());
    return m_state;
}
