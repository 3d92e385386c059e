// The pairing exchange's messages byte for byte: a table of the exact bytes
// of each, which writing its values gives and reading gives back; every cut
// of one is told as such, as is every byte that names no message; and the
// exchange itself sends these forms.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "PairingExchange.h"
#include "WireBytes.h"

namespace {

using Bytes = std::vector<uint8_t>;
using EType = SPairingMessage::EType;
using qbxtest::HexBytes;

// Values that show where each byte went: the share counts from 00, the tag
// from 40.
cpace::Point Share() {
    cpace::Point share;
    for (size_t i = 0; i < share.size(); ++i)
        share[i] = uint8_t(i);
    return share;
}

cpace::Key Tag() {
    cpace::Key tag;
    for (size_t i = 0; i < tag.size(); ++i)
        tag[i] = uint8_t(0x40 + i);
    return tag;
}

const struct Golden {
    const char* name;
    SPairingMessage message;
    const char* bytes;
} kGolden[] = {
    {"the client's share",
     {EType::clientShare, Share(), {}},
     "01"
     " 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d"
     " 1e 1f"},
    {"the server's share and tag",
     {EType::serverShare, Share(), Tag()},
     "02"
     " 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d"
     " 1e 1f"
     " 40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 51 52 53 54 55 56 57 58 59 5a 5b 5c 5d"
     " 5e 5f 60 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70 71 72 73 74 75 76 77 78 79 7a 7b"
     " 7c 7d 7e 7f"},
    {"the client's tag",
     {EType::clientTag, {}, Tag()},
     "03"
     " 40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 51 52 53 54 55 56 57 58 59 5a 5b 5c 5d"
     " 5e 5f 60 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70 71 72 73 74 75 76 77 78 79 7a 7b"
     " 7c 7d 7e 7f"},
    {"a refusal", {EType::refused, {}, {}}, "04"},
};

// What a read that fails must leave alone.
SPairingMessage Untouched() {
    SPairingMessage m{EType::clientTag, {}, {}};
    m.share.fill(0xee);
    return m;
}

TEST(PairingMessage, EachIsWrittenAsItsBytesAndReadBackFromThem) {
    for (const Golden& g : kGolden) {
        SCOPED_TRACE(g.name);
        EXPECT_EQ(WritePairingMessage(g.message), HexBytes(g.bytes));
        SPairingMessage read = Untouched();
        ASSERT_EQ(ReadPairingMessage(HexBytes(g.bytes), read), EPairingRead::ok);
        EXPECT_EQ(read, g.message);
    }
    // What a type does not carry is not written.
    SPairingMessage refusal = kGolden[3].message;
    refusal.share = Share();
    refusal.tag = Tag();
    EXPECT_EQ(WritePairingMessage(refusal), HexBytes("04"));
}

TEST(PairingMessage, EveryCutEndsShortAndAByteMoreIsTooLong) {
    for (const Golden& g : kGolden) {
        const Bytes whole = HexBytes(g.bytes);
        for (size_t length = 0; length < whole.size(); ++length) {
            SCOPED_TRACE(std::string(g.name) + " cut to " + std::to_string(length) + " bytes");
            SPairingMessage read = Untouched();
            EXPECT_EQ(ReadPairingMessage(Bytes(whole.begin(), whole.begin() + length), read),
                      length == 0 ? EPairingRead::end : EPairingRead::tooShort);
            EXPECT_EQ(read, Untouched());
        }
        SCOPED_TRACE(std::string(g.name) + " and one byte more");
        Bytes longer = whole;
        longer.push_back(0);
        SPairingMessage read = Untouched();
        EXPECT_EQ(ReadPairingMessage(longer, read), EPairingRead::tooLong);
        EXPECT_EQ(read, Untouched());
    }
}

TEST(PairingMessage, AByteThatNamesNoTypeOpensNoMessage) {
    for (int type = 0; type < 256; ++type) {
        if (type >= 1 && type <= 4)
            continue;
        SCOPED_TRACE(type);
        Bytes bytes(CPairingExchange::kMaxMessageBytes, 0);
        bytes[0] = uint8_t(type);
        SPairingMessage read = Untouched();
        EXPECT_EQ(ReadPairingMessage(bytes, read), EPairingRead::unknownType);
        EXPECT_EQ(ReadPairingMessage(Bytes{uint8_t(type)}, read), EPairingRead::unknownType);
        EXPECT_EQ(read, Untouched());
    }
}

// The messages of a real run read as the client's share, the server's
// share and tag and the client's tag; a failed side's last word is the
// refusal's one byte.
TEST(PairingMessage, TheExchangeSendsTheseForms) {
    Bytes binding(96, 7);
    CPairingExchange client(CPairingExchange::ERole::client, "482193", binding);
    CPairingExchange server(CPairingExchange::ERole::server, "482193", binding);
    CPairingExchange wrong(CPairingExchange::ERole::server, "482194", binding);
    const Bytes share = client.Start();
    Bytes answer, tag, refusal, none;
    server.Receive(share, answer);
    client.Receive(answer, tag);
    wrong.Receive(share, none);
    wrong.Receive(tag, refusal);
    const struct {
        const char* name;
        const Bytes& bytes;
        EType type;
    } sent[] = {
        {"the client's first", share, EType::clientShare},
        {"the server's answer", answer, EType::serverShare},
        {"the client's last", tag, EType::clientTag},
        {"a failed server's", refusal, EType::refused},
    };
    for (const auto& s : sent) {
        SCOPED_TRACE(s.name);
        SPairingMessage read;
        ASSERT_EQ(ReadPairingMessage(s.bytes, read), EPairingRead::ok);
        EXPECT_EQ(read.type, s.type);
        EXPECT_EQ(WritePairingMessage(read), s.bytes);
    }
    EXPECT_EQ(refusal, HexBytes("04"));
}

} // namespace
