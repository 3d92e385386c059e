// The one driver of a download set against a raw server: each file told in
// its turn (also the ones never asked for), the set ended by the connection
// in a file or between two, the reopening of the connection for the rest
// when a server never answers a file, and its preconditions.
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "HashWorker.h"
#include "ShareTestSupport.h"

using namespace sharetest;

namespace {

class DownloadSetTest : public LeakCheckedTest {
public:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_listener.Open());
        m_folder = m_dir.filePath("in").toStdString();
        m_client.m_strDownloadFolder = m_folder;
        // An original server's exchange, one request at a time.
        m_client.SetOfferExtension(false);
        m_client.SetRequestWindow(1);
    }

    // A connection from the client, listed `names` by the raw server.
    void Connect(RawPeer& peer, const std::vector<std::string>& names) {
        ASSERT_TRUE(m_client.OpenConnection("127.0.0.1", m_listener.Port()));
        ASSERT_TRUE(m_listener.AcceptServingEvents(peer));
        m_bFirst = true;
        std::vector<WireValue> values;
        for (const std::string& name : names)
            values.push_back(WireValue::Text(name));
        ASSERT_TRUE(peer.Send(Wire(true, idFileList, values)));
    }

    void Expect(RawPeer& peer, const std::string& bytes) {
        EXPECT_EQ(ToHex(peer.Read(bytes.size())), ToHex(bytes));
    }

    // Serves `entry` as an original server does, but ends it after `sent`
    // of its bytes (all of them by default).
    void Serve(RawPeer& peer, const std::string& entry, const std::string& bytes,
               size_t sent = std::string::npos) {
        Expect(peer, FileRequestWire(std::exchange(m_bFirst, false), entry, false));
        const auto length = int32_t(bytes.size());
        ASSERT_TRUE(peer.Send(Wire(false, idFileLength, {WireValue::Int(length)})));
        Expect(peer, Wire(false, idRequestChunk, {WireValue::Int(length)}));
        for (size_t at = 0; at < std::min(sent, bytes.size()); at += 1024) {
            ASSERT_TRUE(
                peer.Send(Wire(false, idFileChunk, {WireValue::Bytes(bytes.substr(at, 1024))})));
            Expect(peer, Wire(false, idRequestChunk));
        }
        ASSERT_TRUE(peer.Send(Wire(false, idEndOfFile)));
    }

    std::vector<std::string> Started() const {
        std::vector<std::string> names;
        for (const SSetFile& file : m_client.m_started)
            names.push_back(std::to_string(file.number) + "/" + std::to_string(file.count) + " " +
                            file.name);
        return names;
    }

    QTemporaryDir m_dir;
    std::string m_folder;
    RawListener m_listener;
    CRecordingDownloadClient m_client;
    bool m_bFirst = true;
};

TEST_F(DownloadSetTest, EachFileIsToldInItsTurnAndTheSummaryCountsThem) {
    const std::string a = RandomBytes(1500, 1), b = RandomBytes(3000, 2), c = "c";
    const std::vector<std::string> names = {"/s/a", "/s/../x", "/s/b", "/s/c"};
    RawPeer peer;
    Connect(peer, names);
    ASSERT_TRUE(SpinUntil([&] { return m_client.m_entries.size() == names.size(); }));
    m_client.DownloadAll(names);
    Serve(peer, "/s/a", a);
    // The one never asked for is told once the one before has ended, and
    // the next goes on.
    Serve(peer, "/s/b", b, 1024);
    Serve(peer, "/s/c", c);
    ASSERT_TRUE(SpinUntil([&] { return m_client.Ended(); }));

    EXPECT_EQ(Started(), (std::vector<std::string>{"1/4 a", "3/4 b", "4/4 c"}));
    EXPECT_EQ(m_client.m_results, (std::vector{EFileResult::arrived, EFileResult::notFetched,
                                               EFileResult::incomplete, EFileResult::arrived}));
    EXPECT_EQ(m_client.m_ended[1].entry, "/s/../x");
    EXPECT_EQ(m_client.m_ended[1].failure.Text(), "it holds '..'");
    ASSERT_EQ(m_client.m_summaries.size(), 1u);
    const SSetSummary& summary = m_client.m_summaries[0];
    EXPECT_EQ(summary.count, 4u);
    EXPECT_EQ(summary.arrived, 2u);
    ASSERT_EQ(summary.failures.size(), 2u);
    EXPECT_EQ(summary.failures[0].name, "/s/../x") << "named by its entry: it has no place";
    EXPECT_EQ(summary.failures[1].name, "b");
    EXPECT_FALSE(summary.connectionEnded);
    EXPECT_EQ(ReadFile(m_folder + "/a"), a);
    EXPECT_EQ(ReadFile(m_folder + "/b.part"), b.substr(0, 1024));
    EXPECT_EQ(ReadFile(m_folder + "/c"), c);
    // Several files are not each a box of their own.
    EXPECT_TRUE(m_client.m_boxes.empty());
    EXPECT_TRUE(m_client.IsConnected());
}

