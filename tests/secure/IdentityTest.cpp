// The program's identity and its pins on disk: made once, kept private,
// read back the same.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Identity.h"
#include "PinStore.h"
#include "PrivateFile.h"

namespace fs = std::filesystem;

namespace {
class DataFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qbx-identity-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        const char* old = std::getenv("XDG_DATA_HOME");
        m_hadOld = old != nullptr;
        if (old)
            m_old = old;
        setenv("XDG_DATA_HOME", (m_root + "/data").c_str(), 1);
    }
    void TearDown() override {
        if (m_hadOld)
            setenv("XDG_DATA_HOME", m_old.c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
        fs::remove_all(m_root);
    }
    static unsigned Mode(const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
    }
    std::string m_root;
    std::string m_old;
    bool m_hadOld = false;
};

TEST_F(DataFolderTest, IdentityIsMadeOnceKeptPrivateAndReadBackTheSame) {
    CIdentity first;
    std::string error;
    ASSERT_TRUE(first.LoadOrCreate("qbxshare", error)) << error;
    const std::string path = m_root + "/data/qbxshare/qbxshare.identity.pem";
    EXPECT_EQ(CIdentity::PathFor("qbxshare"), path);
    EXPECT_EQ(Mode(path), 0600u);
    EXPECT_EQ(Mode(m_root + "/data/qbxshare"), 0700u);
    EXPECT_EQ(first.Fingerprint().size(), 64u);
    EXPECT_EQ(first.Fingerprint(), secure::Fingerprint(first.CertificateDer()));

    CIdentity again;
    ASSERT_TRUE(again.LoadOrCreate("qbxshare", error)) << error;
    EXPECT_EQ(again.Fingerprint(), first.Fingerprint());
    EXPECT_EQ(again.KeyPem(), first.KeyPem());

    // Each program has one of its own.
    CIdentity window;
    ASSERT_TRUE(window.LoadOrCreate("QBXShareServer", error)) << error;
    EXPECT_NE(window.Fingerprint(), first.Fingerprint());
}

TEST_F(DataFolderTest, DamagedIdentityIsReportedAndNotReplaced) {
    const std::string path = CIdentity::PathFor("qbxshare");
    std::string error;
    ASSERT_TRUE(secure::WritePrivateFile(path, "not a key\n", error)) << error;
    CIdentity identity;
    EXPECT_FALSE(identity.LoadOrCreate("qbxshare", error));
    EXPECT_FALSE(error.empty());
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "not a key");
}

TEST_F(DataFolderTest, DataFolderFollowsXdgThenHome) {
    EXPECT_EQ(secure::DataFolder(), m_root + "/data/qbxshare");
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", m_root.c_str(), 1);
    // A relative XDG_DATA_HOME is to be ignored.
    setenv("XDG_DATA_HOME", "relative", 1);
    EXPECT_EQ(secure::DataFolder(), m_root + "/.local/share/qbxshare");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(secure::DataFolder(), m_root + "/.local/share/qbxshare");
    setenv("HOME", home.c_str(), 1);
}

TEST(FingerprintTest, DisplayGroupsFourDigits) {
    EXPECT_EQ(secure::FingerprintForDisplay("0123456789abcdef0123"), "0123 4567 89ab cdef 0123");
}

TEST_F(DataFolderTest, PinsSurviveSaveAndLoadWithAnyName) {
    const std::string fp1(64, 'a');
    const std::string fp2(64, '0');
    const char* names[] = {
        "QBX Share on desk", "192.168.1.20", "tab\there", "line\nbreak", "back\\slash", "é ü",
    };
    CPinStore store(CPinStore::PathFor("qbxshare"));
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
    EXPECT_EQ(store.Pins().size(), 3u);

    // Forgetting one client of an address keeps the other; a server is its name.
    store.ForgetPeer(*store.FindByFingerprint(CPin::ERole::client, std::string(64, 'd')));
    EXPECT_FALSE(store.FindByFingerprint(CPin::ERole::client, std::string(64, 'd')));
    EXPECT_TRUE(store.FindByFingerprint(CPin::ERole::client, std::string(64, 'e')));
    store.ForgetPeer(CPin{CPin::ERole::server, std::string(64, 'f'), 0, "laptop"});
    EXPECT_EQ(store.FindByName(CPin::ERole::server, "laptop"), nullptr);
    EXPECT_EQ(store.Pins().size(), 1u);
}

TEST_F(DataFolderTest, MissingStoreIsEmptyAndBadLinesAreLeftOut) {
    CPinStore store(CPinStore::PathFor("qbxshare"));
    std::string error;
    ASSERT_TRUE(store.Load(error)) << error;
    EXPECT_TRUE(store.Pins().empty());

    const std::string good = "server " + std::string(64, 'f') + " 2026-12-25T21:57:57Z desk";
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
    ASSERT_TRUE(store.Load(error)) << error;
    ASSERT_EQ(store.Pins().size(), 1u);
    EXPECT_EQ(CPinStore::Format(store.Pins()[0]), good);
}
} // namespace
