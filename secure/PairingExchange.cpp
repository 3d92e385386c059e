/*
 * Runs the pairing conversation on top of CPace: client share, server share with tag, client tag.
 * Start gives the client's first message; from then on Receive picks the handler by m_step, and
 * the handler checks the message, fills the reply and moves the step on. Each side confirms only
 * after the other's tag has proved that both derived the same key. Whatever does not fit the
 * awaited step goes to Fail, which ends the exchange. Secrets are wiped as soon as the step that
 * needs them is over.
 */
#include "PairingExchange.h"

#include <algorithm>
#include <cassert>
#include <optional>
#include <sodium.h>

using namespace cpace;

namespace {

using EType = SPairingMessage::EType;
constexpr size_t kShareBytes = sizeof(Point);
constexpr size_t kTagBytes = crypto_auth_hmacsha512_BYTES;
static_assert(kTagBytes == sizeof(Key));
// 1 type byte + 32 share bytes + 64 tag bytes = 97, the length of a serverShare, the longest
// message.
static_assert(1 + kShareBytes + kTagBytes == CPairingExchange::kMaxMessageBytes);

bool CarriesShare(EType type) {
    return type == EType::clientShare || type == EType::serverShare;
}

bool CarriesTag(EType type) {
    return type == EType::serverShare || type == EType::clientTag;
}

// CPace's channel identifier: what the run is for. The roles are in the
// associated data, which both sides know and so never send.
constexpr std::string_view kChannel = "QBX Share pairing";
// Each side names itself in its associated data, so a tag made for one role does not fit the other
// and cannot be sent back as an answer.
constexpr std::string_view kClientAd = "client";
constexpr std::string_view kServerAd = "server";

// The message of type `type`, or nothing when `bytes` hold another or none.
std::optional<SPairingMessage> Read(const std::vector<uint8_t>& bytes, EType type) {
    SPairingMessage message;
    if (ReadPairingMessage(bytes, message) != EPairingRead::ok || message.type != type)
        return std::nullopt;
    return message;
}

bool IsRefusal(const std::vector<uint8_t>& message) {
    return Read(message, EType::refused).has_value();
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
    // Wipes the caller's copy too, which is why the key comes in by non-const reference: it is
    // spent after this call.
    sodium_memzero(isk.data(), isk.size());
    return macKey;
}

// LvCat puts a length before each part, so the border between share and name is fixed: for
// "client" the tagged text is 1 + 32 + 1 + 6 = 40 bytes.
Key Tag(const Key& macKey, const Point& share, std::string_view ad) {
    const Bytes tagged = LvCat({share, Octets(ad)});
    crypto_auth_hmacsha512_state state;
    crypto_auth_hmacsha512_init(&state, macKey.data(), macKey.size());
    crypto_auth_hmacsha512_update(&state, tagged.data(), tagged.size());
    Key tag;
    crypto_auth_hmacsha512_final(&state, tag.data());
    return tag;
}

} // namespace

std::vector<uint8_t> WritePairingMessage(const SPairingMessage& message) {
    std::vector<uint8_t> bytes{uint8_t(message.type)};
    if (CarriesShare(message.type))
        bytes.insert(bytes.end(), message.share.begin(), message.share.end());
    if (CarriesTag(message.type))
        bytes.insert(bytes.end(), message.tag.begin(), message.tag.end());
    return bytes;
}

EPairingRead ReadPairingMessage(View bytes, SPairingMessage& message) {
    if (bytes.empty())
        return EPairingRead::end;
    // The range is checked on the raw byte, before it is cast to a type.
    if (bytes[0] < uint8_t(EType::clientShare) || bytes[0] > uint8_t(EType::refused))
        return EPairingRead::unknownType;
    const auto type = EType(bytes[0]);
    // The type alone fixes the length: clientShare 33 bytes, serverShare 97, clientTag 65, refused
    // 1. A message must match it exactly, so the copies below stay inside `bytes`.
    const size_t length =
        1 + (CarriesShare(type) ? kShareBytes : 0) + (CarriesTag(type) ? kTagBytes : 0);
    if (bytes.size() < length)
        return EPairingRead::tooShort;
    if (bytes.size() > length)
        return EPairingRead::tooLong;
    // Filled aside and handed over at the end, so `message` is untouched unless the result is ok.
    SPairingMessage read;
    read.type = type;
    size_t at = 1;
    if (CarriesShare(type)) {
        std::copy_n(bytes.begin() + at, kShareBytes, read.share.begin());
        at += kShareBytes;
    }
    if (CarriesTag(type))
        std::copy_n(bytes.begin() + at, kTagBytes, read.tag.begin());
    message = read;
    return EPairingRead::ok;
}

CPairingExchange::CPairingExchange(ERole role, std::string code, std::vector<uint8_t> binding)
    : m_role(role), m_step(role == ERole::client ? EStep::start : EStep::awaitClientShare),
      m_binding(std::move(binding)),
      m_cpace(std::make_unique<CCPace>(Octets(code), Octets(kChannel), m_binding)) {
    // CPace has made its generator from the code by now, so this object's own copy is no longer
    // needed. The caller's string, if it was copied in, is not reached by this.
    sodium_memzero(code.data(), code.size());
}

