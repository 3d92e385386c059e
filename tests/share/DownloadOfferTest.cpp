// The offer in our client's file requests against a raw server: its bytes,
// an original server's echo (after which the client is an original client),
// an acceptance (the exact count from the full length, and the next file's
// request right after the last chunk request) and acceptances that do not
// hold together.
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "QBXClientTexts.h"
#include "ShareTestSupport.h"

using namespace sharetest;

namespace {

using Result = EFileResult;

// The offer for C:\a.txt as the first message of its stream.
constexpr const char* kOfferRequestHex =
    "FF FF 01 00 0B 00 43 51 42 58 4D 65 73 73 61 67 65 01 00 00 00 04 00 00 00"
    " 0A 08 43 3A 5C 61 2E 74 78 74"          // the name
    " 0A 0A 71 62 78 73 68 61 72 65 2F 31"    // qbxshare/1
    " 0B 08 00 00 00 00 00 00 00 00 00 00 00" // offset 0
    " 0B 00 00 00 00";                        // no digest

// idFileLength with `length` as value 0 and `rest` after it.
std::string LengthAnswer(uint32_t length, std::vector<WireValue> rest) {
    // A length of 2 GiB or more turns negative in the signed value, but its 32 bits go out
    // unchanged.
    std::vector<WireValue> values{WireValue::Int(int32_t(length))};
    for (WireValue& value : rest)
        values.push_back(std::move(value));
    return Wire(false, idFileLength, std::move(values));
}

// What our server answers to the offer for a file of `length` bytes.
std::string Accepted(uint64_t length) {
    // Value 0 has room for the low 32 bits alone, so the full length travels as eight bytes in
    // value 3. For 4 GiB + 5 bytes value 0 is 5.
    return LengthAnswer(uint32_t(length),
                        {WireValue::Text("qbxshare/1 ok"), WireValue::Bytes(Little64(0)),
                         WireValue::Bytes(Little64(length))});
}

// What an original server answers: the length, and the offer as it came.
std::string Echoed(uint32_t length) {
    // An echo differs from an acceptance in its tag: the offer's own text comes back, without the
    // "ok".
    return LengthAnswer(length, OfferValues());
}

// The first request of a file returns the announced length as its value. The later ones, from
// ChunkRequests, carry no values.
std::string FirstChunkRequest(uint32_t length) {
    return Wire(false, idRequestChunk, {WireValue::Int(int32_t(length))});
}

// A count of 0 gives an empty string, so callers can pass burst - 1 even when the first request is
// the whole burst.
std::string ChunkRequests(uint64_t count) {
    std::string bytes;
    for (uint64_t i = 0; i < count; ++i)
        bytes += Wire(false, idRequestChunk);
    return bytes;
}

// Callers cut the file into pieces of 1024 bytes, and the last piece may be shorter.
std::string Chunk(const std::string& bytes) {
    return Wire(false, idFileChunk, {WireValue::Bytes(bytes)});
}

// One request for each started chunk of 1024 bytes and one more that the end of the file answers.
// 0 bytes give 1 request, 3 bytes give 2, 1024 give 2, 3000 give 4 and 40000 give 41.
uint64_t RequestsFor(uint64_t length) {
    return (length + 1023) / 1024 + 1;
}

// Gives each test its own download folder and listening port. Tests that loop over cases keep the
// folder between them, so a case meets the files the one before it left, unless it removes or
// rewrites them.
class DownloadOffer : public LeakCheckedTest {
public:
    // A fatal failure here keeps gtest from running the test body, so the tests can count on an
    // existing folder and an open port.
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_listener.Open());
        m_folder = m_dir.path().toStdString();
    }

    std::string Target(const std::string& name) const { return m_folder + "/" + name; }

    // Connects `client` to a raw server of its own that lists `names`.
    void Connect(CRecordingDownloadClient& client, RawPeer& server,
                 const std::vector<std::string>& names) {
        // A failed ASSERT in this helper returns from Connect alone. The calling test is marked as
        // failed but still runs on.
        client.m_strDownloadFolder = m_folder;
        ASSERT_TRUE(client.OpenConnection("127.0.0.1", m_listener.Port()));
        ASSERT_TRUE(m_listener.AcceptServingEvents(server));
        std::vector<WireValue> values;
        for (const std::string& name : names)
            values.push_back(WireValue::Text(name));
        // The list is the first message of the server's own stream, hence the true. What the tests
        // send after it passes false.
        ASSERT_TRUE(server.Send(Wire(true, idFileList, values)));
        // Waits until the client has taken in the list, so a test starts its downloads with the
        // entries known.
        ASSERT_TRUE(SpinUntil([&] { return client.m_entries.size() == names.size(); }));
    }

    // Reads as many bytes as expected and no more. Anything beyond them stays for the next Expect,
    // so calls in a row check the order of the client's messages, but surplus bytes show up only
    // in a later read or in Pending.
    static void Expect(RawPeer& server, const std::string& bytes) {
        EXPECT_EQ(ToHex(server.Read(bytes.size()), 400), ToHex(bytes, 400));
    }

    // Nothing went out but what was read: the next bytes are the closing notice.
    static void ExpectNothingMore(CRecordingDownloadClient& client, RawPeer& server) {
        client.CloseConnection();
        // Asking for one byte more than the notice has lets a surplus byte before or after it
        // break the comparison. It closes the client's connection, so it has to be the last step
        // with that client.
        const std::string closing = Wire(false, idClientClosing);
        EXPECT_EQ(ToHex(server.Read(closing.size() + 1)), ToHex(closing));
    }

    QTemporaryDir m_dir;
    std::string m_folder;
    // Stays open for the whole test, so several clients can connect one after the other through
    // the same port.
    RawListener m_listener;
};

