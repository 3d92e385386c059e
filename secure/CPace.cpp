/*
 * Maps a password and its context to a ristretto255 generator, multiplies that by a secret scalar
 * to get the share a party sends, and hashes the peer's share into a session key. CCPace computes
 * its generator and share on construction, so IntermediateKey() can be called as soon as the
 * object exists. Both parties must use the same password, channel and sid and matching associated
 * data; otherwise their keys simply differ, with no error raised here.
 */
#include "CPace.h"

#include <algorithm>
#include <sodium.h>
#include <stdexcept>

#include "Sodium.h"

using namespace cpace;

// These arrays go to libsodium as bare pointers without a length, so their sizes have to match its
// constants exactly.
static_assert(sizeof(Point) == crypto_core_ristretto255_BYTES);
static_assert(sizeof(Scalar) == crypto_core_ristretto255_SCALARBYTES);
static_assert(sizeof(Key) == crypto_hash_sha512_BYTES);
static_assert(crypto_core_ristretto255_HASHBYTES == crypto_hash_sha512_BYTES);

namespace {

constexpr std::string_view kDsi = "CPaceRistretto255";
constexpr std::string_view kDsiIsk = "CPaceRistretto255_ISK";
constexpr size_t kSha512BlockBytes = 128;

void Append(Bytes& to, View octets) {
    to.insert(to.end(), octets.begin(), octets.end());
}

bool LexicographicallyLarger(View a, View b) {
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        if (a[i] != b[i])
            return a[i] > b[i];
    }
    return a.size() > b.size();
}

Key Sha512(View octets) {
    Key digest;
    crypto_hash_sha512(digest.data(), octets.data(), octets.size());
    return digest;
}

} // namespace

// Emits seven bits at a time, lowest first, with the top bit set on each byte but the last. A
// length of 300 gives 0xAC 0x02; an empty input still gives one zero byte, which is why the loop
// tests at its end.
Bytes cpace::PrependLen(View octets) {
    Bytes out;
    size_t length = octets.size();
    do {
        const auto low = static_cast<uint8_t>(length & 0x7f);
        length >>= 7;
        out.push_back(length != 0 ? low | 0x80 : low);
    } while (length != 0);
    Append(out, octets);
    return out;
}

Bytes cpace::LvCat(std::initializer_list<View> parts) {
    Bytes out;
    for (const View part : parts)
        Append(out, PrependLen(part));
    return out;
}

Bytes cpace::OCat(View a, View b) {
    Bytes out{'o', 'c'};
    const bool aFirst = LexicographicallyLarger(a, b);
    Append(out, aFirst ? a : b);
    Append(out, aFirst ? b : a);
    return out;
}

Bytes cpace::TranscriptIr(View ya, View ada, View yb, View adb) {
    Bytes out = LvCat({ya, ada});
    Append(out, LvCat({yb, adb}));
    return out;
}

Bytes cpace::TranscriptOc(View ya, View ada, View yb, View adb) {
    return OCat(LvCat({ya, ada}), LvCat({yb, adb}));
}

Bytes cpace::GeneratorString(View prs, View ci, View sid) {
    // The 1 is the length byte of the padding field itself. With a six-byte prs, 7 + 18 + 1 = 26
    // bytes are taken, so 102 zeros complete the 128-byte block; a prs that fills the block alone
    // gets an empty padding field.
    const size_t filled = PrependLen(prs).size() + PrependLen(Octets(kDsi)).size() + 1;
    const Bytes zeros(filled < kSha512BlockBytes ? kSha512BlockBytes - filled : 0, 0);
    return LvCat({Octets(kDsi), prs, zeros, ci, sid});
}

Point cpace::CalculateGenerator(View prs, View ci, View sid) {
    EnsureSodium();
    Bytes text = GeneratorString(prs, ci, sid);
    Key digest = Sha512(text);
    Point generator;
    crypto_core_ristretto255_from_hash(generator.data(), digest.data());
    // Both hold the password's bits in the clear.
    sodium_memzero(text.data(), text.size());
    sodium_memzero(digest.data(), digest.size());
    return generator;
}

std::optional<Point> cpace::ScalarMultVfy(const Scalar& scalar, const Point& x) {
    EnsureSodium();
    // A canonical encoding is below p, so its top bit is clear; libsodium
    // 1.0.18 (Debian 12) does not check that bit, later ones do.
    if (x[31] & 0x80)
        return std::nullopt;
    // libsodium refuses any other non-canonical or invalid encoding, and a
    // product that is the identity (which the identity as X always gives).
    Point product;
    if (crypto_scalarmult_ristretto255(product.data(), scalar.data(), x.data()) != 0)
        return std::nullopt;
    return product;
}

CCPace::CCPace(View prs, View ci, View sid) {
    EnsureSodium();
    // Uniform in 1 .. order - 1, one of the draft's two ways.
    crypto_core_ristretto255_scalar_random(m_scalar.data());
    Begin(prs, ci, sid);
}

CCPace::CCPace(View prs, View ci, View sid, const Scalar& scalar) : m_scalar(scalar) {
    Begin(prs, ci, sid);
}

CCPace::~CCPace() {
    sodium_memzero(m_scalar.data(), m_scalar.size());
}

void CCPace::Begin(View prs, View ci, View sid) {
    m_generator = CalculateGenerator(prs, ci, sid);
    // Fails only for a scalar that is 0 modulo the order, which the random
    // one never is: a given one must not be.
    if (crypto_scalarmult_ristretto255(m_share.data(), m_scalar.data(), m_generator.data()) != 0)
        throw std::invalid_argument("CPace scalar is zero");
}

std::optional<Key> CCPace::IntermediateKey(EMode mode, View sid, View ownAd, const Point& peerShare,
                                           View peerAd) const {
    std::optional<Point> k = ScalarMultVfy(m_scalar, peerShare);
    if (!k)
        return std::nullopt;
    // A symmetric caller counts itself as A on both sides. That is harmless because TranscriptOc()
    // sorts the two halves, so both parties still hash the same bytes.
    const bool ownIsA = mode != EMode::responder;
    const View ya = ownIsA ? View(m_share) : View(peerShare);
    const View yb = ownIsA ? View(peerShare) : View(m_share);
    const View ada = ownIsA ? ownAd : peerAd;
    const View adb = ownIsA ? peerAd : ownAd;
    Bytes input = LvCat({Octets(kDsiIsk), sid, *k});
    const Bytes transcript =
        mode == EMode::symmetric ? TranscriptOc(ya, ada, yb, adb) : TranscriptIr(ya, ada, yb, adb);
    Append(input, transcript);
    const Key isk = Sha512(input);
    // The input holds a copy of K, so the buffer is wiped along with K itself.
    sodium_memzero(input.data(), input.size());
    sodium_memzero(k->data(), k->size());
    return isk;
}
