// The digest both ends of a download compare: the standard's test vectors,
// the same digest however the bytes are cut into updates, and the hashing
// thread's streams, fed in turn as a server's uploads feed them.
#include <cstring>
#include <gtest/gtest.h>

#include "FileBlocks.h"
#include "HashWorker.h"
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

TEST(HashWorker, StreamsFedInTurnEachGetTheDigestOfTheirOwnBytes) {
    const std::string a = RandomBytes(40 * kFileBlockSize + 1000, 5);
    const std::string b = RandomBytes(3 * kFileBlockSize, 6);
    const std::string prefix = RandomBytes(2048, 7);
    CHashWorker worker;
    CSha256 resumed;
    resumed.Update(reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size());
    const auto first = worker.NewStream();
    const auto second = worker.NewStream(resumed);
    // Each block holds its bytes at an offset, as a reader's refill does.
    const auto feed = [&](const std::shared_ptr<CHashWorker::CStream>& stream,
                          const std::string& bytes, size_t& at, size_t offset) {
        const size_t count = std::min(bytes.size() - at, kFileBlockSize - offset);
        std::unique_ptr<uint8_t[]> block = worker.TakeBlock();
        std::memcpy(block.get() + offset, bytes.data() + at, count);
        worker.Hash(stream, std::move(block), offset, count);
        at += count;
    };
    size_t atA = 0, atB = 0;
    while (atA < a.size() || atB < b.size()) {
        if (atA < a.size())
            feed(first, a, atA, atA % 3 * 100);
        if (atB < b.size())
            feed(second, b, atB, 0);
    }
    EXPECT_EQ(worker.Digest(first), CSha256::Of(a));
    EXPECT_EQ(worker.Digest(second), CSha256::Of(prefix + b)) << "goes on from the prefix";
    // Nothing given: the digest of what the stream started from.
    EXPECT_EQ(worker.Digest(worker.NewStream(resumed)), CSha256::Of(prefix));
}

} // namespace
