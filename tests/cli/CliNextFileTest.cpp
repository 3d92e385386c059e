// `get` of several files against a raw server that accepts the offer and
// checks the order of what it is asked: each file's request may leave
// before the end of the file before it, never a request that a client
// waiting for each end would not send; and every file's end and failure is
// told as without it.
#include <QTemporaryDir>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>

#include "CliSupport.h"
#include "ProcessProbe.h"
#include "QBXClientTexts.h"

using namespace sharetest;
using namespace clitest;
namespace fs = std::filesystem;

namespace {

// A server of ours reduced to its exchange, for a client in another process.
// Answers leave once the client waits for them, so a request that comes
// while the end of the file before is still held here was sent without it.
class COrderCheckingServer {
public:
    // One file request as the server saw it. The defaulted comparison lets a test check the whole
    // sequence of requests at once, and gtest finds PrintTo by itself to spell out a mismatch.
    struct Request {
        std::string entry;
        bool offered;
        bool beforeTheEnd; // the end of the file before had not left yet
        bool operator==(const Request&) const = default;
        friend void PrintTo(const Request& r, std::ostream* out) {
            *out << r.entry << (r.offered ? " offered" : "")
                 << (r.beforeTheEnd ? " before the end" : "");
        }
    };

    bool Open() { return m_listener.OpenOnLowPort(); }
    uint16_t Port() const { return m_listener.Port(); }
    // List order is the order of these calls. Serve keeps a pointer into the stored bytes, so
    // every file has to be added before it runs.
    void Share(const std::string& entry, const std::string& bytes) {
        m_files.emplace_back(entry, bytes);
    }

    // Serves one client, the process `client`, until it leaves.
    void Serve(pid_t client) {
        RawPeer peer;
        ASSERT_TRUE(m_listener.Accept(peer, std::chrono::milliseconds(kRunMs)));
        std::vector<WireValue> list;
        for (const auto& [entry, bytes] : m_files)
            list.push_back(WireValue::Text(entry));
        ASSERT_TRUE(peer.SendMessage({kIdFileList, list}));
        // The bytes of the file being sent, or null between files. It turns null as soon as the
        // end is queued in `held`, not when that end leaves, so a request sent ahead at that point
        // is in order.
        const std::string* open = nullptr;
        bool openOffered = false;
        size_t at = 0;
        // Encoded answers that have not left yet; `endHeld` tells whether an end of file is among
        // them.
        std::string held;
        bool endHeld = false;
        for (;;) {
            // The client waits for the answers once it is blocked in its wait
            // with nothing of it unread here.
            std::optional<WireMessage> message;
            bool waits = false;
            // Each turn gets a fresh deadline, so kPeerWait bounds one silence of the client and
            // not the whole exchange.
            const auto deadline = std::chrono::steady_clock::now() + kPeerWait;
            while (!message && !waits && std::chrono::steady_clock::now() < deadline) {
                message = peer.ReadMessage(std::chrono::milliseconds(1));
                // Reading comes first, so whatever the client has already sent is handled before
                // any answer leaves. With nothing held, a blocked client could never be woken from
                // here; that case is left to run into the deadline and counts as a fault.
                waits = !message && !held.empty() &&
                        qbxtest::BlockedInAWait(client, [&] { return !peer.HasWaitingBytes(); });
            }
            if (!message && !waits)
                return m_faults.push_back("the client neither asked nor left");
            if (!message) {
                // Everything held leaves in one go, an end of file included, so requests read from
                // now on no longer count as sent before the end.
                ASSERT_TRUE(peer.Send(held));
                held.clear();
                endHeld = false;
                continue;
            }
            if (message->id == kIdClientClosing)
                return;
            if (message->id == kIdRequestFile) {
                const std::vector<WireValue>& v = message->values;
                const std::string entry = v.empty() ? std::string() : v[0].bytes;
                const bool offered = v.size() == 4 && v[1].kind == 10 && v[1].bytes == "qbxshare/1";
                // Recorded ahead of the checks below, so a request that is a fault still shows up
                // in the list. `endHeld` is what tells a request sent ahead from one sent after
                // the end had left.
                m_requests.push_back({entry, offered, endHeld});
                // A file still open means the client has not yet asked for the chunk that is
                // answered by the end. Waiting for each end, it could not have moved on to another
                // file here.
                if (open)
                    m_faults.push_back("a request for " + entry + " before the end of the file");
                open = nullptr;
                for (const auto& [name, bytes] : m_files)
                    if (name == entry)
                        open = &bytes;
                if (!open)
                    return m_faults.push_back("a request for " + entry);
                at = 0;
                openOffered = offered;
                WireMessage answer{kIdFileLength, {WireValue::Int(int32_t(open->size()))}};
                // Only an offer gets the three extra values; a plain request is answered by the
                // length alone.
                if (offered)
                    answer.values.insert(answer.values.end(),
                                         {WireValue::Text("qbxshare/1 ok"),
                                          WireValue::Bytes(Little64(0)),
                                          WireValue::Bytes(Little64(open->size()))});
                held += peer.Writer().Write(answer);
            } else if (message->id == kIdRequestChunk) {
                // Once the end is queued, one more chunk request is one too many: the client asked
                // further ahead than the file reaches. It gets no answer, and the exchange goes
                // on.
                if (!open) {
                    m_faults.push_back("a chunk request with no file open");
                    continue;
                }
                // The end answers the first request past the last byte. 3000 bytes go out as 1024,
                // 1024 and 952; `at` is then 3072, so the fourth request gets the end.
                if (at < open->size()) {
                    held += peer.Writer().Write(
                        {kIdFileChunk, {WireValue::Bytes(open->substr(at, 1024))}});
                    at += 1024;
                } else {
                    // After an acceptance the end carries the file's digest.
                    std::vector<WireValue> end;
                    if (openOffered) {
                        const CSha256::Digest digest = CSha256::Of(*open);
                        end.push_back(WireValue::Bytes(std::string(digest.begin(), digest.end())));
                    }
                    held += peer.Writer().Write({kIdEndOfFile, end});
                    endHeld = true;
                    open = nullptr;
                }
            }
        }
    }

