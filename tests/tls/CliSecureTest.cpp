// qbxshare's secure port end to end, between processes: what a pinned client
// gets, what an unpaired one, an impostor or a replaced server key get, and
// what an observer of the network sees meanwhile.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string_view>
#include <unordered_set>

#include "CliSecureSupport.h"
#include "Identity.h"
#include "LeakCheckedTest.h"
#include "PinStore.h"
#include "QBXServerTexts.h"
#include "Relay.h"
#include "SecurePeers.h"
#include "TempFolder.h"

namespace fs = std::filesystem;
using namespace securecli;
using qbxtest::Relay;
using qbxtest::SpinUntil;

namespace {
// Every 64-byte run of `content` holds a 32-byte block that starts at a
// multiple of 32: none of those blocks in `stream` means no run either.
bool ShowsAny64ByteRun(const std::string& content, const std::string& stream) {
    // The views point into stream and copy nothing, so the set must not outlive it; here both last
    // until the return.
    std::unordered_set<std::string_view> windows;
    // Every offset is taken, as a block of the content may sit anywhere in the stream. Writing i +
    // 32 <= size() instead of subtracting keeps a stream shorter than 32 bytes from wrapping
    // around; it simply yields no windows.
    for (size_t i = 0; i + 32 <= stream.size(); ++i)
        windows.insert(std::string_view(stream).substr(i, 32));
    // Whole aligned blocks are enough: a run over bytes 5 to 68 contains the block 32 to 63, and
    // even one over 1 to 64 does. A tail shorter than 32 bytes is not looked up.
    for (size_t i = 0; i + 32 <= content.size(); i += 32)
        if (windows.count(std::string_view(content).substr(i, 32)))
            return true;
    return false;
}

// Gives each test a temporary folder with a shared file of known content and an empty out folder
// for downloads. Servers and clients get their own subfolders of m_root, so identities and pins
// stay apart.
class CliSecureTest : public qbxtest::LeakCheckedTest {
protected:
    void SetUp() override {
        fs::create_directories(m_root + "/out");
        // A name this distinctive can't turn up in a relay's bytes by chance, so finding its
        // beginning there means that the name leaked.
        m_file = m_root + "/quarterly-report-name-kept-private.bin";
        // The fixed seed gives the same 307200 bytes in each run. Random bytes also keep blocks
        // from matching unrelated traffic by accident, as runs of zeros might.
        std::mt19937 random(7);
        m_content.resize(300 * 1024);
        for (char& c : m_content)
            c = char(random());
        // The temporary stream is closed at the end of this statement, so the file is complete on
        // disk before a test starts a server on it.
        std::ofstream(m_file, std::ios::binary) << m_content;
    }
    // Each side knows the other, as a pairing leaves them.
    void PinBoth(const Peer& server, const Peer& client) {
        // The two pins are independent: the client's lets it recognise the server, the server's
        // lets it admit the client. Tests that want a refusal set just one of them, or none.
        client.Pin(CPin::ERole::server, "127.0.0.1", server.Fingerprint());
        server.Pin(CPin::ERole::client, "127.0.0.1", client.Fingerprint());
    }
    std::string Arrived() const {
        // The client asks for the file by its full path, but it is saved under its last component,
        // so the folders are dropped here.
        std::ifstream in(m_root + "/out/" + fs::path(m_file).filename().string(), std::ios::binary);
        // If nothing arrived the stream fails to open and the result is an empty string, which
        // can't equal the 300 KiB of content.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Must stay ahead of m_root, which is initialised from it. Being declared first it is also
    // destroyed last of these members, after m_data.
    qbxtest::CTempFolder m_folder{"qbx-secure-cli"};
    const std::string m_root = m_folder.Str();
    // Tests point it at each side's own data folder.
    qbxtest::CScopedEnv m_data{"XDG_DATA_HOME"};
    std::string m_file;
    std::string m_content;
};

TEST_F(CliSecureTest, PinnedClientDownloadsAndTheWireShowsNoNameAndNoContent) {
    const Peer server(m_root + "/server");
    const Peer client(m_root + "/client");
    Serving serving = Serve(server, {m_file});
    ASSERT_NE(serving.securePort, 0);
    PinBoth(server, client);
    // The client is pointed at the relay's port instead of the server's, so both directions of the
    // secure traffic pass through it and are kept for the checks below.
    Relay relay(serving.securePort);
    const std::string port = std::to_string(relay.Port());

    const Result listed = client.Run({"list", "--secure", "--secure-port", port, "127.0.0.1"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.out, m_file + "\n");
    const Result got = client.Run(
        {"get", "--secure", "--secure-port", port, "--to", m_root + "/out", "127.0.0.1", m_file});
    EXPECT_EQ(got.exitCode, 0) << got.err;
    // Compared inside EXPECT_TRUE so that a failure doesn't print 300 KiB of binary data, as
    // EXPECT_EQ would.
    EXPECT_TRUE(Arrived() == m_content);

    EXPECT_FALSE(relay.Saw("quarterly-report"));
    EXPECT_FALSE(ShowsAny64ByteRun(m_content, relay.FromServer()));
    // TLS records only: a handshake record opens each direction.
    ASSERT_FALSE(relay.FromServer().empty());
    // 0x16 is the TLS record type for handshake. The check that the stream isn't empty has to come
    // first, since it is indexed here.
    EXPECT_EQ(relay.FromServer()[0], '\x16');
    EXPECT_EQ(relay.FromClient()[0], '\x16');

    // The plain port still serves an unpaired client in the clear, as before.
    const Peer stranger(m_root + "/stranger");
    const Result plain =
        stranger.Run({"list", "--port", std::to_string(serving.plainPort), "127.0.0.1"});
    EXPECT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_EQ(plain.out, m_file + "\n");
    serving.program->Signal(SIGTERM);
    EXPECT_TRUE(serving.program->WaitExit(kRunMs));
}

TEST_F(CliSecureTest, PairedServerIsReachedSecurelyWithoutAskingAndNeverInTheClear) {
    const Peer server(m_root + "/server");
    const Peer client(m_root + "/client");
    Serving serving = Serve(server, {m_file});
    PinBoth(server, client);
    Relay relay(serving.securePort);
    // No --secure: the pin alone decides.
    const Result listed =
        client.Run({"list", "--secure-port", std::to_string(relay.Port()), "127.0.0.1"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.out, m_file + "\n");
    // The list alone could have come over either port; bytes in the relay show that the secure one
    // was used.
    EXPECT_FALSE(relay.FromServer().empty());

    // Its secure port gone, the paired server is not tried in the clear.
    serving.program->Signal(SIGTERM);
    ASSERT_TRUE(serving.program->WaitExit(kRunMs));
    // The restarted server offers the same list on a live plain port, while the client is sent to
    // port 1 for the secure one. Falling back to plain would therefore succeed and print the name,
    // which the empty output rules out.
    Serving plainOnly = Serve(server, {m_file});
    const Result refused = client.Run(
        {"list", "--port", std::to_string(plainOnly.plainPort), "--secure-port", "1", "127.0.0.1"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.out, "");
    plainOnly.program->Signal(SIGTERM);
    EXPECT_TRUE(plainOnly.program->WaitExit(kRunMs));
}

TEST_F(CliSecureTest, RefusalsSayWhyAndLetNoNameThrough) {
    const Peer server(m_root + "/server");
    Serving serving = Serve(server, {m_file});
    // As long as a real SHA-256 fingerprint in hex and well formed, so the pin is refused for not
    // matching and not for its shape.
    const std::string someoneElse(64, 'e');
    struct Case {
        const char* what;
        std::function<void(const Peer& client)> pin;
        const char* text;
    } cases[] = {
        {"no pins at all", [](const Peer&) {}, kTextServerNotPaired},
        {"this name pinned to another key",
         [&](const Peer& client) { client.Pin(CPin::ERole::server, "127.0.0.1", someoneElse); },
         kTextIdentityChanged},
        {"the server forgot the client",
         [&](const Peer& client) {
             // Pins one direction only. The client accepts the server, but the server holds no pin
             // for the client, so the refusal has to come from the server's side.
             client.Pin(CPin::ERole::server, "127.0.0.1", server.Fingerprint());
         },
         kTextClientNotKnown},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // client0, client1 and client2 have separate data folders; with a shared one, the pin of
        // one case would still be there in the next and change its outcome.
        const Peer client(m_root + "/client" + std::to_string(index++));
        c.pin(client);
        // A new relay per case keeps the search for the name to the traffic of that case.
        Relay relay(serving.securePort);
        const Result result = client.Run(
            {"list", "--secure", "--secure-port", std::to_string(relay.Port()), "127.0.0.1"});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, "");
        // The whole of stderr is compared, so an extra line or a second message fails the test
        // too.
        EXPECT_EQ(result.err, "qbxshare: " + std::string(c.text) + "\n");
        EXPECT_FALSE(relay.Saw("quarterly-report"));
    }
    serving.program->Signal(SIGTERM);
    EXPECT_TRUE(serving.program->WaitExit(kRunMs));
    // Looked up after the server has exited, when its output is complete. It belongs to the last
    // case, in which the server does the refusing.
    EXPECT_NE(serving.program->Stdout().find("is refused: the client is not paired"),
              std::string::npos);
}

TEST_F(CliSecureTest, ImpostorAndReplacedKeyAreRefusedBeforeAnyByteOfTheList) {
    const Peer server(m_root + "/server");
    const Peer client(m_root + "/client");
    client.Pin(CPin::ERole::server, "127.0.0.1", server.Fingerprint());
    // An impostor with a key of its own, which would even serve this client.
    const Peer impostor(m_root + "/impostor");
    // With this pin the impostor would let the client in, so the failure below can only be the
    // client's own decision about the key.
    impostor.Pin(CPin::ERole::client, "127.0.0.1", client.Fingerprint());
    Serving fake = Serve(impostor, {m_file});
    Relay relay(fake.securePort);
    const Result fooled = client.Run(
        {"list", "--secure", "--secure-port", std::to_string(relay.Port()), "127.0.0.1"});
    EXPECT_EQ(fooled.exitCode, 1);
    EXPECT_EQ(fooled.err, "qbxshare: " + std::string(kTextIdentityChanged) + "\n");
    EXPECT_FALSE(relay.Saw("quarterly-report"));
    fake.program->Signal(SIGTERM);
    EXPECT_TRUE(fake.program->WaitExit(kRunMs));

    // The real server, its key replaced since the pairing.
    fs::remove(server.IdentityPath());
    server.Pin(CPin::ERole::client, "127.0.0.1", client.Fingerprint());
    Serving replaced = Serve(server, {m_file});
    const Result changed =
        client.Run({"get", "--secure", "--secure-port", std::to_string(replaced.securePort), "--to",
                    m_root + "/out", "127.0.0.1", m_file});
    EXPECT_EQ(changed.exitCode, 1);
    EXPECT_EQ(changed.err, "qbxshare: " + std::string(kTextIdentityChanged) + "\n");
    // A refused download must not leave an empty or partial file under the final name either.
    EXPECT_FALSE(fs::exists(m_root + "/out/quarterly-report-name-kept-private.bin"));
    replaced.program->Signal(SIGTERM);
    EXPECT_TRUE(replaced.program->WaitExit(kRunMs));
}

TEST_F(CliSecureTest, PairedOnlyHasNoPlainPort) {
    const Peer server(m_root + "/server");
    const Peer client(m_root + "/client");
    Serving serving = Serve(server, {"--paired-only", m_file});
    ASSERT_NE(serving.securePort, 0);
    // A plainPort of 0 stands for no plain port announced, the reverse of the checks for a
    // securePort other than 0.
    EXPECT_EQ(serving.plainPort, 0);
    PinBoth(server, client);
    // A plain client at the only port there is gets nothing.
    const Result plain = client.Run({"list", "--port", std::to_string(serving.securePort % 10000),
                                     "--timeout", "5", "127.0.0.1"});
    EXPECT_NE(plain.exitCode, 0);
    EXPECT_EQ(plain.out, "");
    // The same server does answer a paired client, so the plain client's failure isn't down to a
    // server that serves nobody.
    const Result secure = client.Run(
        {"list", "--secure", "--secure-port", std::to_string(serving.securePort), "127.0.0.1"});
    EXPECT_EQ(secure.exitCode, 0) << secure.err;
    EXPECT_EQ(secure.out, m_file + "\n");
    serving.program->Signal(SIGTERM);
    EXPECT_TRUE(serving.program->WaitExit(kRunMs));
}

std::string CodeIn(const std::string& line) {
    const std::string prefix = "Pairing code: ";
    // rfind with position 0 can match at the start only, which makes it a prefix test. "Pairing
    // code: 12" gives "12"; a line that doesn't start with the prefix gives an empty string, which
    // callers read as no code.
    return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string();
}

// Not the code shown: each digit one more.
std::string OtherCode(const std::string& shown) {
    // Changes digits only, so length and separators stay and the result is still a well-formed
    // code. 9 wraps to 0: "129" becomes "230". As every digit differs, it can't equal the shown
    // code if that has a digit.
    std::string other = shown;
    for (char& c : other)
        if (c >= '0' && c <= '9')
            c = char('0' + (c - '0' + 1) % 10);
    return other;
}

TEST_F(CliSecureTest, WrongCodesSpendTheAddressesTriesNotTheCodeTheShownOnePairsAndLists) {
    const Peer server(m_root + "/server");
    const Peer client(m_root + "/client");
    Serving serving = Serve(server, {m_file});
    // The code is told after the port's start line.
    const auto shown =
        serving.program->WaitForLine([](const std::string& line) { return !CodeIn(line).empty(); });
    // Must hold before shown is dereferenced below; with no code line in time there is nothing to
    // compare.
    ASSERT_TRUE(shown) << serving.program->Describe();
    const std::string code = CodeIn(*shown);
    ASSERT_EQ(code.size(), 7u) << serving.program->Describe();
    Relay relay(serving.securePort);
    const std::string port = std::to_string(relay.Port());
    for (int attempt = 0; attempt < 3; ++attempt) {
        const Result wrong =
            client.Run({"pair", "--code", OtherCode(code), "--secure-port", port, "127.0.0.1"});
        EXPECT_EQ(wrong.exitCode, 1);
        EXPECT_EQ(wrong.out, "");
        EXPECT_EQ(wrong.err, "qbxshare: " + std::string(kTextPairingFailed) + "\n");
    }
    // The three failed exchanges went through this relay, and none of them may have carried the
    // list.
    EXPECT_FALSE(relay.Saw("quarterly-report"));
    // Three tries used up this address's tries, not the code: the right one
    // from here is refused untried, and no other code is shown. The third
    // failure is told once the server has read the client's last frame,
    // perhaps after the client has ended.
    const Result spent = client.Run({"pair", "--code", code, "--secure-port", port, "127.0.0.1"});
    EXPECT_EQ(spent.exitCode, 1);
    EXPECT_EQ(spent.out, "");
    EXPECT_TRUE(serving.program->WaitForLine(FormatText(kTextTriesSpent, "127.0.0.1")));
    const std::string failed = "Pairing failed: the code is wrong or no longer valid.";
    // The wait is for at least three, as the last line may come late; the exact count after it
    // shows that the refused right code wasn't logged as a fourth failed try.
    EXPECT_TRUE(SpinUntil([&] { return serving.program->CountLines(failed) >= 3; }))
        << serving.program->Describe();
    EXPECT_EQ(serving.program->CountLines(failed), 3u);

    // Opened again while open: the same code, with new tries.
    serving.program->Signal(SIGUSR1);
    // The first showing already put an equal line in the output, so matching the text alone would
    // succeed at once. A count of 2 makes it wait for the line that the signal causes.
    ASSERT_TRUE(serving.program->WaitForLine([&](const std::string& line) {
        return CodeIn(line) == code && serving.program->CountLines("Pairing code: " + code) == 2;
    }));
    // The code, typed at the prompt.
    auto pairing = client.Start({"pair", "--secure-port", port, "127.0.0.1"}, true);
    pairing->WriteStdin(code + "\n");
    // The input is closed after the one line, so a client that asked again would meet the end of
    // input instead of waiting for more.
    pairing->CloseStdin();
    ASSERT_TRUE(pairing->WaitExit(kRunMs));
    EXPECT_EQ(pairing->ExitCode(), 0) << pairing->Describe();
    // An exact match: the confirmation comes first, then the list from the same run, and nothing
    // of the prompt is on stdout.
    EXPECT_EQ(pairing->Stdout(), "Paired with 127.0.0.1; its fingerprint: " +
                                     secure::FingerprintForDisplay(server.Fingerprint()) + "\n" +
                                     m_file + "\n");
    // Waited for, because the client may exit before the server has written its own lines about
    // the pairing.
    EXPECT_TRUE(serving.program->WaitForLine("Paired with the client at 127.0.0.1."));
    EXPECT_TRUE(serving.program->WaitForLine(
        [](const std::string& line) { return line.rfind("Pairing is closed.", 0) == 0; }));

    // From now on no code: the pins on both sides let it in.
    const Result listed = client.Run({"list", "--secure", "--secure-port", port, "127.0.0.1"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.out, m_file + "\n");
    // Each side must have stored the other's fingerprint, not its own, so the two checks are
    // crossed.
    EXPECT_NE(server.Run({"pairs"}).out.find(secure::FingerprintForDisplay(client.Fingerprint())),
              std::string::npos);
    EXPECT_NE(client.Run({"pairs"}).out.find(secure::FingerprintForDisplay(server.Fingerprint())),
              std::string::npos);
    // This relay has carried every exchange since the first wrong code, including two successful
    // lists, so the check covers them all.
    EXPECT_FALSE(relay.Saw("quarterly-report"));
    serving.program->Signal(SIGTERM);
    EXPECT_TRUE(serving.program->WaitExit(kRunMs));
}

TEST_F(CliSecureTest, PairsListsAndForgets) {
    // No server runs here: pairs works on the peer's own pin file, which may hold pins of both
    // roles.
    const Peer peer(m_root + "/client");
    peer.Pin(CPin::ERole::server, "QBX Share on desk", std::string(64, 'a'));
    peer.Pin(CPin::ERole::client, "10.0.0.7", std::string(64, 'b'));
    const Result listed = peer.Run({"pairs"});
    EXPECT_EQ(listed.exitCode, 0);
    // Role, time, fingerprint and name, separated by two spaces, in the order in which the pins
    // were added. The name comes last and may itself contain spaces.
    EXPECT_EQ(listed.out, "server  2026-12-25T21:57:57Z  " +
                              secure::FingerprintForDisplay(std::string(64, 'a')) +
                              "  QBX Share on desk\n"
                              "client  2026-12-25T21:57:57Z  " +
                              secure::FingerprintForDisplay(std::string(64, 'b')) + "  10.0.0.7\n");
    const Result forgot = peer.Run({"pairs", "--forget", "QBX Share on desk"});
    EXPECT_EQ(forgot.exitCode, 0);
    EXPECT_EQ(forgot.out, "Forgot QBX Share on desk.\n");
    EXPECT_EQ(peer.Run({"pairs"}).out.find("desk"), std::string::npos);
    // Forgetting a name that is no longer pinned is an error with exit code 1, not a silent
    // success.
    const Result again = peer.Run({"pairs", "--forget", "QBX Share on desk"});
    EXPECT_EQ(again.exitCode, 1);
}
} // namespace
