// qbxshare programs as peers of each other for tests: each with a data
// folder (identity and pins) of its own, and `serve` on free ports.
#pragma once

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Identity.h"
#include "PinStore.h"

namespace securecli {
using qbxtest::ChildProcess;

// Upper bound for a wait on a child's exit, in milliseconds: a program that hangs fails its test
// after a minute and does not block the whole run.
inline constexpr int kRunMs = 60000;
// Both texts are matched from the start of a line and the port is read right behind them, so the
// wording and the trailing space must stay equal to what `serve` prints.
inline const std::string kSecureStarted = "Paired clients are accepted at port ";
inline const std::string kPlainStarted = "The server is started at port ";

struct Result {
    // Stays -1 when the program did not exit in time, so a check for 0 or 1 fails then.
    int exitCode = -1;
    std::string out;
    std::string err;
};

// One qbxshare program with a data folder of its own, so each is a peer.
class Peer {
public:
    explicit Peer(std::string dataFolder) : m_data(std::move(dataFolder)) {}
    // The variable is set for the whole test process and is left set afterwards; the fixture puts
    // the old value back. Two peers must not be started from two threads at once, or one could get
    // the other's folder.
    std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args,
                                        bool stdinPipe = false) const {
        std::vector<std::string> argv{QBXSHARE_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        // The child takes the environment as it is when it starts.
        setenv("XDG_DATA_HOME", m_data.c_str(), 1);
        ChildProcess::Options options;
        options.stdinPipe = stdinPipe;
        return std::make_unique<ChildProcess>(argv, options);
    }
    Result Run(const std::vector<std::string>& args) const {
        auto program = Start(args);
        Result result;
        if (program->WaitExit(kRunMs))
            result.exitCode = program->ExitCode();
        // Read after the wait, so a program that has exited has nothing more to add.
        result.out = program->Stdout();
        result.err = program->Stderr();
        return result;
    }
    std::string PinsPath() const { return m_data + "/qbxshare/qbxshare.pins"; }
    std::string IdentityPath() const { return m_data + "/qbxshare/qbxshare.identity.pem"; }
    // Makes the identity if the peer has none yet, so a test can pin a peer that never ran. EXPECT
    // is used since ASSERT cannot return from a function with a value.
    std::string Fingerprint() const {
        CIdentity identity;
        std::string error;
        EXPECT_TRUE(identity.LoadOrCreateAt(IdentityPath(), error)) << error;
        return identity.Fingerprint();
    }
    // Loads before it saves, so earlier pins of this peer are kept. A failed ASSERT leaves only
    // this method, not the test that called it.
    void Pin(CPin::ERole role, const std::string& name, const std::string& fingerprint) const {
        CPinStore store(PinsPath());
        std::string error;
        ASSERT_TRUE(store.Load(error)) << error;
        // PairsListsAndForgets expects this time as text in the output of `pairs`, so the two
        // change together.
        store.Pin(role, name, fingerprint, 1798235877);
        ASSERT_TRUE(store.Save(error)) << error;
    }

private:
    std::string m_data;
};

// `serve` on free ports, plain and secure.
struct Serving {
    std::unique_ptr<ChildProcess> program;
    // A port stays 0 if its line was not seen; with --paired-only that is the expected result.
    uint16_t plainPort = 0;
    uint16_t securePort = 0;
};

// The line must start with the prefix. "The server is started at port 40123" gives 40123; with no
// digits behind the prefix std::stoul throws.
inline uint16_t PortAfter(const std::string& line, const std::string& prefix) {
    return uint16_t(std::stoul(line.substr(prefix.size())));
}

inline Serving Serve(const Peer& peer, std::vector<std::string> args) {
    Serving serving;
    std::vector<std::string> all{"serve", "--port", "0", "--secure-port", "0"};
    all.insert(all.end(), args.begin(), args.end());
    serving.program = peer.Start(all);
    // The secure line is the one waited for; the plain port is then looked up among the lines that
    // have come by that time, so the plain line has to be printed first.
    const auto secure = serving.program->WaitForLine(
        [](const std::string& line) { return line.rfind(kSecureStarted, 0) == 0; });
    EXPECT_TRUE(secure) << serving.program->Describe();
    if (secure)
        serving.securePort = PortAfter(*secure, kSecureStarted);
    for (const std::string& line : serving.program->Lines())
        if (line.rfind(kPlainStarted, 0) == 0)
            serving.plainPort = PortAfter(line, kPlainStarted);
    return serving;
}

} // namespace securecli
