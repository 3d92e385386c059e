// Download handling against the real file server in this process: whole
// files, windows of requests, the server's log, and downloads that end early.
#include <QTemporaryDir>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

#include "QBXClientTexts.h"
#include "QBXServerTexts.h"
#include "ShareTestSupport.h"

using namespace sharetest;

namespace {

class EndToEnd : public LeakCheckedTest {
public:
    // The download folder is only named here, not created. A test that puts something into it
    // before a download has to make it first.
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_folder = m_dir.filePath("downloads").toStdString();
        ASSERT_TRUE(m_server.Start());
    }

    // Call this before Connect, which waits for a list that is not empty. Paths add up in
    // m_shared, so a test that shares the same name again clears the list first.
    std::string Share(const std::string& name, const std::string& bytes) {
        const std::string path = m_dir.filePath(QString::fromStdString(name)).toStdString();
        WriteFile(path, bytes);
        m_server.m_shared.push_back(path);
        return path;
    }

    // Returns once the file list has arrived, so Download can follow at once. The checks are
    // EXPECT because ASSERT needs a function that returns void; after a failure the caller still
    // gets the client.
    std::unique_ptr<CRecordingDownloadClient> Connect(int window = 1) {
        auto client = std::make_unique<CRecordingDownloadClient>();
        client->m_strDownloadFolder = m_folder;
        client->SetRequestWindow(window);
        EXPECT_TRUE(client->OpenConnection("127.0.0.1", m_server.Port()));
        EXPECT_TRUE(SpinUntil([&] { return client->GetFileEntryCount() > 0; }));
        return client;
    }

    void Download(CRecordingDownloadClient& client, const std::string& path) {
        client.Download(path);
        ASSERT_TRUE(client.IsDownloading());
        ASSERT_TRUE(SpinUntil([&] { return client.Ended(); }, 60000));
    }

    // Waits until the server has noticed the departure, so its log holds the disconnect line
    // before a test compares it. The caller's pointer is null afterwards.
    void Leave(std::unique_ptr<CRecordingDownloadClient>& client) {
        client->CloseConnection();
        client.reset();
        ASSERT_TRUE(SpinUntil([&] { return m_server.GetUserCount() == 0; }));
    }

    std::string Target(const std::string& name) const { return m_folder + "/" + name; }

    // Declared before the server and so destroyed after it: the shared files outlive the server
    // that reads them.
    QTemporaryDir m_dir;
    std::string m_folder;
    CRecordingFileServer m_server;
};

TEST_F(EndToEnd, WindowsOfRequestsDownloadWhatStopAndWaitDoes) {
    // Window 1 first and last: the server's log of stop-and-wait is the
    // reference, and it still serves plainly after clients that request ahead.
    const int windows[] = {1,
                           2,
                           7,
                           64,
                           CQBXDownloadClient::kDefaultRequestWindow,
                           CQBXDownloadClient::kMaxRequestWindow,
                           1};
    // The sizes sit on and around the 1,024-byte chunk: 1,025 bytes take two chunks and so three
    // requests, the last one answered by the end. An empty file still takes one request.
    for (size_t size :
         {size_t(0), size_t(1), size_t(1023), size_t(1024), size_t(1025), size_t(300000)}) {
        const std::string bytes = RandomBytes(size, uint32_t(size) + 17);
        m_server.m_shared.clear();
        const std::string path = Share("file.bin", bytes);
        // Emptied for each size and filled by the first pass, the one with window 1. Later windows
        // must produce the same log, line for line.
        std::vector<std::string> reference;
        for (int window : windows) {
            SCOPED_TRACE("size " + std::to_string(size) + ", window " + std::to_string(window));
            // Cleared before connecting, because the connection itself writes the first line of
            // the log.
            m_server.m_log.clear();
            m_server.m_nRequestChunks = 0;
            m_server.m_nFileChunks = 0;
            auto client = Connect(window);
            Download(*client, path);
            EXPECT_EQ(client->LastBox(), LoadClientText(IDS_DOWNLOAD_SUCCEEDED));
            EXPECT_EQ(ReadFile(Target("file.bin")), bytes);
            EXPECT_EQ(client->m_nAdvanced, size);
            Leave(client);

            // Whatever the window: exactly the requests of a download one
            // chunk at a time, none after the one answered by the end.
            EXPECT_EQ(m_server.m_nFileChunks, int(Chunks(size)));
            EXPECT_EQ(m_server.m_nRequestChunks, int(Chunks(size)) + 1);
            if (reference.empty())
                reference = m_server.m_log;
            EXPECT_EQ(m_server.m_log, reference);
        }
        // The passes were compared only with one another so far; this pins down what the common
        // log says.
        EXPECT_EQ(reference, (std::vector<std::string>{
                                 kTextClientConnected, FormatText(kTextUploadStarted, path),
                                 kTextUploadCompleted, kTextClientDisconnected}));
    }
}