// All cases run on one connection, so the client also has to keep its count of requests right from
// file to file after the first echo.
TEST_F(DownloadOffer, AnEchoOfTheOfferGetsExactlyAnOriginalClientsRequests) {
    struct Case {
        int window; // 0: the default
        uint32_t length;
    };
    // The lengths cover less than a chunk, nothing at all, exactly one chunk and several chunks.
    // With window 16 and 40000 bytes, 16 of the 41 requests go out at once and 25 follow.
    const Case cases[] = {{1, 3}, {0, 3}, {0, 0}, {0, 1024}, {0, 3000}, {16, 40000}};
    CRecordingDownloadClient client;
    RawPeer server;
    Connect(client, server, {"C:\\a.txt"});
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE("window " + std::to_string(c.window) + ", " + std::to_string(c.length) +
                     " bytes");
        // The window is changed between downloads on a live connection, and the next file has to
        // use the new value.
        client.SetRequestWindow(c.window ? c.window : CQBXDownloadClient::kDefaultRequestWindow);
        client.Download("C:\\a.txt");
        // The first request is compared with bytes written out by hand, so the wire helpers are
        // not checked against themselves alone. The later ones no longer open the stream and have
        // the shorter form.
        if (first)
            Expect(server, Hex(kOfferRequestHex));
        else
            Expect(server, FileRequestWire(false, "C:\\a.txt"));
        first = false;

        // The offer's values stay out of the length sent back.
        ASSERT_TRUE(server.Send(Echoed(c.length)));
        const uint64_t total = RequestsFor(c.length);
        // The client sends as many requests as the window allows, but no more than the file needs.
        // A 3 byte file needs 2, so window 1 gives a burst of 1 and leaves 1 for later.
        const uint64_t burst = std::min<uint64_t>(total, uint64_t(client.GetRequestWindow()));
        Expect(server, FirstChunkRequest(c.length) + ChunkRequests(burst - 1));

        const std::string bytes = RandomBytes(c.length, c.length);
        // An empty file skips the loop and is answered with the end alone.
        std::string answers;
        for (size_t at = 0; at < bytes.size(); at += 1024)
            answers += Chunk(bytes.substr(at, 1024));
        ASSERT_TRUE(server.Send(answers + Wire(false, idEndOfFile)));
        // Each chunk that arrives lets one more request out until the total is reached. When the
        // whole total fitted in the burst, this expects nothing.
        Expect(server, ChunkRequests(total - burst));
        ASSERT_TRUE(SpinUntil([&] { return client.Ended(); }));
        EXPECT_EQ(client.m_results.back(), Result::arrived);
        EXPECT_EQ(ReadFile(Target("a.txt")), bytes);
    }
    ExpectNothingMore(client, server);
}