TEST_F(DownloadSetTest, TheConnectionEndsTheSetInAFileOrBetweenTwo) {
    struct Case {
        const char* label;
        std::function<void(DownloadSetTest&, RawPeer&)> end;
        std::vector<EFileResult> results;
    };
    const std::string a = RandomBytes(1500, 3);
    const Case cases[] = {
        {"in the second file",
         [&](DownloadSetTest& t, RawPeer& peer) {
             t.Serve(peer, "/s/a", a);
             t.Expect(peer, FileRequestWire(false, "/s/b", false));
             peer.Reset();
         },
         {EFileResult::arrived, EFileResult::connectionLost}},
        {"right after the first",
         [&](DownloadSetTest& t, RawPeer& peer) {
             t.Expect(peer, FileRequestWire(true, "/s/a", false));
             peer.Send(Wire(false, idFileLength, {WireValue::Int(1)}));
             t.Expect(peer, Wire(false, idRequestChunk, {WireValue::Int(1)}));
             peer.Send(Wire(false, idFileChunk, {WireValue::Bytes("x")}));
             t.Expect(peer, Wire(false, idRequestChunk));
             // The next file would start from the event loop; the server
             // stops first.
             peer.Send(Wire(false, idEndOfFile) + Wire(false, idServerStopping));
         },
         {EFileResult::arrived}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_client.m_results.clear();
        m_client.m_summaries.clear();
        RawPeer peer;
        Connect(peer, {"/s/a", "/s/b", "/s/c"});
        ASSERT_TRUE(SpinUntil([&] { return m_client.m_entries.size() == 3; }));
        m_client.DownloadAll({"/s/a", "/s/b", "/s/c"});
        c.end(*this, peer);
        ASSERT_TRUE(SpinUntil([&] { return m_client.Ended(); }));
        EXPECT_EQ(m_client.m_results, c.results);
        ASSERT_EQ(m_client.m_summaries.size(), 1u);
        const SSetSummary& summary = m_client.m_summaries[0];
        EXPECT_TRUE(summary.connectionEnded);
        EXPECT_EQ(summary.arrived, 1u);
        EXPECT_EQ(summary.notStarted, 3 - c.results.size());
        EXPECT_FALSE(m_client.IsConnected());
        EXPECT_FALSE(m_client.HoldsTarget());
    }
}

TEST_F(DownloadSetTest, AFileTheServerNeverAnswersIsGivenUpAndTheRestComeOnANewConnection) {
    const std::string a = RandomBytes(1500, 4), c = RandomBytes(2000, 5);
    const std::vector<std::string> names = {"/s/a", "/s/b", "/s/c"};
    RawPeer first;
    Connect(first, names);
    ASSERT_TRUE(SpinUntil([&] { return m_client.m_entries.size() == 3; }));

    // Without a reopener a time-out is the front end's to end.
    m_client.Download("/s/a");
    Expect(first, FileRequestWire(true, "/s/a", false));
    EXPECT_FALSE(m_client.m_set.OnNoAnswer());
    EXPECT_TRUE(m_client.IsDownloading());
    m_client.CloseConnection();
    first.Close();
    m_client.m_results.clear();
    m_client.m_reasons.clear();
    m_client.m_summaries.clear();

    RawPeer second;
    Connect(second, names);
    ASSERT_TRUE(SpinUntil([&] { return m_client.m_entries.size() == 3; }));
    int reopened = 0;
    RawPeer third;
    m_client.m_set.SetReopenAfterNoAnswer([&] {
        ++reopened;
        return m_client.OpenConnection("127.0.0.1", m_listener.Port());
    });
    m_client.DownloadAll(names);
    Serve(second, "/s/a", a);
    Expect(second, FileRequestWire(false, "/s/b", false));
    // An original server that cannot open a file says nothing.
    ASSERT_TRUE(m_client.m_set.OnNoAnswer());
    EXPECT_EQ(reopened, 1);
    EXPECT_EQ(ToHex(second.Read(10 + 1)), ToHex(Wire(false, idClientClosing)));
    ASSERT_TRUE(m_listener.AcceptServingEvents(third));
    m_bFirst = true;
    ASSERT_TRUE(third.Send(
        Wire(true, idFileList,
             {WireValue::Text("/s/a"), WireValue::Text("/s/b"), WireValue::Text("/s/c")})));
    Serve(third, "/s/c", c);
    ASSERT_TRUE(SpinUntil([&] { return m_client.Ended(); }));

    EXPECT_EQ(m_client.m_results,
              (std::vector{EFileResult::arrived, EFileResult::noAnswer, EFileResult::arrived}));
    // Closing and opening again is no news: no disconnect was told.
    EXPECT_TRUE(m_client.m_reasons.empty());
    ASSERT_EQ(m_client.m_summaries.size(), 1u);
    EXPECT_EQ(m_client.m_summaries[0].arrived, 2u);
    EXPECT_FALSE(Exists(m_folder + "/b.part")) << "nothing of it arrived";
    EXPECT_EQ(ReadFile(m_folder + "/c"), c);
    EXPECT_TRUE(m_client.IsConnected());
}

TEST(DownloadSetDeathTest, ProgrammingErrorsStopTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CRecordingDownloadClient client;
    EXPECT_DEATH(client.m_set.Current(), "a set has a current file once it began");
    EXPECT_DEATH(client.m_set.Begin({}, "."), "a set has a file");
    CHashWorker hasher;
    const auto stream = hasher.NewStream();
    EXPECT_DEATH(hasher.Hash(stream, hasher.TakeBlock(), kFileBlockSize - 10, 11),
                 "the bytes hashed lie within their block");
}

} // namespace
