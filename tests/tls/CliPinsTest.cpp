// qbxshare with a pin file grown past the bound that every pairing reads it
// with: nothing is reached in the clear for it, and `pairs` still lists it
// and `pairs --forget` makes it small again.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "CliSecureSupport.h"
#include "LeakCheckedTest.h"
#include "PrivateFile.h"

namespace fs = std::filesystem;
using namespace securecli;

namespace {

class CliPins : public qbxtest::LeakCheckedTest {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qbx-cli-pins-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        if (const char* old = std::getenv("XDG_DATA_HOME"))
            m_oldData = old;
    }
    void TearDown() override {
        if (m_oldData.empty())
            unsetenv("XDG_DATA_HOME");
        else
            setenv("XDG_DATA_HOME", m_oldData.c_str(), 1);
        fs::remove_all(m_root);
    }
    std::string m_root;
    std::string m_oldData;
};

TEST_F(CliPins, ATooLargePinFileIsNeverGoneRoundAndPairsForgetEmptiesIt) {
    const std::string shared = m_root + "/shared-name.txt";
    std::ofstream(shared) << "x\n";
    const Peer server(m_root + "/server");
    Serving serving = Serve(server, {shared});
    ASSERT_NE(serving.plainPort, 0);
    const Peer peer(m_root + "/client");
    // The server paired, then one client address pinned with ever new
    // identities until the file is past the bound.
    peer.Pin(CPin::ERole::server, "127.0.0.1", server.Fingerprint());
    server.Pin(CPin::ERole::client, "127.0.0.1", peer.Fingerprint());
    {
        std::ofstream pins(peer.PinsPath(), std::ios::app);
        for (int i = 0; fs::file_size(peer.PinsPath()) <= secure::kMaxSmallFile; ++i) {
            char fingerprint[65];
            std::snprintf(fingerprint, sizeof fingerprint, "%064x", i);
            pins << "client " << fingerprint << " 2026-12-25T21:57:57Z 10.0.0.7\n";
            pins.flush();
        }
    }
    // Pins that cannot be read cannot say the server is not paired: it is
    // not reached in the clear, and the secure way says why.
    const Result list =
        peer.Run({"list", "--port", std::to_string(serving.plainPort), "--secure-port",
                  std::to_string(serving.securePort), "127.0.0.1"});
    EXPECT_NE(list.exitCode, 0);
    EXPECT_EQ(list.out.find("shared-name"), std::string::npos) << list.out;
    EXPECT_NE(list.err.find("too large"), std::string::npos) << list.err;

    const Result listed = peer.Run({"pairs"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find("  127.0.0.1\n"), std::string::npos);
    const Result forgot = peer.Run({"pairs", "--forget", "10.0.0.7"});
    EXPECT_EQ(forgot.exitCode, 0) << forgot.err;
    EXPECT_EQ(forgot.out, "Forgot 10.0.0.7.\n");
    EXPECT_LT(fs::file_size(peer.PinsPath()), 1024u);
    const Result left = peer.Run({"pairs"});
    EXPECT_EQ(left.out.find("10.0.0.7"), std::string::npos);
    EXPECT_NE(left.out.find("  127.0.0.1\n"), std::string::npos);
    const Result secure =
        peer.Run({"list", "--port", std::to_string(serving.plainPort), "--secure-port",
                  std::to_string(serving.securePort), "127.0.0.1"});
    EXPECT_EQ(secure.exitCode, 0) << secure.err;
    EXPECT_EQ(secure.out, shared + "\n");
    serving.program->Signal(SIGTERM);
    EXPECT_TRUE(serving.program->WaitExit(kRunMs));
}

} // namespace
