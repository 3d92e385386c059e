// CPace on ristretto255 with SHA-512 against the CFRG draft's own vectors
// (its appendix for this suite), and the shares it must refuse.
#include <gtest/gtest.h>

#include "CPace.h"

using namespace cpace;

namespace {

// Two digits make one byte, so "8001" becomes 0x80, 0x01. An odd digit at the end is dropped,
// because the loop needs a full pair. std::stoi throws on a pair that does not begin with a hex
// digit, which fails the test that called it.
Bytes Hex(std::string_view hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// A wrong length is reported with EXPECT_EQ because gtest's ASSERT macros return without a value
// and cannot stand in a function that returns one. The test therefore goes on: std::min keeps the
// copy inside both buffers, and a short input leaves zeros at the end of the array.
template <size_t N> std::array<uint8_t, N> Fixed(std::string_view hex) {
    const Bytes bytes = Hex(hex);
    EXPECT_EQ(bytes.size(), N);
    std::array<uint8_t, N> out{};
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

// The draft's test vectors for CPACE-RISTR255-SHA512.
const struct {
    std::string_view prs = "Password";
    // Two fields, each with a length byte before it: 0x0b and the 11 bytes "A_initiator", then
    // 0x0b and "B_responder", 24 bytes in all.
    std::string_view ci = "0b415f696e69746961746f720b425f726573706f6e646572";
    std::string_view sid = "7e4b4791d6a8ef019b936c79fb7f2c57";
    // Each field has its length in front: 0x11 for the 17 bytes "CPaceRistretto255", 0x08 for the
    // password, 0x64 for 100 zero bytes, 0x18 for ci and 0x10 for sid. The zeros fill the first
    // SHA-512 block: 18 + 9 + 1 + 100 = 128 bytes, so the password is hashed in a block of its own
    // before ci and sid.
    std::string_view generatorString = "11435061636552697374726574746f3235350850617373776f726464"
                                       "00000000000000000000000000000000000000000000000000000000"
                                       "00000000000000000000000000000000000000000000000000000000"
                                       "00000000000000000000000000000000000000000000000000000000"
                                       "00000000000000000000000000000000180b415f696e69746961746f"
                                       "720b425f726573706f6e646572107e4b4791d6a8ef019b936c79fb7f"
                                       "2c57";
    std::string_view g = "222b6b195fe84b1652badb6f6a3ae3d24341e7306967f0b8115b40d5698c7e56";
    std::string_view ya = "da3d23700a9e5699258aef94dc060dfda5ebb61f02a5ea77fad53f4ff0976d08";
    std::string_view ada = "ADa";
    std::string_view Ya = "d6bac480f2c386c394efc7c47adb9925dcd2630b64f240c50f8d0eec482b9157";
    std::string_view yb = "d2316b454718c35362d83d69df6320f38578ed5984651435e2949762d900b80d";
    std::string_view adb = "ADb";
    std::string_view Yb = "3ea7e0b19560d7c0b0f5734f63b955286dfa8232b5ebe63324e2d9e7433f7258";
    std::string_view K = "80b69a8a76457ab6a4d7f887a4bf6b55a2f80ac19c333f917a05fc9887c8b40f";
    // The initiator's share and data come first, then the responder's, each with its length: 33 +
    // 4 + 33 + 4 = 74 bytes.
    std::string_view transcriptIr = "20d6bac480f2c386c394efc7c47adb9925dcd2630b64f240c50f8d0e"
                                    "ec482b915703414461203ea7e0b19560d7c0b0f5734f63b955286dfa"
                                    "8232b5ebe63324e2d9e7433f725803414462";
    // The bytes 6f 63 ("oc") lead, then the larger half. Ya starts with 0xd6 and Yb with 0x3e, so
    // A's half is first whichever side builds the string. Here that is the same order as in
    // transcriptIr, and only the two leading bytes differ.
    std::string_view transcriptOc = "6f6320d6bac480f2c386c394efc7c47adb9925dcd2630b64f240c50f"
                                    "8d0eec482b915703414461203ea7e0b19560d7c0b0f5734f63b95528"
                                    "6dfa8232b5ebe63324e2d9e7433f725803414462";
    std::string_view iskIr = "b69effbf61b51d56401c0f65601abe428de8206feaaf0e32198896dc"
                             "ae7b35cd2b38950a39dfd5d4a79164614c2984f7daa460b588c1e80c"
                             "3fa2068af7900447";
    std::string_view iskSymmetric = "544199d71f62f8d9a1fee55727e24fe4a45844593c2b6013c4fa3969"
                                    "d0e5debb2244675c0b43397cbb68d342b01fc0f98fc961469a25134d"
                                    "e9f0f813c1a57476";
    // scalar_mult_vfy with a valid and with invalid inputs.
    std::string_view s = "7cd0e075fa7955ba52c02759a6c90dbbfc10e6d40aea8d283e407d88cf538a05";
    std::string_view x = "2c3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c";
    std::string_view sx = "7c13645fe790a468f62c39beb7388e541d8405d1ade69d1778c5fe3e7f6b600e";
    // It differs from x in the first byte alone, 0x2b for 0x2c. That byte is the lowest of a
    // little-endian number, and ristretto255 refuses an odd one as negative.
    std::string_view invalid = "2b3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c";
    // Unlike the invalid point, this is a proper encoding and decodes without error. It needs a
    // check of its own, since any scalar times the identity is the identity and K would no longer
    // depend on the secret scalar.
    std::string_view identity = "0000000000000000000000000000000000000000000000000000000000000000";
} kDraft;

TEST(CPace, StringFunctionsGiveTheDraftsBytes) {
    Bytes range128(128);
    for (size_t i = 0; i < range128.size(); ++i)
        range128[i] = static_cast<uint8_t>(i);
    // Lengths are written seven bits at a time, low bits first, with the top bit set while more
    // follow. 128 has low bits 0 and a remainder of 1, hence 80 01; 127 still fits the single byte
    // 7f. These two sizes sit on either side of that step.
    Bytes expected128 = Hex("8001");
    expected128.insert(expected128.end(), range128.begin(), range128.end());
    const Bytes range127(range128.begin(), range128.end() - 1);
    Bytes expected127 = Hex("7f");
    expected127.insert(expected127.end(), range127.begin(), range127.end());

    struct Case {
        const char* label;
        Bytes actual;
        Bytes expected;
    };
    // The o_cat rows show that order goes by bytes and not by length: "BCD" beats the longer
    // "ABCD" at the first byte, and length decides only when one string is the start of the other.
    // In transcript_oc, PartyB's half leads because "234" is above "123"; in the second row "3456"
    // puts PartyA first.
    const Case cases[] = {
        {"prepend_len empty", PrependLen({}), Hex("00")},
        {"prepend_len 1234", PrependLen(Octets("1234")), Hex("0431323334")},
        {"prepend_len one byte of length at most", PrependLen(range127), expected127},
        {"prepend_len two bytes of length", PrependLen(range128), expected128},
        {"lv_cat", LvCat({Octets("1234"), Octets("5"), Octets(""), Octets("678")}),
         Hex("043132333401350003363738")},
        {"o_cat larger first", OCat(Octets("ABCD"), Octets("BCD")), Hex("6f6342434441424344")},
        {"o_cat a prefix is smaller", OCat(Octets("BCD"), Octets("ABCDE")),
         Hex("6f634243444142434445")},
        {"o_cat longer than its prefix", OCat(Octets("AB"), Octets("ABC")), Hex("6f634142434142")},
        {"transcript_ir",
         TranscriptIr(Octets("123"), Octets("PartyA"), Octets("234"), Octets("PartyB")),
         Hex("03313233065061727479410332333406506172747942")},
        {"transcript_ir 2",
         TranscriptIr(Octets("3456"), Octets("PartyA"), Octets("2345"), Octets("PartyB")),
         Hex("043334353606506172747941043233343506506172747942")},
        {"transcript_oc",
         TranscriptOc(Octets("123"), Octets("PartyA"), Octets("234"), Octets("PartyB")),
         Hex("6f6303323334065061727479420331323306506172747941")},
        {"transcript_oc 2",
         TranscriptOc(Octets("3456"), Octets("PartyA"), Octets("2345"), Octets("PartyB")),
         Hex("6f63043334353606506172747941043233343506506172747942")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.label;
}

TEST(CPace, GeneratorFromTheDraftsInputs) {
    const Bytes ci = Hex(kDraft.ci);
    const Bytes sid = Hex(kDraft.sid);
    // The string is compared before the point made from it, so a failure shows whether the input
    // was put together wrongly or the hashing and mapping went wrong.
    EXPECT_EQ(GeneratorString(Octets(kDraft.prs), ci, sid), Hex(kDraft.generatorString));
    EXPECT_EQ(CalculateGenerator(Octets(kDraft.prs), ci, sid), Fixed<32>(kDraft.g));
}

// Each side with the draft's scalar: its share, K, and the ISK of both
// transcript forms, the same from either side.
TEST(CPace, SharesAndKeysOfTheDraft) {
    const Bytes ci = Hex(kDraft.ci);
    const Bytes sid = Hex(kDraft.sid);
    // The fourth argument fixes the secret scalar. Without it each object draws its own, and the
    // shares could not be compared with known values.
    const CCPace a(Octets(kDraft.prs), ci, sid, Fixed<32>(kDraft.ya));
    const CCPace b(Octets(kDraft.prs), ci, sid, Fixed<32>(kDraft.yb));
    EXPECT_EQ(a.Generator(), Fixed<32>(kDraft.g));
    EXPECT_EQ(a.Share(), Fixed<32>(kDraft.Ya));
    EXPECT_EQ(b.Share(), Fixed<32>(kDraft.Yb));
    // Both products are the generator times ya and yb, in either order, so each side reaches the
    // same K from its own scalar and the other's share.
    EXPECT_EQ(ScalarMultVfy(Fixed<32>(kDraft.ya), b.Share()), Fixed<32>(kDraft.K));
    EXPECT_EQ(ScalarMultVfy(Fixed<32>(kDraft.yb), a.Share()), Fixed<32>(kDraft.K));
    EXPECT_EQ(TranscriptIr(a.Share(), Octets(kDraft.ada), b.Share(), Octets(kDraft.adb)),
              Hex(kDraft.transcriptIr));
    EXPECT_EQ(TranscriptOc(a.Share(), Octets(kDraft.ada), b.Share(), Octets(kDraft.adb)),
              Hex(kDraft.transcriptOc));

    using M = CCPace::EMode;
    // The parties are held by reference, so a and b must outlive the table.
    struct Case {
        const char* label;
        const CCPace& party;
        M mode;
        std::string_view ownAd;
        const CCPace& peer;
        std::string_view peerAd;
        std::string_view isk;
    };
    // Each side passes its own data first and the peer's second. The mode must put them in the
    // common order: the responder swaps them to match the initiator, while the symmetric sides
    // sort them and need no roles.
    const Case cases[] = {
        {"initiator", a, M::initiator, kDraft.ada, b, kDraft.adb, kDraft.iskIr},
        {"responder", b, M::responder, kDraft.adb, a, kDraft.ada, kDraft.iskIr},
        {"symmetric, A", a, M::symmetric, kDraft.ada, b, kDraft.adb, kDraft.iskSymmetric},
        {"symmetric, B", b, M::symmetric, kDraft.adb, a, kDraft.ada, kDraft.iskSymmetric},
    };
    for (const Case& c : cases) {
        const auto isk =
            c.party.IntermediateKey(c.mode, sid, Octets(c.ownAd), c.peer.Share(), Octets(c.peerAd));
        // The result may be empty, so this stops the test before the next line dereferences it.
        ASSERT_TRUE(isk) << c.label;
        EXPECT_EQ(*isk, Fixed<64>(c.isk)) << c.label;
    }
}

// The identity, and an encoding that is no element, are refused both by
// the group operation and as a peer's share; a valid one is not.
TEST(CPace, RefusesTheIdentityAndInvalidPoints) {
    const Scalar s = Fixed<32>(kDraft.s);
    // The same scalar works with a valid point, so the refusals below are due to the share.
    EXPECT_EQ(ScalarMultVfy(s, Fixed<32>(kDraft.x)), Fixed<32>(kDraft.sx));

    Point nonCanonical = Fixed<32>(kDraft.x);
    // The last byte goes from 0x1c to 0x9c. A decoder that masked this bit off would take the
    // point for x and accept it.
    nonCanonical[31] |= 0x80; // the top bit of a canonical encoding is 0
    const CCPace party(Octets(kDraft.prs), Hex(kDraft.ci), Hex(kDraft.sid));
    const struct {
        const char* label;
        Point share;
    } refused[] = {
        {"the draft's invalid point", Fixed<32>(kDraft.invalid)},
        {"the identity", Fixed<32>(kDraft.identity)},
        {"a valid point with the top bit set", nonCanonical},
    };
    for (const auto& r : refused) {
        EXPECT_FALSE(ScalarMultVfy(s, r.share)) << r.label;
        // The mode only changes the transcript, so a bad share must give no key in any of them.
        for (const auto mode :
             {CCPace::EMode::initiator, CCPace::EMode::responder, CCPace::EMode::symmetric}) {
            EXPECT_FALSE(
                party.IntermediateKey(mode, Hex(kDraft.sid), Octets("a"), r.share, Octets("b")))
                << r.label;
        }
    }
}

// Fresh scalars: two runs with one password agree, and their shares differ.
TEST(CPace, RandomScalarsAgreeOnOnePassword) {
    const Bytes sid = Hex(kDraft.sid);
    const CCPace a(Octets("482193"), Octets("ci"), sid);
    const CCPace b(Octets("482193"), Octets("ci"), sid);
    const CCPace other(Octets("482194"), Octets("ci"), sid);
    EXPECT_NE(a.Share(), b.Share());
    // The roles have to be opposite: two initiators would each put their own share first and get
    // different keys.
    const auto ka = a.IntermediateKey(CCPace::EMode::initiator, sid, {}, b.Share(), {});
    const auto kb = b.IntermediateKey(CCPace::EMode::responder, sid, {}, a.Share(), {});
    const auto kOther = other.IntermediateKey(CCPace::EMode::responder, sid, {}, a.Share(), {});
    ASSERT_TRUE(ka && kb && kOther);
    EXPECT_EQ(*ka, *kb);
    // A wrong password is no error at this level: the other party still gets a key, just not the
    // same one. Finding that out takes a later comparison, such as an exchange of tags.
    EXPECT_NE(*ka, *kOther);
}

} // namespace