// The bursts are written as plain numbers: an empty file needs 1 request, and 2049 bytes need 3
// chunks and the end, so 4. Each case has a new client, so each request opens its stream.
TEST_F(DownloadOffer, AnAcceptanceGivesTheExactCountFromTheFullLength) {
    struct Case {
        const char* label;
        uint64_t length;
        int window;
        uint64_t burst; // requests at once, the first included
    };
    const Case cases[] = {
        {"empty", 0, CQBXDownloadClient::kDefaultRequestWindow, 1},
        {"three chunks", 2049, CQBXDownloadClient::kDefaultRequestWindow, 4},
        // Value 0 says 5 bytes; an original server would be asked twice.
        {"past 4 GiB", (uint64_t(1) << 32) + 5, 16, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CRecordingDownloadClient client;
        client.SetRequestWindow(c.window);
        RawPeer server;
        Connect(client, server, {"/srv/f.bin"});
        client.Download("/srv/f.bin");
        Expect(server, FileRequestWire(true, "/srv/f.bin"));
        ASSERT_TRUE(server.Send(Accepted(c.length)));
        // For the file past 4 GiB the first request still returns 5, the low 32 bits, while 15
        // more requests follow it. A client that counted from value 0 would stop after 2.
        Expect(server, FirstChunkRequest(uint32_t(c.length)) + ChunkRequests(c.burst - 1));
        EXPECT_EQ(client.m_ranges, std::vector<uint32_t>{uint32_t(c.length)});
        // The huge file is not served. It is enough that the window holds the client at 16
        // requests; client and server then go out of scope.
        if (c.length > 1u << 20) {
            EXPECT_EQ(server.Pending(), "");
            continue;
        }
        const std::string bytes = RandomBytes(c.length, 5);
        std::string answers;
        for (size_t at = 0; at < bytes.size(); at += 1024)
            answers += Chunk(bytes.substr(at, 1024));
        // An accepted download ends with a digest of the file, unlike the bare end that follows an
        // echo.
        ASSERT_TRUE(server.Send(answers + DigestEnd(bytes)));
        ASSERT_TRUE(SpinUntil([&] { return client.Ended(); }));
        EXPECT_EQ(client.m_results, std::vector{Result::arrived});
        EXPECT_EQ(ReadFile(Target("f.bin")), bytes);
        ExpectNothingMore(client, server);
    }
}

// The cases break one part of the acceptance at a time: tag, type, number of values, size, offset,
// or agreement with value 0. In the last one the low 32 bits of the full length are 6, while value
// 0 says 5.
TEST_F(DownloadOffer, AnAcceptanceThatDoesNotHoldTogetherIsAnOriginalServers) {
    // Each would say 4 GiB + 5 bytes if it held: the client asks for what
    // value 0 allows, as of an original server, and the file still arrives.
    const uint64_t full = (uint64_t(1) << 32) + 5;
    const struct {
        const char* label;
        std::vector<WireValue> rest;
    } cases[] = {
        {"another tag",
         {WireValue::Text("qbxshare/1 OK"), WireValue::Bytes(Little64(0)),
          WireValue::Bytes(Little64(full))}},
        {"the tag as bytes",
         {WireValue::Bytes("qbxshare/1 ok"), WireValue::Bytes(Little64(0)),
          WireValue::Bytes(Little64(full))}},
        {"the tag alone", {WireValue::Text("qbxshare/1 ok")}},
        {"no length", {WireValue::Text("qbxshare/1 ok"), WireValue::Bytes(Little64(0))}},
        {"a short offset",
         {WireValue::Text("qbxshare/1 ok"), WireValue::Bytes(std::string(7, 0)),
          WireValue::Bytes(Little64(full))}},
        {"an offset not offered",
         {WireValue::Text("qbxshare/1 ok"), WireValue::Bytes(Little64(1024)),
          WireValue::Bytes(Little64(full))}},
        {"a long length",
         {WireValue::Text("qbxshare/1 ok"), WireValue::Bytes(Little64(0)),
          WireValue::Bytes(Little64(full) + "x")}},
        {"a length as a number",
         {WireValue::Text("qbxshare/1 ok"), WireValue::Bytes(Little64(0)), WireValue::Int(5)}},
        {"a length value 0 disagrees with",
         {WireValue::Text("qbxshare/1 ok"), WireValue::Bytes(Little64(0)),
          WireValue::Bytes(Little64(full + 1))}},
    };
    CRecordingDownloadClient client;
    // The window must be larger than 2 to tell the outcomes apart: an accepted length of 4 GiB + 5
    // would bring 16 requests, a length of 5 brings 2.
    client.SetRequestWindow(16);
    RawPeer server;
    Connect(client, server, {"/srv/f.bin"});
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        client.Download("/srv/f.bin");
        // std::exchange hands out true once and false from then on, since just the first request
        // opens the client's stream.
        Expect(server, FileRequestWire(std::exchange(first, false), "/srv/f.bin"));
        ASSERT_TRUE(server.Send(LengthAnswer(5, c.rest)));
        Expect(server, FirstChunkRequest(5) + ChunkRequests(1));
        EXPECT_EQ(server.Pending(), "");
        // The end has no digest, and the file still counts as arrived. After a valid acceptance
        // the same end would make it damaged.
        ASSERT_TRUE(server.Send(Chunk("12345") + Wire(false, idEndOfFile)));
        ASSERT_TRUE(SpinUntil([&] { return client.Ended(); }));
        EXPECT_EQ(client.m_results.back(), Result::arrived);
        EXPECT_EQ(ReadFile(Target("f.bin")), "12345");
    }
    ExpectNothingMore(client, server);
}

