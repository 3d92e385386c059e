// CPace, the CFRG's balanced password-authenticated key exchange, on
// ristretto255 with SHA-512 (libsodium): the generator made from the
// password and the channel's inputs, one party's share, and the
// intermediate session key (ISK) for either transcript form.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace cpace {

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;
using Point = std::array<uint8_t, 32>;  // an encoded ristretto255 element
using Scalar = std::array<uint8_t, 32>; // little-endian
using Key = std::array<uint8_t, 64>;

// Text as the octets it is made of.
inline View Octets(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The length as LEB128, then the octets.
Bytes PrependLen(View octets);
// Each part with its length in front: a prefix-free encoding.
Bytes LvCat(std::initializer_list<View> parts);
// b"oc", then the larger of the two (octet by octet; a longer string is
// larger than its prefix), then the other.
Bytes OCat(View a, View b);
// The initiator's share and associated data, then the responder's.
Bytes TranscriptIr(View ya, View ada, View yb, View adb);
// The same, ordered so that neither side needs to know which it is.
Bytes TranscriptOc(View ya, View ada, View yb, View adb);

// lv_cat(DSI, PRS, zero padding, CI, sid), the padding filling the hash's
// first block so that its work does not depend on the password's length.
Bytes GeneratorString(View prs, View ci, View sid);
// The password's generator, from SHA-512 of the generator string.
Point CalculateGenerator(View prs, View ci, View sid);
// scalar * X, or nothing when X is no canonical encoding of an element or
// the product is the identity: a peer's share that must be refused.
std::optional<Point> ScalarMultVfy(const Scalar& scalar, const Point& x);

} // namespace cpace

// One party of a CPace run. The scalar lives as long as the object and is
// wiped with it; the secret point K never leaves it.
class CCPace {
public:
    // Whose share is whose in the transcript: A's first, then B's; or in
    // the order-free form, when the application gives no roles.
    enum class EMode { initiator, responder, symmetric };

    // A fresh random scalar.
    CCPace(cpace::View prs, cpace::View ci, cpace::View sid);
    // A given scalar, for known answers.
    CCPace(cpace::View prs, cpace::View ci, cpace::View sid, const cpace::Scalar& scalar);
    ~CCPace();
    CCPace(const CCPace&) = delete;
    CCPace& operator=(const CCPace&) = delete;

    const cpace::Point& Generator() const { return m_generator; }
    // What this party sends.
    const cpace::Point& Share() const { return m_share; }

    // The ISK from the peer's share and both associated data; nothing when
    // the peer's share is to be refused (invalid, or the identity).
    std::optional<cpace::Key> IntermediateKey(EMode mode, cpace::View sid, cpace::View ownAd,
                                              const cpace::Point& peerShare,
                                              cpace::View peerAd) const;

private:
    void Begin(cpace::View prs, cpace::View ci, cpace::View sid);

    cpace::Scalar m_scalar{};
    cpace::Point m_generator{};
    cpace::Point m_share{};
};
