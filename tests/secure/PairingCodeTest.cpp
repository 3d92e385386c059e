// The server's pairing code on a test clock: its digits and form, open only
// from Open for 2 minutes with one code throughout, 3 tries per address per
// opening, closed by its first pairing, and the exchanges that use it.
#include <gtest/gtest.h>
#include <set>

#include "PairingCode.h"
#include "PairingExchange.h"

namespace {

using Clock = CPairingCode::Clock;
using ETry = CPairingCode::ETry;
using std::chrono::milliseconds;
using std::chrono::minutes;

// A clock the test moves.
struct PairingCodeOnAClock : testing::Test {
    // Declared ahead of code so that it is initialised first: the lambda given to code reads it
    // through this. Time passes only when a test adds to it, so no test sleeps.
    Clock::time_point now{std::chrono::hours(1)};
    CPairingCode code{[this] { return now; }};

    // Drops the digits, for tests that need only the outcome. Each granted call still uses up one
    // of the address's tries.
    ETry Try(const std::string& address) {
        std::string digits;
        return code.TakeTry(address, digits);
    }
};

// The length test also turns down the empty string, in which find_first_not_of finds nothing
// wrong. Leading zeros are fine: "004217" is a code.
bool SixDigits(const std::string& text) {
    return text.size() == 6 && text.find_first_not_of("0123456789") == std::string::npos;
}

TEST_F(PairingCodeOnAClock, SixUniformDigitsShownInTwoGroups) {
    code.Open();
    const std::string first = code.Current();
    EXPECT_TRUE(SixDigits(first)) << first;
    // For example, 482193 is shown as "482 193".
    EXPECT_EQ(code.Shown(), first.substr(0, 3) + " " + first.substr(3));

    // 200 openings: each digit in each place would be missing by chance
    // with odds below 1e-8.
    std::vector<std::set<char>> seen(6);
    std::string last = first;
    for (int i = 0; i < 200; ++i) {
        // Open keeps the code of a pairing that is still open, so without this Close all 200
        // rounds would see the same digits.
        code.Close();
        code.Open();
        const std::string& digits = code.Current();
        ASSERT_TRUE(SixDigits(digits)) << digits;
        // Compared with the opening just before only; a code from further back may come up again.
        EXPECT_NE(digits, last) << "a new opening shows a new code";
        last = digits;
        for (size_t place = 0; place < 6; ++place)
            seen[place].insert(digits[place]);
    }
    // One digit stays out of one place with odds of 0.9^200, about 7e-10. Over the 60 pairs of
    // digit and place that makes about 4e-8, so a failure here points at the draw and not at bad
    // luck.
    for (size_t place = 0; place < 6; ++place)
        EXPECT_EQ(seen[place].size(), 10u) << "place " << place;
}

TEST_F(PairingCodeOnAClock, ClosedUntilOpenedThenForTwoMinutesWithOneCode) {
    EXPECT_FALSE(code.IsOpen());
    EXPECT_EQ(code.Shown(), "");
    EXPECT_EQ(Try("10.0.0.7"), ETry::closed);

    code.Open();
    const std::string first = code.Current();
    EXPECT_EQ(code.ClosesAt(), now + minutes(2));
    EXPECT_EQ(code.TimeLeft(), minutes(2));
    // 119,999 ms after Open, the last millisecond in which the pairing is open.
    now += minutes(2) - milliseconds(1);
    EXPECT_TRUE(code.IsOpen());
    EXPECT_EQ(code.Current(), first) << "never replaced while it is open";
    EXPECT_EQ(Try("10.0.0.7"), ETry::granted);

    // Now exactly ClosesAt: the end itself is already outside the opening.
    now += milliseconds(1);
    EXPECT_FALSE(code.IsOpen());
    EXPECT_EQ(code.TimeLeft(), Clock::duration::zero());
    // An address that has not tried in this opening, so the answer can only come from the time and
    // not from spent tries.
    EXPECT_EQ(Try("10.0.0.8"), ETry::closed);

    code.Open();
    EXPECT_NE(code.Current(), first) << "a closed pairing opens with a new code";
}

TEST_F(PairingCodeOnAClock, OpeningAgainWhileOpenKeepsTheCodeAndGivesItsTimeAndTries) {
    code.Open();
    const std::string shown = code.Current();
    for (int i = 0; i < CPairingCode::kTriesPerAddress; ++i)
        ASSERT_EQ(Try("10.0.0.7"), ETry::granted);
    EXPECT_EQ(Try("10.0.0.7"), ETry::spent);
    now += minutes(1);

    code.Open();
    EXPECT_EQ(code.Current(), shown) << "what someone may be typing stays good";
    // Counted from the second Open: opened at 0:00 and again at 1:00, it closes at 3:00 and not at
    // 2:00.
    EXPECT_EQ(code.ClosesAt(), now + minutes(2));
    // The literal 3 holds kTriesPerAddress to its value, which the loop above would follow
    // wherever it went.
    EXPECT_EQ(code.TriesLeft("10.0.0.7"), 3);
    EXPECT_EQ(Try("10.0.0.7"), ETry::granted);
}

TEST_F(PairingCodeOnAClock, ThreeTriesPerAddressNeverTakeAnothersTries) {
    code.Open();
    const std::string shown = code.Current();
    for (int i = 0; i < 3; ++i) {
        std::string digits;
        ASSERT_EQ(code.TakeTry("10.0.0.7", digits), ETry::granted) << "try " << i;
        EXPECT_EQ(digits, shown);
    }
    // A marker that shows TakeTry writes its output only when it grants the try; a spent address
    // learns no digits.
    std::string untouched = "unchanged";
    EXPECT_EQ(code.TakeTry("10.0.0.7", untouched), ETry::spent);
    EXPECT_EQ(untouched, "unchanged");
    EXPECT_EQ(code.TriesLeft("10.0.0.7"), 0);
    // Addresses are told apart in full.
    for (const char* other : {"10.0.0.70", "10.0.0.8", "fe80::1%eth0", "fe80::1%eth1"}) {
        EXPECT_EQ(code.TriesLeft(other), 3) << other;
        EXPECT_EQ(Try(other), ETry::granted) << other;
    }
    EXPECT_EQ(code.Current(), shown) << "failures replace nothing";
    EXPECT_TRUE(code.IsOpen());
}

TEST_F(PairingCodeOnAClock, AnOpeningTakesTriesFromABoundedNumberOfAddresses) {
    code.Open();
    // Gives each i an address of its own: 300 becomes 10.1.1.44. A repeat would use a second try
    // and leave a place free, and the checks below would fail.
    for (size_t i = 0; i < CPairingCode::kMaxAddresses; ++i)
        ASSERT_EQ(Try("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256)),
                  ETry::granted);
    // This address has never tried, yet has 0 left, because the opening has no place for one more.
    EXPECT_EQ(code.TriesLeft("10.2.0.1"), 0);
    EXPECT_EQ(Try("10.2.0.1"), ETry::spent);
    // Those that tried keep the rest of their tries.
    EXPECT_EQ(Try("10.1.0.0"), ETry::granted);
    code.Open();
    EXPECT_EQ(Try("10.2.0.1"), ETry::granted) << "a new opening counts anew";
}

TEST_F(PairingCodeOnAClock, APairingClosesItAndALateOneRetiresNothing) {
    code.Open();
    const std::string first = code.Current();
    // The current code could itself be 000000, so the stand-by 111111 makes sure that the retired
    // code is a wrong one.
    code.Retire("000000" == first ? "111111" : "000000");
    EXPECT_TRUE(code.IsOpen()) << "not this opening's code";
    code.Retire(first);
    EXPECT_FALSE(code.IsOpen());
    EXPECT_EQ(Try("10.0.0.7"), ETry::closed);

    code.Open();
    const std::string second = code.Current();
    EXPECT_NE(second, first);
    // As when an exchange begun in the first opening confirms only now: its code no longer
    // matches, so the second opening stays.
    code.Retire(first);
    EXPECT_TRUE(code.IsOpen());
    EXPECT_EQ(code.Current(), second);
}

TEST(PairingCode, ParsesWhatTheUserTyped) {
    // An empty {} for digits means that Parse gives no value. Spaces and hyphens are dropped
    // wherever they stand, but a tab or a line break makes the whole text invalid, and six digits
    // must remain.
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

// The server as its owner runs it: each exchange whose first message came
// whole takes a try of its address.
TEST_F(PairingCodeOnAClock, WrongCodesFromOneAddressLeaveTheCodeGoodForAnother) {
    const std::vector<uint8_t> binding(96, 5);
    // Plays one whole connection, client and server, and returns the server's final state. An
    // address without a try gets failed before any server exchange exists, so the code it typed is
    // never compared.
    const auto attempt = [&](const std::string& address, const std::string& typed) {
        CPairingExchange client(CPairingExchange::ERole::client, typed, binding);
        const std::vector<uint8_t> first = client.Start();
        EXPECT_TRUE(CPairingExchange::IsClientShare(first));
        std::string digits;
        if (code.TakeTry(address, digits) != ETry::granted)
            return CPairingExchange::EState::failed;
        CPairingExchange server(CPairingExchange::ERole::server, digits, binding);
        std::vector<uint8_t> reply, last;
        server.Receive(first, reply);
        client.Receive(reply, last);
        // The server learns the outcome only from this third message: the client's tag if the
        // codes agree, or its refusal if not. Its state must not be read for the result before
        // this.
        server.Receive(last, reply);
        if (server.State() == CPairingExchange::EState::confirmed)
            code.Retire(digits);
        return server.State();
    };
    code.Open();
    const std::string shown = code.Current();
    std::string wrong = shown;
    // Changes the first digit only, 4 to 5 or 9 to 0, so the result is still six digits but never
    // the code shown.
    wrong[0] = wrong[0] == '9' ? '0' : char(wrong[0] + 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(attempt("10.0.0.66", wrong), CPairingExchange::EState::failed) << "try " << i;
    // Even the right code fails here: TakeTry answers spent, and attempt returns before the
    // exchange.
    EXPECT_EQ(attempt("10.0.0.66", shown), CPairingExchange::EState::failed)
        << "the address has spent its tries";
    EXPECT_EQ(code.Current(), shown);
    EXPECT_EQ(attempt("10.0.0.7", shown), CPairingExchange::EState::confirmed);
    EXPECT_FALSE(code.IsOpen());
}

TEST(PairingExchangeForm, OnlyAWholeFirstMessageIsAShare) {
    const std::vector<uint8_t> binding(96, 5);
    CPairingExchange client(CPairingExchange::ERole::client, "482193", binding);
    const std::vector<uint8_t> share = client.Start();
    EXPECT_TRUE(CPairingExchange::IsClientShare(share));
    std::vector<uint8_t> cut(share.begin(), share.end() - 1);
    std::vector<uint8_t> longer = share;
    longer.push_back(0);
    std::vector<uint8_t> otherKind = share;
    // The first byte names the message type. With 3 the length is still a share's, so only the
    // type can give it away.
    otherKind[0] = 3;
    for (const auto& message : {std::vector<uint8_t>{}, std::vector<uint8_t>{1}, cut, longer,
                                otherKind, std::vector<uint8_t>{4}})
        EXPECT_FALSE(CPairingExchange::IsClientShare(message)) << message.size() << " bytes";
}

} // namespace