// Walks three files through the queue and checks after each message which requests have left. The
// next file's request may go ahead when the offer was accepted and the window is larger than 1;
// otherwise it waits for the end of the current file.
TEST_F(DownloadOffer, TheNextRequestFollowsTheLastChunkRequestOnlyWhenTheCountIsExact) {
    enum class Server { accepting, echoing, original };
    struct Case {
        const char* label;
        bool offer;
        int window;
        Server server;
        bool ahead; // the next request leaves before the end
    };
    const int window = CQBXDownloadClient::kDefaultRequestWindow;
    const Case cases[] = {
        {"accepted", true, window, Server::accepting, true},
        {"accepted, a small window", true, 2, Server::accepting, true},
        {"accepted, one at a time", true, 1, Server::accepting, false},
        {"echoed", true, window, Server::echoing, false},
        {"no offer", false, window, Server::original, false},
    };
    const std::vector<std::string> names = {"/srv/a.bin", "/srv/b.bin", "/srv/c.bin"};
    // The sizes need 4, 2 and 2 requests. With window 2 the first file needs several rounds, while
    // the other two are fully requested in their first burst.
    const std::vector<std::string> files = {RandomBytes(3000, 1), RandomBytes(1024, 2), "c"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CRecordingDownloadClient client;
        client.SetOfferExtension(c.offer);
        client.SetRequestWindow(c.window);
        RawPeer server;
        Connect(client, server, names);
        const auto request = [&](size_t i) { return FileRequestWire(i == 0, names[i], c.offer); };
        const auto length = [&](size_t i) {
            const auto size = uint32_t(files[i].size());
            return c.server == Server::accepting ? Accepted(size)
                   : c.server == Server::echoing ? Echoed(size)
                                                 : LengthAnswer(size, {});
        };

        client.DownloadAll(names);
        Expect(server, request(0));
        std::string held; // the end of the file before, sent with the next length
        for (size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(names[i]);
            const bool next = i + 1 < files.size();
            // The end of the file before and the next length go out in one send, so the client can
            // find both waiting and must still handle them in order.
            ASSERT_TRUE(server.Send(held + length(i)));
            held.clear();
            const uint64_t total = RequestsFor(files[i].size());
            uint64_t sent = std::min<uint64_t>(total, uint64_t(c.window));
            std::string expected =
                FirstChunkRequest(uint32_t(files[i].size())) + ChunkRequests(sent - 1);
            // If the burst already covers the whole file, the next request follows in the same run
            // of bytes. With window 2 this holds for the 1024 byte file, which needs 2.
            if (c.ahead && next && sent == total)
                expected += request(i + 1);
            Expect(server, expected);
            for (size_t at = 0; at < files[i].size(); at += 1024) {
                ASSERT_TRUE(server.Send(Chunk(files[i].substr(at, 1024))));
                expected.clear();
                // With window 2 and 3000 bytes, 2 of 4 requests are out at first. Chunk 1 brings
                // the third, chunk 2 the fourth and the next file's request, and chunk 3 brings
                // nothing.
                if (sent < total) {
                    expected += ChunkRequests(1);
                    if (++sent == total && c.ahead && next)
                        expected += request(i + 1);
                }
                Expect(server, expected);
            }
            // Not a byte more before the end.
            EXPECT_EQ(server.Pending(), "");
            EXPECT_EQ(client.HasRequestAhead(), c.ahead && next);
            const std::string end =
                c.server == Server::accepting ? DigestEnd(files[i]) : Wire(false, idEndOfFile);
            // With a request ahead the end can be held back, as the client has already asked for
            // the next file. Without one the end must go out now, because the next request waits
            // for it.
            if (c.ahead) {
                held = end;
            } else {
                ASSERT_TRUE(server.Send(end));
                if (next)
                    Expect(server, request(i + 1));
            }
        }
        // Sends the last file's end if it was held. In the cases without a request ahead, held is
        // empty here.
        ASSERT_TRUE(server.Send(held));
        ASSERT_TRUE(SpinUntil([&] { return client.m_results.size() == 3; }));
        // Each end comes before the next file's length is acted on.
        EXPECT_EQ(client.m_log, (std::vector<std::string>{"range 3000", "ended 0", "range 1024",
                                                          "ended 0", "range 1", "ended 0"}));
        // Dropping the first 5 characters removes "/srv/" and leaves the name the file has in the
        // download folder.
        for (size_t i = 0; i < files.size(); ++i)
            EXPECT_EQ(ReadFile(Target(names[i].substr(5))), files[i]);
        ExpectNothingMore(client, server);
    }
}

