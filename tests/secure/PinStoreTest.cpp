// The pins on disk: every name survives a save and a load, a name pinned
// again replaces the old pin, and a damaged line is left out.
#include <gtest/gtest.h>

#include "DataFolderFixture.h"
#include "PinStore.h"
#include "PrivateFile.h"

namespace {
using securetest::DataFolderTest;

TEST_F(DataFolderTest, PinsSurviveSaveAndLoadWithAnyName) {
    // All the server pins below share this one fingerprint and must still stay separate, since a
    // server is told apart by its name.
    const std::string fp1(64, 'a');
    const std::string fp2(64, '0');
    // A pin is stored as one line with its fields parted by spaces, so a name with a space, tab,
    // line break or backslash comes back whole only if writing and reading agree on how to escape
    // it.
    const char* names[] = {
        "QBX Share on desk", "192.168.1.20", "tab\there", "line\nbreak", "back\\slash", "é ü",
    };
    CPinStore store(CPinStore::PathFor("qbxshare"));
    // Goes up by one for each pin, so a time that ended up with the wrong name would show: the
    // first gets 1798235877, the sixth 1798235882.
    int64_t when = 1798235877;
    for (const char* name : names)
        store.Pin(CPin::ERole::server, name, fp1, when++);
    store.Pin(CPin::ERole::client, "10.0.0.7", fp2, when);
    std::string error;
    ASSERT_TRUE(store.Save(error)) << error;
    EXPECT_EQ(Mode(CPinStore::PathFor("qbxshare")), 0600u);

    CPinStore loaded(CPinStore::PathFor("qbxshare"));
    ASSERT_TRUE(loaded.Load(error)) << error;
    ASSERT_EQ(loaded.Pins().size(), std::size(names) + 1);
    // Matching by index also checks that loading keeps the order in which the pins were made.
    for (size_t i = 0; i < std::size(names); ++i) {
        EXPECT_EQ(loaded.Pins()[i].name, names[i]);
        EXPECT_EQ(loaded.Pins()[i].firstPaired, 1798235877 + int64_t(i));
    }
    EXPECT_EQ(loaded.FindByFingerprint(CPin::ERole::client, fp2)->name, "10.0.0.7");
    // Roles are apart: a client's fingerprint does not make it a server.
    EXPECT_EQ(loaded.FindByFingerprint(CPin::ERole::server, fp2), nullptr);
    EXPECT_EQ(loaded.FindByName(CPin::ERole::server, "10.0.0.7"), nullptr);
}

TEST_F(DataFolderTest, PinningANameAgainReplacesItAndForgetRemovesIt) {
    CPinStore store(CPinStore::PathFor("qbxshare"));
    store.Pin(CPin::ERole::server, "desk", std::string(64, 'a'), 1);
    store.Pin(CPin::ERole::server, "desk", std::string(64, 'b'), 2);
    store.Pin(CPin::ERole::server, "laptop", std::string(64, 'c'), 3);
    ASSERT_EQ(store.Pins().size(), 2u);
    EXPECT_EQ(store.FindByName(CPin::ERole::server, "desk")->fingerprint, std::string(64, 'b'));
    EXPECT_EQ(store.Forget("desk"), 1u);
    EXPECT_EQ(store.Forget("desk"), 0u);
    EXPECT_EQ(store.FindByName(CPin::ERole::server, "desk"), nullptr);

    // Two clients behind one address are both kept; the same client again is one.
    store.Pin(CPin::ERole::client, "10.0.0.7", std::string(64, 'd'), 4);
    store.Pin(CPin::ERole::client, "10.0.0.7", std::string(64, 'e'), 5);
    store.Pin(CPin::ERole::client, "10.0.0.7", std::string(64, 'd'), 6);
    EXPECT_TRUE(store.FindByFingerprint(CPin::ERole::client, std::string(64, 'd')));
    EXPECT_TRUE(store.FindByFingerprint(CPin::ERole::client, std::string(64, 'e')));
    // Six calls to Pin since the start leave the laptop and two clients: a server's name replaces
    // its pin, while clients of one name are told apart by fingerprint.
    EXPECT_EQ(store.Pins().size(), 3u);

    // Forgetting one client of an address keeps the other; a server is its name.
    store.ForgetPeer(*store.FindByFingerprint(CPin::ERole::client, std::string(64, 'd')));
    EXPECT_FALSE(store.FindByFingerprint(CPin::ERole::client, std::string(64, 'd')));
    EXPECT_TRUE(store.FindByFingerprint(CPin::ERole::client, std::string(64, 'e')));
    // The laptop was pinned with 'c' and is named here with 'f', yet it goes: for a server the
    // fingerprint plays no part.
    store.ForgetPeer(CPin{CPin::ERole::server, std::string(64, 'f'), 0, "laptop"});
    EXPECT_EQ(store.FindByName(CPin::ERole::server, "laptop"), nullptr);
    EXPECT_EQ(store.Pins().size(), 1u);
}

TEST_F(DataFolderTest, MissingStoreIsEmptyAndBadLinesAreLeftOut) {
    CPinStore store(CPinStore::PathFor("qbxshare"));
    std::string error;
    // A file that does not exist yet is no error: Load succeeds with no pins.
    ASSERT_TRUE(store.Load(error)) << error;
    EXPECT_TRUE(store.Pins().empty());

    // The form of a line: role, 64 lowercase hex digits, UTC time, name.
    const std::string good = "server " + std::string(64, 'f') + " 2026-12-25T21:57:57Z desk";
    // Each bad line breaks one rule, and where it has a name, the name says which: 63 digits,
    // capitals, an unknown role, a time that does not parse, no name at all, an unknown escape.
    const std::string lines[] = {
        good,
        "# a comment",
        "server " + std::string(63, 'f') + " 2026-12-25T21:57:57Z short",
        "server " + std::string(64, 'F') + " 2026-12-25T21:57:57Z upper",
        "peer " + std::string(64, 'f') + " 2026-12-25T21:57:57Z role",
        "server " + std::string(64, 'f') + " yesterday date",
        "server " + std::string(64, 'f') + " 2026-12-25T21:57:57Z",
        "server " + std::string(64, 'f') + " 2026-12-25T21:57:57Z bad\\q",
    };
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    ASSERT_TRUE(secure::WritePrivateFile(CPinStore::PathFor("qbxshare"), text, error));
    // Bad lines do not make Load fail; it still returns true with what it could read.
    ASSERT_TRUE(store.Load(error)) << error;
    ASSERT_EQ(store.Pins().size(), 1u);
    // Several of the bad lines carry the same fingerprint, so the count alone would not show that
    // the right one was kept. Writing it back must give the very same text.
    EXPECT_EQ(CPinStore::Format(store.Pins()[0]), good);
}

} // namespace
