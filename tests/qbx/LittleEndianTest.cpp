// The one little-endian codec: each golden value stores as exactly its bytes
// and its bytes load back as the value, at any alignment. The values are
// the ones the wire and our frames carry (the class reference, the UTF-16
// marker, an integer 1000, identifier -4, a length past 4 GiB).
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "WireBytes.h"
#include "platform/LittleEndian.h"

using namespace qbxtest;

namespace {

template <class T> struct Golden {
    T value;
    const char* bytes;
};

template <class T> void ExpectBothWays(const Golden<T>& golden) {
    SCOPED_TRACE(golden.bytes);
    const std::string bytes = Hex(golden.bytes);
    ASSERT_EQ(bytes.size(), sizeof(T));
    for (size_t offset = 0; offset < sizeof(T); ++offset) {
        SCOPED_TRACE("at offset " + std::to_string(offset));
        // Filled around the value, so a store that writes too much shows.
        std::string stored(sizeof(T) * 3, '\xAA');
        qbx::StoreLittle(stored.data() + offset, golden.value);
        EXPECT_EQ(ToHex(stored.substr(offset, sizeof(T))), ToHex(bytes));
        EXPECT_EQ(stored.substr(0, offset) + stored.substr(offset + sizeof(T)),
                  std::string(sizeof(T) * 2, '\xAA'));

        std::string shifted = std::string(offset, '\x55') + bytes;
        EXPECT_EQ(qbx::LoadLittle<T>(shifted.data() + offset), golden.value);
    }
}

TEST(LittleEndian, GoldenValuesBothWays) {
    const Golden<uint8_t> bytes[] = {{0x00, "00"}, {0xFF, "FF"}};
    const Golden<uint16_t> words[] = {
        {0x0000, "00 00"}, {0x8001, "01 80"}, {0xFFFE, "FE FF"}, {0xFFFD, "FD FF"}};
    const Golden<uint32_t> dwords[] = {
        {1000, "E8 03 00 00"}, {0x12345678, "78 56 34 12"}, {0xFFFFFFFF, "FF FF FF FF"}};
    const Golden<int32_t> integers[] = {
        {-4, "FC FF FF FF"}, {INT32_MIN, "00 00 00 80"}, {INT32_MAX, "FF FF FF 7F"}};
    const Golden<uint64_t> qwords[] = {{(uint64_t(1) << 32) + 1, "01 00 00 00 01 00 00 00"},
                                       {0x0102030405060708, "08 07 06 05 04 03 02 01"},
                                       {UINT64_MAX, "FF FF FF FF FF FF FF FF"}};
    for (const auto& golden : bytes)
        ExpectBothWays(golden);
    for (const auto& golden : words)
        ExpectBothWays(golden);
    for (const auto& golden : dwords)
        ExpectBothWays(golden);
    for (const auto& golden : integers)
        ExpectBothWays(golden);
    for (const auto& golden : qwords)
        ExpectBothWays(golden);
}

} // namespace