// The first file is cut off after one chunk while the request for the second is already out. The
// first keeps its .part, the second must leave no trace, whichever way the connection ends.
TEST_F(DownloadOffer, ARequestSentAheadThatGetsNoAnswerLeavesItsTargetAsItWas) {
    struct Case {
        const char* label;
        bool existing;
        std::function<void(CRecordingDownloadClient&, RawPeer&)> end;
    };
    const Case cases[] = {
        {"new, the connection reset", false,
         [](CRecordingDownloadClient&, RawPeer& server) { server.Reset(); }},
        {"new, our own disconnect", false,
         [](CRecordingDownloadClient& client, RawPeer&) { client.CloseConnection(); }},
        {"existing, the server stops", true,
         [](CRecordingDownloadClient&, RawPeer& server) {
             server.Send(Wire(false, idServerStopping) + Wire(false, idUserDisconnected));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string b = Target("b.bin");
        const std::string bPart = b + ".part";
        // The case before left a.bin.part with a whole chunk in it. If it stayed, the client would
        // offer a resume and the plain request expected below would not match.
        unlink(Target("a.bin.part").c_str());
        unlink(b.c_str());
        if (c.existing)
            WriteFile(b, "the old b");
        CRecordingDownloadClient client;
        RawPeer server;
        Connect(client, server, {"/srv/a.bin", "/srv/b.bin"});
        client.DownloadAll({"/srv/a.bin", "/srv/b.bin"});
        Expect(server, FileRequestWire(true, "/srv/a.bin"));
        // 1500 bytes need 3 requests, which the default window lets out at once, so the request
        // for b.bin follows without waiting for the chunks.
        ASSERT_TRUE(server.Send(Accepted(1500) + Chunk(std::string(1024, 'a'))));
        Expect(server,
               FirstChunkRequest(1500) + ChunkRequests(2) + FileRequestWire(false, "/srv/b.bin"));
        // The .part is there as soon as its request is sent, before any answer. That a shared lock
        // cannot be had shows that an exclusive one is held on it.
        EXPECT_TRUE(Exists(bPart));
        EXPECT_FALSE(CanLock(bPart, LOCK_SH)) << "held for its download";

        c.end(client, server);
        ASSERT_TRUE(SpinUntil([&] { return !client.IsConnected(); }));
        // One result for two files: the unanswered request ends without a result of its own.
        EXPECT_EQ(client.m_results, std::vector{Result::connectionLost});
        EXPECT_EQ(ReadFile(Target("a.bin.part")), std::string(1024, 'a'));
        EXPECT_FALSE(Exists(bPart));
        EXPECT_EQ(Exists(b), c.existing);
        if (c.existing) {
            EXPECT_EQ(ReadFile(b), "the old b");
            // The old file must be left unlocked as well as unchanged.
            EXPECT_TRUE(CanLock(b, LOCK_EX));
        }
    }
}

} // namespace

namespace {

// The digest as its 32 raw bytes, the form it has on the wire, not as hex text.
std::string Digest(const std::string& bytes) {
    const CSha256::Digest digest = CSha256::Of(bytes);
    return std::string(digest.begin(), digest.end());
}

// Our client's request for `entry` with the offer of a resume from `offset`.
std::string ResumeRequest(bool first, const std::string& entry, uint64_t offset,
                          const std::string& prefix) {
    // The digest covers just the bytes before the offset, so `prefix` must be exactly `offset`
    // bytes long.
    return Wire(first, idRequestFile,
                {WireValue::Text(entry), WireValue::Text("qbxshare/1"),
                 WireValue::Bytes(Little64(offset)), WireValue::Bytes(Digest(prefix))});
}

// The client offers the whole chunks its .part holds: 2100 bytes give 2048, 3200 give 3072 and
// 1500 give 1024. As the server merely echoes this, the download has to start over from byte 0.
TEST_F(DownloadOffer, AnOriginalServerGetsTheWholeFileAskedForWhateverThePartHolds) {
    const std::string bytes = RandomBytes(3000, 8);
    struct Case {
        const char* label;
        std::string part;
        uint64_t offered;
    };
    const Case cases[] = {
        {"two whole chunks", bytes.substr(0, 2100), 2048},
        {"longer than the file", bytes + std::string(200, 'm'), 3072},
        {"not the file's own", std::string(1500, 'z'), 1024},
    };
    CRecordingDownloadClient client;
    // With one request at a time each chunk draws exactly one more, which makes a request too many
    // or too few visible at once. 3000 bytes bring 3 after the first.
    client.SetRequestWindow(1);
    RawPeer server;
    Connect(client, server, {"/srv/f.bin"});
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Written anew for each case, as the finished download leaves no .part behind.
        WriteFile(Target("f.bin.part"), c.part);
        client.Download("/srv/f.bin");
        Expect(server, ResumeRequest(std::exchange(first, false), "/srv/f.bin", c.offered,
                                     c.part.substr(0, c.offered)));
        // The echo: values 1 to 3 as they came, the length in value 0.
        ASSERT_TRUE(server.Send(LengthAnswer(
            3000, {WireValue::Text("qbxshare/1"), WireValue::Bytes(Little64(c.offered)),
                   WireValue::Bytes(Digest(c.part.substr(0, c.offered)))})));
        Expect(server, FirstChunkRequest(3000));
        for (size_t at = 0; at < bytes.size(); at += 1024) {
            ASSERT_TRUE(server.Send(Chunk(bytes.substr(at, 1024))));
            Expect(server, ChunkRequests(1));
        }
        EXPECT_EQ(server.Pending(), "") << "exactly an original client's requests";
        ASSERT_TRUE(server.Send(Wire(false, idEndOfFile)));
        ASSERT_TRUE(SpinUntil([&] { return client.Ended(); }));
        EXPECT_EQ(client.m_results.back(), Result::arrived);
        EXPECT_EQ(client.m_ended.back().resumedFrom, 0u);
        // For the .part that was longer than the file this also shows that its surplus bytes are
        // gone.
        EXPECT_EQ(ReadFile(Target("f.bin")), bytes);
        EXPECT_FALSE(Exists(Target("f.bin.part")));
    }
    ExpectNothingMore(client, server);
}

// The length is right in all cases, so the digest alone decides. The good copy under the final
// name must survive, which means it may not be touched before the digest has been checked.
TEST_F(DownloadOffer, AnAcceptedDownloadWhoseDigestDoesNotMatchIsDamaged) {
    const std::string bytes = RandomBytes(2500, 9);
    std::string flipped = bytes;
    // Flips a single bit in the second chunk and leaves the length as it was.
    flipped[1500] ^= 0x01;
    const std::string digest = Digest(bytes);
    struct Case {
        const char* label;
        std::string sent;  // the chunks' bytes
        std::string value; // the end's value 0; "none": an end without values
    };
    const Case cases[] = {
        {"a byte flipped on the way", flipped, digest},
        {"another digest", bytes, Digest(flipped)},
        {"a digest cut short", bytes, digest.substr(0, 31)},
        {"no digest", bytes, "none"},
    };
    CRecordingDownloadClient client;
    RawPeer server;
    Connect(client, server, {"/srv/f.bin"});
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WriteFile(Target("f.bin"), "the good old copy");
        client.Download("/srv/f.bin");
        Expect(server, FileRequestWire(std::exchange(first, false), "/srv/f.bin"));
        std::string answers = Accepted(2500);
        for (size_t at = 0; at < c.sent.size(); at += 1024)
            answers += Chunk(c.sent.substr(at, 1024));
        answers += c.value == "none" ? Wire(false, idEndOfFile)
                                     : Wire(false, idEndOfFile, {WireValue::Bytes(c.value)});
        ASSERT_TRUE(server.Send(answers));
        ASSERT_TRUE(SpinUntil([&] { return client.Ended(); }));
        // 2500 bytes need 3 chunks and the end, so 4 requests. They are read after the answers
        // were sent, which is possible because the stream keeps them in order.
        Expect(server, FirstChunkRequest(2500) + ChunkRequests(3));
        EXPECT_EQ(client.m_results.back(), Result::damaged);
        EXPECT_EQ(client.LastBox(), "The file arrived damaged: its checksum does not match.");
        EXPECT_EQ(client.m_boxes.back().type, unsigned(MB_OK | MB_ICONERROR));
        // The next case depends on this too: a .part left here would turn its plain request into
        // an offer to resume.
        EXPECT_FALSE(Exists(Target("f.bin.part"))) << "a damaged copy is not kept";
        EXPECT_EQ(ReadFile(Target("f.bin")), "the good old copy");
    }
    ExpectNothingMore(client, server);
}

