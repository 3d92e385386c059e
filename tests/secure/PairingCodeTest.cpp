// The server's pairing code on a test clock: its digits and form, its life
// of 2 minutes or 3 tries or one pairing, and the exchanges that use it up.
#include <gtest/gtest.h>
#include <set>

#include "PairingCode.h"
#include "PairingExchange.h"

namespace {

using Clock = CPairingCode::Clock;

// A clock the test moves, and every change the code announces.
struct PairingCodeOnAClock : testing::Test {
    Clock::time_point now{std::chrono::hours(1)};
    std::vector<std::string> told;
    CPairingCode code{[this](const std::string& shown) { told.push_back(shown); },
                      [this] { return now; }};
};

bool SixDigits(const std::string& text) {
    return text.size() == 6 && text.find_first_not_of("0123456789") == std::string::npos;
}

TEST_F(PairingCodeOnAClock, SixUniformDigitsShownInTwoGroups) {
    const std::string first = code.Current();
    EXPECT_TRUE(SixDigits(first)) << first;
    EXPECT_EQ(code.Shown(), first.substr(0, 3) + " " + first.substr(3));
    EXPECT_TRUE(told.empty()) << "the first code is the owner's to show";

    // 200 codes: each digit in each place would be missing by chance with
    // odds below 1e-8.
    std::vector<std::set<char>> seen(6);
    for (int i = 0; i < 200; ++i) {
        code.Retire(code.Current());
        const std::string& digits = code.Current();
        ASSERT_TRUE(SixDigits(digits)) << digits;
        for (size_t place = 0; place < 6; ++place)
            seen[place].insert(digits[place]);
    }
    for (size_t place = 0; place < 6; ++place)
        EXPECT_EQ(seen[place].size(), 10u) << "place " << place;
    EXPECT_EQ(code.Changes(), 200u);
    EXPECT_EQ(told.size(), 200u);
}

TEST_F(PairingCodeOnAClock, ExpiresAfterTwoMinutes) {
    const std::string first = code.Current();
    EXPECT_EQ(code.Expiry(), now + std::chrono::minutes(2));
    now += std::chrono::minutes(2) - std::chrono::milliseconds(1);
    code.Renew();
    EXPECT_EQ(code.Current(), first);
    EXPECT_TRUE(told.empty());

    now += std::chrono::milliseconds(1);
    code.Renew();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(code.Current(), first);
    EXPECT_EQ(told[0], code.Shown());
    EXPECT_EQ(code.Expiry(), now + std::chrono::minutes(2));

    // Without the timer, the next use renews it all the same.
    const std::string second = code.Current();
    now += std::chrono::minutes(5);
    EXPECT_NE(code.TakeTry(), second);
    EXPECT_EQ(told.size(), 2u);
}

TEST_F(PairingCodeOnAClock, ThreeTriesOrOnePairingRetireIt) {
    const std::string first = code.Current();
    EXPECT_EQ(code.TakeTry(), first);
    EXPECT_EQ(code.TakeTry(), first);
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(code.TakeTry(), first);
    ASSERT_EQ(told.size(), 1u);
    const std::string second = code.Current();
    EXPECT_NE(second, first);
    EXPECT_EQ(code.Expiry(), now + std::chrono::minutes(2)) << "a new code has its own time";

    // A late pairing with a code already replaced retires nothing.
    code.Retire(first);
    EXPECT_EQ(code.Current(), second);
    EXPECT_EQ(code.TakeTry(), second);
    code.Retire(second);
    EXPECT_NE(code.Current(), second);
    EXPECT_EQ(told.size(), 2u);
    EXPECT_EQ(code.Changes(), 2u);
}

TEST(PairingCode, ParsesWhatTheUserTyped) {
    const struct {
        const char* typed;
        std::optional<std::string> digits;
    } cases[] = {
        {"482193", "482193"},
        {"482 193", "482193"},
        {" 482-193 ", "482193"},
        {"4 8 2 1 9 3", "482193"},
        {"48219", {}},
        {"4821934", {}},
        {"48a193", {}},
        {"482\t193", {}},
        {"", {}},
        {"482193\n", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CPairingCode::Parse(c.typed), c.digits) << '"' << c.typed << '"';
}

// The server as its owner runs it: each client's exchange takes a try.
TEST_F(PairingCodeOnAClock, ThreeWrongCodesRetireTheCode) {
    const std::vector<uint8_t> binding(96, 5);
    const auto attempt = [&](std::string typed) {
        CPairingExchange client(CPairingExchange::ERole::client, typed, binding);
        CPairingExchange server(CPairingExchange::ERole::server, code.TakeTry(), binding);
        std::vector<uint8_t> reply, last;
        server.Receive(client.Start(), reply);
        client.Receive(reply, last);
        server.Receive(last, reply);
        return server.State();
    };
    const std::string first = code.Current();
    std::string wrong = first;
    wrong[0] = wrong[0] == '9' ? '0' : wrong[0] + 1;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(attempt(wrong), CPairingExchange::EState::failed) << "try " << i;
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(code.Current(), first);
    EXPECT_EQ(attempt(first), CPairingExchange::EState::failed) << "the retired code";
    EXPECT_EQ(attempt(code.Current()), CPairingExchange::EState::confirmed);
}

} // namespace