    std::vector<Request> m_requests;
    std::vector<std::string> m_faults;

private:
    RawListener m_listener;
    std::vector<std::pair<std::string, std::string>> m_files;
};

class CliNextFile : public LeakCheckedTest {
public:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_folder = m_dir.path().toStdString() + "/downloads";
    }

    QTemporaryDir m_dir;
    std::string m_folder;
};

TEST_F(CliNextFile, RequestsLeaveAheadInTheOrderOfOneAtATimeAndEachFileEndsAsBefore) {
    const std::map<std::string, std::string> files = {
        {"a.bin", RandomBytes(3000, 1)}, {"b.bin", RandomBytes(5000, 2)}, {"c.bin", "0123456789"}};
    const std::string a = "/srv/share/a.bin", b = "/srv/share/b.bin", c3 = "/srv/share/c.bin";
    using Request = COrderCheckingServer::Request;
    // One run of the client: extra options, an optional limit on the size of files it writes, a
    // step that prepares the folder, and what must come of it. `arrived` maps names in the
    // download folder, a .part included, to their bytes.
    struct Case {
        const char* label;
        std::vector<std::string> options;
        std::optional<rlim_t> fileSizeLimit;
        std::function<void(const std::string& folder)> prepare;
        std::vector<Request> requests;
        int exitCode;
        std::string out, err;
        std::map<std::string, std::string> arrived;
    };
    const std::string allOut = "1/3 files: a.bin (3000 bytes)\n2/3 files: b.bin (5000 bytes)\n"
                               "3/3 files: c.bin (10 bytes)\n3 of 3 files arrived.\n";
    // Counted by what arrived: the last line says that two did.
    const std::string twoOut = "1/3 files: a.bin (3000 bytes)\n2/3 files: c.bin (10 bytes)\n";
    // Plain requests and a window of 1 both rule out asking ahead. A directory in the place of
    // b.bin.part stops that file before it is requested, so the server sees only two requests. The
    // limit of 4000 bytes lets a.bin (3000) and c.bin (10) through but cuts b.bin (5000); its
    // chunks are still requested to the end, and c.bin is still asked for ahead.
    const Case cases[] = {
        {"every file",
         {},
         {},
         {},
         {{a, true, false}, {b, true, true}, {c3, true, true}},
         0,
         allOut,
         "",
         files},
        {"strict",
         {"--strict"},
         {},
         {},
         {{a, false, false}, {b, false, false}, {c3, false, false}},
         0,
         allOut,
         "",
         files},
        {"one at a time",
         {"--window", "1"},
         {},
         {},
         {{a, true, false}, {b, true, false}, {c3, true, false}},
         0,
         allOut,
         "",
         files},
        {"the middle file cannot be created",
         {},
         {},
         [](const std::string& folder) { fs::create_directories(folder + "/b.bin.part"); },
         {{a, true, false}, {c3, true, false}},
         1,
         twoOut,
         "qbxshare: b.bin: " + std::string(LoadClientText(IDS_CREATE_FILE_FAILED)) +
             "\nqbxshare: 2 of 3 files arrived.\n",
         {{"a.bin", files.at("a.bin")}, {"c.bin", files.at("c.bin")}}},
        {"the middle file cannot be written",
         {},
         4000,
         {},
         {{a, true, false}, {b, true, true}, {c3, true, true}},
         1,
         twoOut,
         "qbxshare: 'b.bin' cannot be written (File too large); the rest of it is dropped.\n"
         "qbxshare: 2 of 3 files arrived.\n",
         {{"a.bin", files.at("a.bin")},
          {"b.bin.part", files.at("b.bin").substr(0, 4000)},
          {"c.bin", files.at("c.bin")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The cases share one folder, so files and parts of the case before must go first.
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
        // An empty std::function throws when called, and most cases have nothing to prepare.
        if (c.prepare)
            c.prepare(m_folder);
        COrderCheckingServer server;
        ASSERT_TRUE(server.Open());
        // The first 11 characters are "/srv/share/", so "/srv/share/a.bin" looks up "a.bin".
        for (const std::string& entry : {a, b, c3})
            server.Share(entry, files.at(entry.substr(11)));
        std::vector<std::string> args{"get",  "--port", std::to_string(server.Port()),
                                      "--to", m_folder, "--all"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("127.0.0.1");
        auto get = StartQbxshare(args, c.fileSizeLimit);
        // Runs in this thread until the client says it is closing. The process id is needed to see
        // when the client is blocked, so the client is started first; the listener is already open
        // by then.
        server.Serve(get->Pid());
        const Result r = Finish(*get);

        EXPECT_EQ(server.m_faults, std::vector<std::string>{});
        EXPECT_EQ(server.m_requests, c.requests);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        for (const auto& [name, bytes] : c.arrived)
            EXPECT_EQ(ReadFile(m_folder + "/" + name), bytes) << name;
    }
}

} // namespace