// A refusal comes in the length's place: length 0, the error tag and a reason. The reason is text
// from the other side, so its control bytes must be replaced before it is shown: the line feed and
// the escape each become a question mark.
TEST_F(DownloadOffer, AServersRefusalIsShownWithItsReasonAndLeavesNoFile) {
    struct Case {
        const char* label;
        std::string part; // "none": no .part before
        std::string reason;
        std::string shown;
    };
    const Case cases[] = {
        {"no .part", "none", "it is no longer there", "it is no longer there"},
        {"an empty .part", "", "it is not shared", "it is not shared"},
        {"control bytes in the reason", "none", "two\nlines\x1b[2J", "two?lines?[2J"},
        {"a .part of an earlier download", std::string(3000, 'p'), "it is not readable",
         "it is not readable"},
    };
    CRecordingDownloadClient client;
    RawPeer server;
    Connect(client, server, {"/srv/f.bin"});
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        unlink(Target("f.bin.part").c_str());
        if (c.part != "none")
            WriteFile(Target("f.bin.part"), c.part);
        client.Download("/srv/f.bin");
        // A .part with at least one whole chunk turns the request into an offer to resume, here
        // 2048 of 3000 bytes. One branch alone is evaluated, so `first` is used up once.
        const std::string request =
            c.part.size() >= 1024 && c.part != "none"
                ? ResumeRequest(std::exchange(first, false), "/srv/f.bin", 2048,
                                c.part.substr(0, 2048))
                : FileRequestWire(std::exchange(first, false), "/srv/f.bin");
        Expect(server, request);
        ASSERT_TRUE(server.Send(
            LengthAnswer(0, {WireValue::Text("qbxshare/1 error"), WireValue::Text(c.reason)})));
        ASSERT_TRUE(SpinUntil([&] { return client.Ended(); }));
        EXPECT_EQ(client.m_results.back(), Result::refused);
        EXPECT_EQ(client.m_ended.back().serverReason, c.shown);
        EXPECT_EQ(client.LastBox(), "The file cannot be opened on the server: " + c.shown + ".");
        EXPECT_EQ(client.m_boxes.back().type, unsigned(MB_OK | MB_ICONERROR));
        EXPECT_FALSE(Exists(Target("f.bin")));
        // Only a .part that holds an earlier download's bytes stays, for a later resume.
        EXPECT_EQ(ReadFile(Target("f.bin.part")), c.part.size() >= 1024 ? c.part : "");
        // Reading gives an empty string for a missing .part as well as for an empty one, so its
        // absence is checked separately. The empty .part from before the download has to be gone
        // too.
        EXPECT_EQ(Exists(Target("f.bin.part")), c.part.size() >= 1024 && c.part != "none");
        EXPECT_EQ(server.Pending(), "") << "no chunk is asked for";
    }
    ExpectNothingMore(client, server);
}