CPairingExchange::~CPairingExchange() {
    sodium_memzero(m_expectedTag.data(), m_expectedTag.size());
}

bool CPairingExchange::IsClientShare(const std::vector<uint8_t>& message) {
    return Read(message, EType::clientShare).has_value();
}

std::vector<uint8_t> CPairingExchange::Start() {
    // The client speaks first; a server has nothing to send until the client's share comes.
    if (m_role == ERole::server)
        return {};
    assert(m_step == EStep::start && "Start() is called once, before Receive()");
    if (m_step != EStep::start)
        return {};
    m_step = EStep::awaitServerShare;
    return WritePairingMessage({EType::clientShare, m_cpace->Share(), {}});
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
    // A message before Start or after the end is a failure as well: even a confirmed exchange
    // turns to failed when one more message is passed in.
    case EStep::start:
    case EStep::done:
        break;
    }
    return Fail(message, reply);
}

CPairingExchange::EState CPairingExchange::OnClientShare(const std::vector<uint8_t>& message,
                                                         std::vector<uint8_t>& reply) {
    const auto read = Read(message, EType::clientShare);
    if (!read)
        return Fail(message, reply);
    const Point& clientShare = read->share;
    // The binding given to the constructor serves as the session identifier, so two sides with
    // different bindings get different keys and their tags do not match. No key comes back for a
    // share that must be refused.
    std::optional<Key> isk = m_cpace->IntermediateKey(
        CCPace::EMode::responder, m_binding, Octets(kServerAd), clientShare, Octets(kClientAd));
    if (!isk)
        return Fail(message, reply);
    Key macKey = MacKey(m_binding, *isk);
    // The tag the client will have to send is worked out now, so that the MAC key can be wiped at
    // once and OnClientTag only has to compare.
    m_expectedTag = Tag(macKey, clientShare, kClientAd);
    reply = WritePairingMessage(
        {EType::serverShare, m_cpace->Share(), Tag(macKey, m_cpace->Share(), kServerAd)});
    sodium_memzero(macKey.data(), macKey.size());
    // Dropping the CPace run wipes its scalar; this must come after the reply, which still reads
    // the share from it.
    m_cpace.reset();
    m_step = EStep::awaitClientTag;
    // The state has not changed here: the server has proved its key but waits for the client's
    // proof.
    return m_state;
}

CPairingExchange::EState CPairingExchange::OnServerShare(const std::vector<uint8_t>& message,
                                                         std::vector<uint8_t>& reply) {
    const auto read = Read(message, EType::serverShare);
    if (!read)
        return Fail(message, reply);
    const Point& serverShare = read->share;
    std::optional<Key> isk = m_cpace->IntermediateKey(
        CCPace::EMode::initiator, m_binding, Octets(kClientAd), serverShare, Octets(kServerAd));
    if (!isk)
        return Fail(message, reply);
    Key macKey = MacKey(m_binding, *isk);
    Key expected = Tag(macKey, serverShare, kServerAd);
    // sodium_memcmp takes the same time wherever the bytes differ, so the timing does not tell how
    // much of a tag was right.
    const bool right = sodium_memcmp(expected.data(), read->tag.data(), kTagBytes) == 0;
    sodium_memzero(expected.data(), expected.size());
    // The server's tag is judged before the client makes its own, so a server with another code
    // receives a refusal and no client tag.
    if (!right) {
        sodium_memzero(macKey.data(), macKey.size());
        return Fail(message, reply);
    }
    reply = WritePairingMessage({EType::clientTag, {}, Tag(macKey, m_cpace->Share(), kClientAd)});
    sodium_memzero(macKey.data(), macKey.size());
    m_cpace.reset();
    m_step = EStep::done;
    // The client is confirmed as soon as its tag is in `reply`; the server has still to check that
    // tag, and the caller must send it.
    m_state = EState::confirmed;
    return m_state;
}

CPairingExchange::EState CPairingExchange::OnClientTag(const std::vector<uint8_t>& message,
                                                       std::vector<uint8_t>& reply) {
    const auto read = Read(message, EType::clientTag);
    // The missing message is tested first, since the comparison reads the tag through it.
    if (!read || sodium_memcmp(m_expectedTag.data(), read->tag.data(), kTagBytes) != 0)
        return Fail(message, reply);
    sodium_memzero(m_expectedTag.data(), m_expectedTag.size());
    m_step = EStep::done;
    m_state = EState::confirmed;
    // The reply stays empty, as the client was confirmed one message earlier and awaits nothing
    // more.
    return m_state;
}

CPairingExchange::EState CPairingExchange::Fail(const std::vector<uint8_t>& message,
                                                std::vector<uint8_t>& reply) {
    // One refusal per exchange, never an answer to the peer's refusal:
    // two failed sides do not talk on.
    if (m_state != EState::failed && !IsRefusal(message))
        reply = WritePairingMessage({EType::refused, {}, {}});
    // Set only after the test above, which needs the former state to tell a first failure from a
    // repeated one. With the step at `done`, later messages come back here and get no reply.
    m_state = EState::failed;
    m_step = EStep::done;
    m_cpace.reset();
    sodium_memzero(m_expectedTag.data(), m_expectedTag.size());
    return m_state;
}
