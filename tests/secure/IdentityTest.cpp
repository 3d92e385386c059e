// The program's identity on disk: made once, kept private, read back the
// same; and the data folder that holds it.
#include <fstream>
#include <gtest/gtest.h>

#include "DataFolderFixture.h"
#include "Identity.h"
#include "PrivateFile.h"

namespace {
using securetest::DataFolderTest;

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
    const qbxtest::CScopedEnv home("HOME", m_root);
    // A relative XDG_DATA_HOME is to be ignored.
    setenv("XDG_DATA_HOME", "relative", 1);
    EXPECT_EQ(secure::DataFolder(), m_root + "/.local/share/qbxshare");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(secure::DataFolder(), m_root + "/.local/share/qbxshare");
}

TEST(FingerprintTest, DisplayGroupsFourDigits) {
    EXPECT_EQ(secure::FingerprintForDisplay("0123456789abcdef0123"), "0123 4567 89ab cdef 0123");
}

} // namespace
