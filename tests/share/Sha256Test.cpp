// The digest both ends of a download compare: the standard's test vectors,
// and the same digest however the bytes are cut into updates.
#include <gtest/gtest.h>

#include "Sha256.h"
#include "ShareTestSupport.h"

using namespace sharetest;

namespace {

std::string HexOf(const CSha256::Digest& digest) {
    static const char* const digits = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : digest) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

TEST(Sha256, TheStandardsVectors) {
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HexOf(CSha256::Of(c.input)), c.digest) << c.input.size() << " bytes";
}

TEST(Sha256, UpdatesInAnyCutsAndALookInTheMiddleGiveTheSameDigest) {
    const std::string bytes = RandomBytes(300000, 3);
    CSha256 hash;
    size_t at = 0;
    for (size_t piece :
         {size_t(1), size_t(63), size_t(64), size_t(1024), size_t(0), size_t(100000)}) {
        hash.Update(reinterpret_cast<const uint8_t*>(bytes.data()) + at, piece);
        at += piece;
        // Looking does not end the hash: a resume goes on from a prefix's state.
        EXPECT_EQ(hash.Current(), CSha256::Of(bytes.substr(0, at)));
    }
    CSha256 copy = hash;
    copy.Update(reinterpret_cast<const uint8_t*>(bytes.data()) + at, bytes.size() - at);
    EXPECT_EQ(copy.Current(), CSha256::Of(bytes));
    EXPECT_EQ(hash.Current(), CSha256::Of(bytes.substr(0, at))) << "the copy is its own";
    hash.Reset();
    EXPECT_EQ(hash.Current(), CSha256::Of(""));
}

} // namespace
