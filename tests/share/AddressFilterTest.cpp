// The clients `serve --allow` admits: what the option's text may hold, and
// which addresses each network takes in.
#include <gtest/gtest.h>

#include "AddressFilter.h"

namespace {

constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    // The first number lands in the highest byte: Ip(192, 168, 1, 0) is 0xC0A80100. The parameters
    // are unsigned so that shifting 192 by 24 bits cannot overflow a signed int.
    return a << 24 | b << 16 | c << 8 | d;
}

TEST(AddressFilter, AdmitsOnlyTheNetworksGiven) {
    struct Case {
        const char* text;
        std::string canonical;
        std::vector<uint32_t> admitted;
        std::vector<uint32_t> refused;
    };
    const Case cases[] = {
        {"192.168.1.0/24",
         "192.168.1.0/24",
         {Ip(192, 168, 1, 0), Ip(192, 168, 1, 77), Ip(192, 168, 1, 255)},
         {Ip(192, 168, 2, 1), Ip(192, 168, 0, 255), Ip(10, 0, 0, 1)}},
        {"10.0.0.7", "10.0.0.7/32", {Ip(10, 0, 0, 7)}, {Ip(10, 0, 0, 6), Ip(10, 0, 0, 8)}},
        {"10.0.0.7/32", "10.0.0.7/32", {Ip(10, 0, 0, 7)}, {Ip(10, 0, 0, 6)}},
        // The host bits of a network's address are no part of it.
        {"172.16.5.9/12", "172.16.0.0/12", {Ip(172, 31, 255, 255)}, {Ip(172, 32, 0, 0)}},
        {"0.0.0.0/0", "0.0.0.0/0", {0, Ip(255, 255, 255, 255)}, {}},
        {"127.0.0.1, 192.168.7.0/25 ,10.1.2.3",
         "127.0.0.1/32,192.168.7.0/25,10.1.2.3/32",
         {Ip(127, 0, 0, 1), Ip(192, 168, 7, 127), Ip(10, 1, 2, 3)},
         {Ip(127, 0, 0, 2), Ip(192, 168, 7, 128)}},
        {"255.255.255.255/31",
         "255.255.255.254/31",
         {Ip(255, 255, 255, 254)},
         {Ip(255, 255, 255, 253)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CAddressFilter filter;
        std::string reason;
        ASSERT_TRUE(filter.Add(c.text, reason)) << reason;
        EXPECT_FALSE(filter.AdmitsEveryone());
        EXPECT_EQ(filter.Text(), c.canonical);
        for (uint32_t address : c.admitted)
            EXPECT_TRUE(filter.Admits(address)) << std::hex << address;
        for (uint32_t address : c.refused)
            EXPECT_FALSE(filter.Admits(address)) << std::hex << address;
        // Its own text gives the same filter back.
        CAddressFilter again;
        // The canonical text must itself be valid input, with its added /32 and cleared host bits.
        ASSERT_TRUE(again.Add(filter.Text(), reason)) << reason;
        EXPECT_EQ(again.Text(), filter.Text());
    }
}

TEST(AddressFilter, EveryoneUntilANetworkIsAddedAndBadTextChangesNothing) {
    CAddressFilter filter;
    EXPECT_TRUE(filter.AdmitsEveryone());
    EXPECT_TRUE(filter.Admits(Ip(203, 0, 113, 9)));
    EXPECT_EQ(filter.Text(), "");

    std::string reason;
    ASSERT_TRUE(filter.Add("10.0.0.0/8", reason));
    // A second option adds to the first.
    ASSERT_TRUE(filter.Add("192.0.2.1", reason));
    EXPECT_TRUE(filter.Admits(Ip(10, 9, 9, 9)));
    EXPECT_TRUE(filter.Admits(Ip(192, 0, 2, 1)));
    EXPECT_FALSE(filter.Admits(Ip(203, 0, 113, 9)));

    // Each reason is only a part of the message to look for. The last row begins with a valid
    // address, so it would show an Add that stores entries before it has checked the whole list.
    const struct {
        const char* text;
        const char* reason;
    } bad[] = {
        {"", "an empty address"},
        {"10.0.0.1,", "an empty address"},
        {",10.0.0.1", "an empty address"},
        {"10.0.0.1,,10.0.0.2", "an empty address"},
        {"10.0.0", "'10.0.0' is not an IPv4 address"},
        {"10.0.0.1.5", "'10.0.0.1.5' is not"},
        {"10.0.0.256", "'10.0.0.256' is not"},
        {"010.0.0.1", "'010.0.0.1' is not"},
        {"10.0.0.-1", "is not"},
        {"10.0.0.+1", "is not"},
        {"10.0.0.1/33", "'10.0.0.1/33' is not"},
        {"10.0.0.1/", "is not"},
        {"10.0.0.1/08", "is not"},
        {"10.0.0.1/-1", "is not"},
        {"10.0.0.0/8/8", "is not"},
        {"desk.local", "'desk.local' is not"},
        {"::1", "is not"},
        {"10.0.0.1 10.0.0.2", "is not"},
        {"192.0.2.7,nonsense", "'nonsense' is not"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        // Cleared so that a message left from the row before cannot satisfy the search.
        reason.clear();
        EXPECT_FALSE(filter.Add(c.text, reason));
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
    EXPECT_EQ(filter.Text(), "10.0.0.0/8,192.0.2.1/32");
}

} // namespace