TEST_F(EndToEnd, TwoDownloadsInARowOnOneConnection) {
    const std::string first = RandomBytes(1025, 1);
    const std::string second = RandomBytes(5000, 2);
    const std::string a = Share("a.bin", first);
    const std::string b = Share("b.bin", second);

    auto client = Connect();
    Download(*client, a);
    // 1,025 bytes arrive as one full chunk and a single byte.
    EXPECT_EQ(client->m_advances, (std::vector<uint32_t>{1024, 1}));
    EXPECT_EQ(client->GetFileEntryCount(), 2) << "the list stays for the next download";
    Download(*client, b);
    // One range per download, each with that file's own length, so the second does not carry on
    // from the first.
    EXPECT_EQ(client->m_ranges, (std::vector<uint32_t>{1025, 5000}));
    ASSERT_EQ(client->m_boxes.size(), 2u);
    EXPECT_EQ(client->m_boxes[1].text, LoadClientText(IDS_DOWNLOAD_SUCCEEDED));
    EXPECT_EQ(ReadFile(Target("a.bin")), first);
    EXPECT_EQ(ReadFile(Target("b.bin")), second);
}

TEST_F(EndToEnd, AFileChangedDuringItsDownload) {
    using Result = EFileResult;
    struct Case {
        const char* label;
        int window;
        off_t cutTo; // -1: 3000 bytes are appended instead
        Result result;
        size_t saved;
    };
    const Case cases[] = {
        {"shrunk", 1, 1500, Result::incomplete, 1500},
        {"shrunk, window of requests", 8, 1500, Result::incomplete, 1500},
        {"emptied", 1, 0, Result::incomplete, 0},
        {"grown", 1, -1, Result::arrived, 5000},
        {"grown, window of requests", 8, -1, Result::arrived, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_server.m_shared.clear();
        const std::string bytes = RandomBytes(5000, 30);
        const std::string path = Share("changing.bin", bytes);
        unlink(Target("changing.bin").c_str());
        unlink(Target("changing.bin.part").c_str());
        // Between the announced length and the first chunk.
        m_server.m_beforeNextChunk = [&](CRecordingFileServer&) {
            if (c.cutTo >= 0)
                ASSERT_EQ(truncate(path.c_str(), c.cutTo), 0);
            else
                std::ofstream(path, std::ios::binary | std::ios::app) << std::string(3000, 'g');
        };
        auto client = Connect(c.window);
        Download(*client, path);

        EXPECT_EQ(client->m_results, std::vector{c.result});
        EXPECT_EQ(client->LastBox(), c.result == Result::arrived
                                         ? LoadClientText(IDS_DOWNLOAD_SUCCEEDED)
                                         : "The file was not downloaded completely.");
        // A partial copy stays as the .part, to be resumed.
        const bool whole = c.result == Result::arrived;
        EXPECT_EQ(ReadFile(Target(whole ? "changing.bin" : "changing.bin.part")),
                  bytes.substr(0, c.saved));
        EXPECT_EQ(Exists(Target("changing.bin")), whole);
        EXPECT_TRUE(client->IsConnected());
        Leave(client);
    }
}

TEST_F(EndToEnd, APartIsResumedFromItsWholeChunksWhenItIsTheFilesOwnPrefix) {
    const std::string bytes = RandomBytes(300000, 77);
    const std::string path = Share("r.bin", bytes);
    const std::string tail(2000, 't');
    struct Case {
        const char* label;
        bool part; // a .part is there
        std::string content;
        bool offer;
        uint64_t from;
    };
    const Case cases[] = {
        {"no .part", false, "", true, 0},
        {"an empty .part", true, "", true, 0},
        {"1 byte", true, bytes.substr(0, 1), true, 0},
        {"1023 bytes", true, bytes.substr(0, 1023), true, 0},
        {"1024 bytes", true, bytes.substr(0, 1024), true, 1024},
        {"1025 bytes", true, bytes.substr(0, 1025), true, 1024},
        {"mid-file", true, bytes.substr(0, 150000), true, 146 * 1024},
        {"all but the last chunk's end", true, bytes, true, 292 * 1024},
        {"longer than the file", true, bytes + tail, true, 0},
        {"the server's file changed since", true, RandomBytes(150000, 78), true, 0},
        {"mid-file, without the offer", true, bytes.substr(0, 150000), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        unlink(Target("r.bin").c_str());
        unlink(Target("r.bin.part").c_str());
        mkdir(m_folder.c_str(), 0700);
        if (c.part)
            WriteFile(Target("r.bin.part"), c.content);
        m_server.m_nRequestChunks = 0;
        m_server.m_nFileChunks = 0;
        auto client = Connect(CQBXDownloadClient::kDefaultRequestWindow);
        client->SetOfferExtension(c.offer);
        Download(*client, path);

        EXPECT_EQ(client->m_results, std::vector{EFileResult::arrived});
        EXPECT_EQ(ReadFile(Target("r.bin")), bytes);
        EXPECT_FALSE(Exists(Target("r.bin.part")));
        // Only what was missing moved, with the requests of what is left.
        EXPECT_EQ(client->m_nAdvanced, bytes.size() - c.from);
        EXPECT_EQ(m_server.m_nFileChunks, int(Chunks(bytes.size() - c.from)));
        EXPECT_EQ(m_server.m_nRequestChunks, int(Chunks(bytes.size() - c.from)) + 1);
        std::vector<std::string> log{"range 300000"};
        if (c.from > 0)
            log.push_back("pos " + std::to_string(c.from));
        log.push_back("ended 0");
        EXPECT_EQ(client->m_log, log) << "the progress starts where the download does";
        Leave(client);
    }
}

TEST_F(EndToEnd, ServerStoppingMidDownloadLeavesAPrefix) {
    const std::string bytes = RandomBytes(3 * 1024 * 1024, 3);
    const std::string path = Share("big.bin", bytes);
    for (int window : {1, 7}) {
        SCOPED_TRACE("window " + std::to_string(window));
        if (!m_server.IsStarted()) {
            ASSERT_TRUE(m_server.Start());
        }
        auto client = Connect(window);
        bool stopping = false;
        client->m_onAdvance = [&] {
            if (stopping || client->m_nAdvanced < 100 * 1024)
                return;
            stopping = true;
            QTimer::singleShot(0, [&] { m_server.StopServer(); });
        };
        client->Download(path);
        ASSERT_TRUE(SpinUntil([&] { return !client->IsConnected(); }, 60000));

        EXPECT_EQ(client->m_reasons, std::vector<long>{CQBXClient::serverStopped});
        EXPECT_EQ(client->LastBox(), LoadClientText(IDS_SERVER_STOPPED));
        EXPECT_FALSE(client->HoldsTarget());
        const std::string partial = ReadFile(Target("big.bin.part"));
        EXPECT_GE(partial.size(), 100u * 1024);
        EXPECT_LT(partial.size(), bytes.size());
        EXPECT_TRUE(bytes.compare(0, partial.size(), partial) == 0) << "not a prefix";
        EXPECT_EQ(m_server.m_log.back(), kTextServerStopped);
    }
}

TEST_F(EndToEnd, ClientLeavingMidDownload) {
    const std::string bytes = RandomBytes(1024 * 1024, 4);
    const std::string path = Share("big.bin", bytes);
    auto client = Connect();
    // Leaving before the next request goes out: with a request in flight the
    // server's answer would meet a closed socket, and its farewell a reset.
    client->m_onAdvance = [&] {
        // Ten chunks are in by then. The client is closed from within its own progress callback,
        // so it has to cope with losing the connection there.
        if (client->m_nAdvanced >= 10 * 1024)
            client->CloseConnection();
    };
    client->Download(path);
    // The two sides finish independently: the server has to drop the user and the client has to
    // report its end before either is checked.
    ASSERT_TRUE(SpinUntil([&] { return m_server.GetUserCount() == 0 && client->Ended(); }));

    EXPECT_EQ(client->LastBox(), LoadClientText(IDS_DISCONNECTED));
    const std::string partial = ReadFile(Target("big.bin.part"));
    EXPECT_GE(partial.size(), 10u * 1024);
    EXPECT_LT(partial.size(), bytes.size());
    EXPECT_TRUE(bytes.compare(0, partial.size(), partial) == 0) << "not a prefix";
    // There is no completion line between the start of the upload and the disconnect.
    EXPECT_EQ(m_server.m_log,
              (std::vector<std::string>{kTextClientConnected, FormatText(kTextUploadStarted, path),
                                        kTextClientDisconnected}));
    EXPECT_EQ(m_server.m_boxes, std::vector<std::string>{kTextClientClosed});
    // An upload that is broken off must still release the file the server had open for it.
    EXPECT_FALSE((m_server.GetOpenFileCount() > 0));
}

TEST_F(EndToEnd, OneAtATimeASecondClientIsClosedAtOnceAndTheFirstGoesOn) {
    // The server is already running, so the limit has to take effect without a restart, and before
    // the first client connects.
    m_server.SetMaxClients(1);
    const std::string bytes = RandomBytes(512 * 1024, 5);
    const std::string path = Share("big.bin", bytes);
    auto first = Connect();
    CRecordingDownloadClient second;
    bool tried = false;
    first->m_onAdvance = [&] {
        // One attempt is enough; without the flag each further chunk would try to open the second
        // connection again.
        if (tried)
            return;
        tried = true;
        // Connecting completes in the kernel; the server closes it when it gets to it.
        EXPECT_TRUE(second.OpenConnection("127.0.0.1", m_server.Port()));
    };
    Download(*first, path);
    // The second client counts as connected at first, so its refusal shows only once it notices
    // the close.
    ASSERT_TRUE(SpinUntil([&] { return !second.IsConnected(); }));

    EXPECT_EQ(ReadFile(Target("big.bin")), bytes);
    EXPECT_EQ(first->LastBox(), LoadClientText(IDS_DOWNLOAD_SUCCEEDED));
    EXPECT_TRUE(second.m_entries.empty());
    // The reason is a failed receive and not serverStopped: the second client is closed without a
    // farewell.
    EXPECT_EQ(second.m_reasons, std::vector<long>{CQBXClient::receiveFailed});
    // The refused client leaves no trace in the log, and there is no disconnect line because the
    // first client is still connected.
    EXPECT_EQ(m_server.m_log,
              (std::vector<std::string>{kTextClientConnected, FormatText(kTextUploadStarted, path),
                                        kTextUploadCompleted}));
    EXPECT_TRUE(m_server.m_boxes.empty());
}

} // namespace