// The error comes when the length is already accepted and a chunk is stored, so it is an
// incomplete download and not a refusal.
TEST_F(DownloadOffer, AnErrorInPlaceOfAChunkKeepsThePartForALaterResume) {
    const std::string bytes = RandomBytes(2500, 10);
    CRecordingDownloadClient client;
    client.SetRequestWindow(1);
    RawPeer server;
    Connect(client, server, {"/srv/f.bin"});
    client.Download("/srv/f.bin");
    Expect(server, FileRequestWire(true, "/srv/f.bin"));
    ASSERT_TRUE(server.Send(Accepted(2500) + Chunk(bytes.substr(0, 1024))));
    Expect(server, FirstChunkRequest(2500) + ChunkRequests(1));
    // This answers the second chunk request, which window 1 let out after the first chunk. The
    // message that normally ends a file carries the error tag and a reason instead of a digest.
    ASSERT_TRUE(server.Send(Wire(false, idEndOfFile,
                                 {WireValue::Int(0), WireValue::Text("qbxshare/1 error"),
                                  WireValue::Text("it cannot be read")})));
    ASSERT_TRUE(SpinUntil([&] { return client.Ended(); }));
    EXPECT_EQ(client.m_results, std::vector{Result::incomplete});
    EXPECT_EQ(client.LastBox(), "The file was not downloaded completely.");
    // The one whole chunk that arrived stays, so a later download could offer a resume from 1024.
    EXPECT_EQ(ReadFile(Target("f.bin.part")), bytes.substr(0, 1024));
    EXPECT_FALSE(Exists(Target("f.bin")));
    ExpectNothingMore(client, server);
}

} // namespace
