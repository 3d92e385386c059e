// The qbxshare program as a user runs it: its arguments and exit codes, and
// whole downloads between processes through the real engines.
#include <QDir>
#include <QTemporaryDir>
#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CliSupport.h"
#include "QBXClientTexts.h"
#include "QBXServerTexts.h"

using namespace sharetest;
using namespace clitest;

namespace {

// An empty part is found in any text, so a table row with an empty expectation puts no demand on
// the text it is checked against.
bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A socket that holds a low port without listening on it, or listening.
class CPortHolder {
public:
    // Draws random low ports until one can be bound and, if asked, listened on. After 200 failed
    // attempts m_port is still 0, which is why the tests assert on it before they use the holder.
    // With `listening` false the port is taken but connections to it are refused; with true the
    // kernel completes them although nothing accepts them.
    explicit CPortHolder(bool listening) {
        for (int attempt = 0; attempt < 200 && m_port == 0; ++attempt) {
            m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_ANY);
            const uint32_t port = RandomLowPort();
            addr.sin_port = htons(uint16_t(port));
            // m_port is set only when both calls have succeeded, because it also ends the loop. A
            // failing listen() is treated like a port in use: the socket is dropped and another
            // port is drawn.
            if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                (!listening || listen(m_fd, 5) == 0)) {
                m_port = port;
            } else {
                close(m_fd);
                // Back to -1, so that the destructor does not close a descriptor number that may
                // belong to something else by then.
                m_fd = -1;
            }
        }
    }
    // The object owns the descriptor; a copy would close it a second time.
    CPortHolder(const CPortHolder&) = delete;
    CPortHolder& operator=(const CPortHolder&) = delete;
    ~CPortHolder() {
        if (m_fd >= 0)
            close(m_fd);
    }
    int m_fd = -1;
    // 0 until a port is held.
    uint32_t m_port = 0;
};

// Gives each test a temporary folder and a recording server inside the test process, while
// qbxshare itself runs as a child. The server works only while this process serves its event loop,
// so tests wait with Finish or SpinUntil rather than blocking. After a command they wait for the
// user count to reach 0 before reading the server's records, since the child can end before its
// departure has been handled here.
class Cli : public LeakCheckedTest {
public:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        // Only named, not created: the program has to make the folder, and a test can tell from
        // its absence that nothing was downloaded.
        m_folder = Path("downloads");
    }

    std::string Path(const std::string& name) const {
        return m_dir.filePath(QString::fromStdString(name)).toStdString();
    }

    // Writes the file, making its parent folders, and adds its absolute path to what the server
    // shares. Entries pile up, so a test that loops over cases clears m_shared first unless it
    // wants the earlier ones too.
    std::string Share(const std::string& name, const std::string& bytes) {
        const std::string path = Path(name);
        QDir().mkpath(QFileInfo(QString::fromStdString(path)).path());
        WriteFile(path, bytes);
        m_server.m_shared.push_back(path);
        return path;
    }

    // A failed assertion in here returns from this helper only, not from the test that called it.
    void StartServer() { ASSERT_TRUE(StartOnLowPort(m_server, m_port)); }

    std::vector<std::string> GetArgs(const std::string& name,
                                     const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args{"get", "--port", std::to_string(m_port), "--to", m_folder};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"127.0.0.1", name});
        return args;
    }

    // Declared before the server, so it is destroyed after it: the server is gone by the time the
    // folder is removed.
    QTemporaryDir m_dir;
    std::string m_folder;
    CRecordingFileServer m_server;
    uint32_t m_port = 0;
};

TEST_F(Cli, BadArgumentsAreRefusedWithExitCode2) {
    const std::string file = Path("shared.bin");
    WriteFile(file, "x");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{}, "no command"},
        {{"fly"}, "unknown command"},
        {{"serve"}, "at least one PATH"},
        {{"serve", "--port", "10000", file}, "0 to 9999"},
        {{"serve", "--port", "60a", file}, "0 to 9999"},
        {{"serve", "--port", "-5", file}, "0 to 9999"},
        {{"serve", "--port=+7", file}, "0 to 9999"},
        {{"list", "--port", "0", "h"}, "1 to 9999"},
        {{"serve", "--port"}, "needs a value"},
        {{"serve", Path("missing.bin")}, "no such file"},
        {{"serve", file, Path("missing.bin")}, "no such file"},
        {{"serve", "/dev/null"}, "not a regular file"},
        {{"serve", "--window", "2", file}, "unknown option"},
        {{"serve", "--allow", "10.0.0.256", file}, "--allow: '10.0.0.256' is not an IPv4 address"},
        {{"serve", "--allow=10.0.0.0/8,", file}, "--allow: an empty address"},
        {{"serve", "--allow", "10.0.0.0/8", "--allow", "desk", file}, "'desk' is not"},
        {{"list", "--allow", "10.0.0.1", "h"}, "unknown option '--allow' for list"},
        {{"list"}, "exactly one HOST"},
        {{"list", "a", "b"}, "exactly one HOST"},
        {{"list", "--to", "x", "h"}, "unknown option"},
        {{"get", "127.0.0.1"}, "a HOST and a NAME"},
        {{"get", "--all", "h", "n"}, "a HOST and no NAME"},
        {{"get", "--under", "/a", "h", "n"}, "--under goes with --all"},
        {{"get", "--all", "--under", "", "h"}, "must not be empty"},
        {{"list", "--all", "h"}, "unknown option"},
        {{"get", "--window", "0", "h", "n"}, "1 to 8192"},
        {{"get", "--window", "8193", "h", "n"}, "1 to 8192"},
        {{"get", "--timeout", "0", "h", "n"}, "seconds"},
        {{"get", "--timeout", "1.5", "h", "n"}, "seconds"},
        {{"get", "--to", "", "h", "n"}, "must not be empty"},
        {{"get", "--port", "99999", "h", "n"}, "1 to 9999"},
        {{"-q", "get", "-v", "h", "n"}, "-q and -v cannot be given together"},
        {{"-v", "-q", "list", "h"}, "-q and -v cannot be given together"},
        {{"-q"}, "no command"},
        // Digits and dots are an address or nothing: the resolver would take
        // "10.0.0" for 10.0.0.0 and "192.168.1" for 192.168.0.1.
        {{"list", "192.168.1.300"}, "'192.168.1.300' is not an IPv4 address"},
        {{"get", "10.0.0", "n"}, "'10.0.0' is not an IPv4 address"},
        {{"pair", "1.2.3.4.5"}, "'1.2.3.4.5' is not an IPv4 address"},
        {{"list", "127.0.0.1."}, "'127.0.0.1.' is not an IPv4 address"},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.args)
            label += "'" + a + "' ";
        SCOPED_TRACE(label);
        const Result r = RunQbxshare(c.args);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST_F(Cli, HelpForEachCommand) {
    struct Case {
        std::vector<std::string> args;
        const char* usage;
    };
    const Case cases[] = {
        {{"--help"}, "Usage: qbxshare [-q | -v] COMMAND"},
        {{"serve", "--help"}, "Usage: qbxshare serve [--port N] [--max-clients N] [--allow"},
        {{"list", "--help"}, "Usage: qbxshare list [--port N] HOST"},
        {{"get", "--port", "5", "--help"}, "Usage: qbxshare get [--port N] [--to DIR]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.usage);
        const Result r = RunQbxshare(c.args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out.rfind(c.usage, 0), 0u) << r.out;
    }
}

TEST_F(Cli, VersionIsOneLineWhereverItIsAskedFor) {
    const std::regex version(R"(qbxshare \d+\.\d+(\.\d+)?\n)");
    const std::vector<std::string> forms[] = {
        {"--version"}, {"-V"}, {"-q", "-V"}, {"get", "--version"}, {"serve", "--port", "5", "-V"}};
    for (const std::vector<std::string>& args : forms) {
        SCOPED_TRACE(args.back());
        const Result r = RunQbxshare(args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_TRUE(std::regex_match(r.out, version)) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Cli, PortInUseCannotBeServed) {
    const std::string file = Path("shared.bin");
    WriteFile(file, "x");
    CPortHolder holder(true);
    ASSERT_NE(holder.m_port, 0u);
    const Result r = RunQbxshare({"serve", "--port", std::to_string(holder.m_port), file});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "qbxshare: " + std::string(kTextCannotStart) + "\n");
    EXPECT_TRUE(r.out.empty()) << r.out;
}

TEST_F(Cli, ServeListAndGetInSeparateProcesses) {
    const std::string a = Path("a.txt");
    const std::string bytes = RandomBytes(70000, 1);
    const std::string b = Path("sub/b.bin");
    QDir().mkpath(m_dir.filePath("sub"));
    WriteFile(a, "alpha");
    WriteFile(b, bytes);
    // Relative paths are shared as absolute ones.
    const QString previous = QDir::currentPath();
    QDir::setCurrent(m_dir.path());
    CServeProcess serve({"a.txt", "./sub/../sub/b.bin"});
    QDir::setCurrent(previous);
    ASSERT_TRUE(serve.Started());
    const std::string port = std::to_string(serve.m_port);

    const Result list = RunQbxshare({"list", "--port", port, "127.0.0.1"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(list.out, a + "\n" + b + "\n");
    EXPECT_TRUE(list.err.empty()) << list.err;
    // One client at a time: the next one waits until this one has gone.
    ASSERT_TRUE(serve.Program().WaitForLine(kTextClientDisconnected));

    const Result get = RunQbxshare({"get", "--port", port, "--to", m_folder, "127.0.0.1", "b.bin"});
    EXPECT_EQ(get.exitCode, 0) << get.err;
    EXPECT_EQ(get.out, std::string(LoadClientText(IDS_DOWNLOAD_SUCCEEDED)) + "\n");
    EXPECT_TRUE(get.err.empty()) << get.err << " (no progress bar off a terminal)";
    EXPECT_EQ(ReadFile(m_folder + "/b.bin"), bytes);
    ASSERT_TRUE(SpinUntil([&] {
        const auto lines = serve.Program().Lines();
        return std::count(lines.begin(), lines.end(), kTextClientDisconnected) == 2;
    }));

    serve.Program().Signal(SIGTERM);
    const Result served = Finish(serve.Program());
    EXPECT_EQ(served.exitCode, 0);
    EXPECT_EQ(PlainServerLog(serve.Program().Lines()),
              (std::vector<std::string>{
                  FormatText(kTextServerStarted, int(serve.m_port)), kTextClientConnected,
                  kTextClientDisconnected, kTextClientConnected, FormatText(kTextUploadStarted, b),
                  kTextUploadCompleted, kTextClientDisconnected, kTextServerStopped}));
    EXPECT_EQ(served.err, "qbxshare: " + std::string(kTextClientClosed) +
                              "\nqbxshare: " + kTextClientClosed + "\n");
}

// The sizes sit on both sides of the 1024-byte chunk border, plus an empty file and one of 3 MiB
// and 7 bytes, whose last chunk is nearly empty. An error by one in the chunk arithmetic shows
// either in the content or in the message counts.
TEST_F(Cli, WholeFilesAcrossProcessesWithTheirMessageCounts) {
    StartServer();
    for (size_t size : {size_t(0), size_t(1), size_t(1023), size_t(1024), size_t(1025),
                        size_t(3 * 1024 * 1024 + 7)}) {
        SCOPED_TRACE("size " + std::to_string(size));
        // One server serves all the rounds, so its shared list, log and counters have to start
        // afresh for the exact comparisons below.
        m_server.m_shared.clear();
        m_server.m_log.clear();
        m_server.m_nRequestChunks = 0;
        m_server.m_nFileChunks = 0;
        // The size doubles as the seed, so a failing round can be repeated with the same bytes.
        const std::string bytes = RandomBytes(size, uint32_t(size));
        const std::string path = Share("f" + std::to_string(size) + ".bin", bytes);

        const Result r = RunQbxshare(GetArgs(path));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(ReadFile(m_folder + "/f" + std::to_string(size) + ".bin"), bytes);
        ASSERT_TRUE(SpinUntil([&] { return m_server.GetUserCount() == 0; }));
        // The client sends one request more than there are chunks, and that holds for the empty
        // file too.
        EXPECT_EQ(m_server.m_nRequestChunks, int(Chunks(size)) + 1);
        EXPECT_EQ(m_server.m_nFileChunks, int(Chunks(size)));
        EXPECT_EQ(m_server.m_log, (std::vector<std::string>{
                                      kTextClientConnected, FormatText(kTextUploadStarted, path),
                                      kTextUploadCompleted, kTextClientDisconnected}));
    }
}

// 300000 bytes make 292 full chunks and a last one of 992 bytes, far more than either window, so
// the window has to move along many times. The folder is not emptied in between: the second round
// replaces the copy made by the first.
TEST_F(Cli, WindowedGetAcrossProcesses) {
    StartServer();
    const std::string bytes = RandomBytes(300000, 8);
    const std::string path = Share("w.bin", bytes);
    for (const char* window : {"2", "64"}) {
        SCOPED_TRACE(window);
        const Result r = RunQbxshare(GetArgs(path, {"--window", window}));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(ReadFile(m_folder + "/w.bin"), bytes);
        ASSERT_TRUE(SpinUntil([&] { return m_server.GetUserCount() == 0; }));
    }
}

// A name selects a file if it equals a listed entry or is the final part of exactly one. Refusals
// end with exit code 2, like a bad argument, although they can be found only after connecting and
// reading the list.
TEST_F(Cli, NameIsAnEntryOrTheFinalPartOfExactlyOne) {
    StartServer();
    const std::string one = Share("one/report.txt", "first");
    const std::string two = Share("two/report.txt", "second");
    const std::string unique = Share("one/unique.bin", "unique");
    struct Case {
        std::string name;
        int exitCode;
        std::string file;    // downloaded content on success
        std::string message; // on standard error otherwise
    };
    // report.txt ends two entries, so it is refused and both full paths are offered to choose
    // from. one/unique.bin is refused although it is a tail of an entry, because it is neither the
    // whole entry nor just its final part.
    const Case cases[] = {
        {one, 0, "first", ""},
        {two, 0, "second", ""},
        {"unique.bin", 0, "unique", ""},
        {"report.txt", 2, "", "  " + one + "\n  " + two + "\n"},
        {"nothing.txt", 2, "", "shares no file 'nothing.txt'"},
        {"one/unique.bin", 2, "", "shares no file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed before each round, so that the check for a missing folder speaks about this
        // round alone.
        QDir(QString::fromStdString(m_folder)).removeRecursively();
        const Result r = RunQbxshare(GetArgs(c.name));
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        if (c.exitCode == 0) {
            // A name without a slash gives npos, and npos + 1 wraps to 0, so the whole name is
            // kept.
            const std::string saved = c.name.substr(c.name.find_last_of('/') + 1);
            EXPECT_EQ(ReadFile(m_folder + "/" + saved), c.file);
        } else {
            EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
            EXPECT_FALSE(Exists(m_folder)) << "nothing was downloaded";
        }
        // It left with its closing notice in every case.
        ASSERT_TRUE(SpinUntil([&] { return m_server.GetUserCount() == 0; }));
        // The reasons pile up over the rounds; only the last one belongs to this client.
        ASSERT_FALSE(m_server.m_reasons.empty());
        EXPECT_EQ(m_server.m_reasons.back(), CQBXServer::userClosed);
    }
}

// Lets the three waits of a download run out in turn: for the file list, for the file's length and
// for the next chunk. All of them have to end with the same message and exit code 1.
TEST_F(Cli, WaitsForAnAnswerEndAtTheTimeout) {
    struct Case {
        const char* label;
        // Sets the server up for its row and returns the command line. It runs just before the
        // command, so a row may undo what an earlier one left behind.
        std::function<std::vector<std::string>(Cli&, uint32_t silentPort)> prepare;
        std::string partial; // what the target holds afterwards, if anything
    };
    const std::string bytes = RandomBytes(5000, 6);
    const Case cases[] = {
        {"no file list",
         [](Cli& f, uint32_t silentPort) {
             return std::vector<std::string>{"get",  "--port",    std::to_string(silentPort),
                                             "--to", f.m_folder,  "--timeout",
                                             "1",    "127.0.0.1", "x"};
         },
         ""},
        // Our server tells why it cannot serve a file; a server that
        // speaks only the original protocol is silent, as ours is to --strict.
        {"no length",
         [](Cli& f, uint32_t) {
             // The path is listed but no such file was written, so the server cannot open it.
             f.m_server.m_shared = {f.Path("gone.bin")};
             return f.GetArgs(f.Path("gone.bin"), {"--timeout", "1", "--strict"});
         },
         ""},
        {"no further chunk",
         [&bytes](Cli& f, uint32_t) {
             f.m_server.m_shared.clear();
             f.m_server.m_nFileChunks = 0;
             // The server goes quiet after two chunks, which leaves 2 * 1024 = 2048 of the 5000
             // bytes in the .part.
             f.m_server.m_nAnswerLimit = 2;
             return f.GetArgs(f.Share("slow.bin", bytes), {"--timeout", "1"});
         },
         bytes.substr(0, 2048)},
    };
    StartServer();
    // Connections to it complete in the kernel, and nobody ever answers them.
    CPortHolder silent(true);
    ASSERT_NE(silent.m_port, 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Result r = RunQbxshare(c.prepare(*this, silent.m_port));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(Contains(r.err, "no answer from the server within 1 seconds")) << r.err;
        if (!c.partial.empty()) {
            EXPECT_EQ(ReadFile(m_folder + "/slow.bin.part"), c.partial);
        }
        // Lifts the limit again, so that it does not outlive the row that set it.
        m_server.m_nAnswerLimit = -1;
        ASSERT_TRUE(SpinUntil([&] { return m_server.GetUserCount() == 0; }));
    }
}

TEST_F(Cli, ConnectFailureShowsTheWindowsTextAndWhy) {
    CPortHolder closed(false); // bound, so nobody listens there meanwhile
    ASSERT_NE(closed.m_port, 0u);
    // A listen queue that is full: the host takes no new connection and
    // says nothing, as one that drops packets.
    RawListener silent;
    ASSERT_TRUE(silent.OpenOnLowPort(0));
    RawPeer waiting;
    ASSERT_TRUE(waiting.Open(silent.Port()));
    const std::string refused = "127.0.0.1 port " + std::to_string(closed.m_port);
    const std::string mute = "127.0.0.1 port " + std::to_string(silent.Port());
    struct Case {
        const char* label;
        std::string host;
        uint32_t port;
        std::string why;
    };
    const Case cases[] = {
        {"a closed port", "127.0.0.1", closed.m_port, refused + ": Connection refused"},
        {"a silent host", "127.0.0.1", silent.Port(), mute + ": Connection timed out"},
        {"a name without an address", "nosuch.invalid", closed.m_port,
         "nosuch.invalid: no address was found for that name"},
    };
    for (const Case& c : cases) {
        for (const char* command : {"list", "get"}) {
            SCOPED_TRACE(std::string(c.label) + ", " + command);
            std::vector<std::string> args{
                command, "--timeout", "1", "--port", std::to_string(c.port), c.host};
            if (command == std::string("get"))
                args.push_back("x");
            const Result r = RunQbxshare(args);
            EXPECT_EQ(r.exitCode, 1);
            // The window's text as it was, and then why.
            EXPECT_EQ(r.err, kConnectFailedLines + "qbxshare: " + c.why + "\n");
        }
    }
}

// As root, the permission bits of a folder stop nobody: the child runs
// without its power to write past them, as a user runs it.
Result RunAsAUserWould(const std::vector<std::string>& args) {
    if (geteuid() != 0)
        return RunQbxshare(args);
    std::vector<std::string> argv{"/usr/bin/setpriv",
                                  "--bounding-set=-dac_override,-dac_read_search", QBXSHARE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess program(argv, {});
    return Finish(program);
}

TEST_F(Cli, AFileThatCannotBeCreatedSaysWhereAndWhy) {
    StartServer();
    const std::string path = Share("report.txt", "served content");
    struct Case {
        const char* label;
        std::function<void(const std::string& folder)> prepare;
        std::string why; // after "qbxshare: report.txt: "
    };
    const Case cases[] = {
        {"a read-only download folder",
         [](const std::string& folder) { ASSERT_EQ(chmod(folder.c_str(), 0555), 0); },
         "report.txt.part cannot be created in " + m_folder + ": Permission denied"},
        {"a folder at the file's name",
         [](const std::string& folder) {
             ASSERT_EQ(mkdir((folder + "/report.txt").c_str(), 0700), 0);
         },
         "report.txt cannot be created in " + m_folder + ": Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QDir(QString::fromStdString(m_folder)).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(m_folder)));
        c.prepare(m_folder);
        const Result r = RunAsAUserWould(GetArgs(path));
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "qbxshare: " + std::string(LoadClientText(IDS_CREATE_FILE_FAILED)) +
                             "\nqbxshare: report.txt: " + c.why + "\n");
        chmod(m_folder.c_str(), 0700);
        ASSERT_TRUE(SpinUntil([&] { return m_server.GetUserCount() == 0; }));
        // Nothing was asked for.
        EXPECT_EQ(m_server.m_nRequestChunks, 0);
    }
    EXPECT_EQ(m_server.m_log.size(), 4u) << "only connections and departures";
}

TEST_F(Cli, FullDiskEndsTheDownloadWithAPartialFile) {
    StartServer();
    const std::string bytes = RandomBytes(30000, 7);
    const std::string path = Share("big.bin", bytes);
    static constexpr rlim_t limit = 10000;
    const Result r = RunQbxshare(GetArgs(path), limit);
    EXPECT_EQ(r.exitCode, 1);
    // The window's text as it was, and then what failed, where and why.
    EXPECT_EQ(r.err, "qbxshare: " + std::string(LoadClientText(IDS_RECEIVE_FAILED)) +
                         "\nqbxshare: big.bin: big.bin.part cannot be written in " + m_folder +
                         ": File too large\n");
    EXPECT_EQ(ReadFile(m_folder + "/big.bin.part"), bytes.substr(0, limit));
    ASSERT_TRUE(SpinUntil([&] { return m_server.GetUserCount() == 0; }));
    EXPECT_EQ(m_server.m_log.back(), kTextClientDisconnected);
    EXPECT_FALSE((m_server.GetOpenFileCount() > 0));
}

TEST_F(Cli, SigtermToTheServerDuringADownload) {
    const std::string bytes = RandomBytes(100000, 9);
    const std::string path = Path("big.bin");
    WriteFile(path, bytes);
    CServeProcess serve({path});
    ASSERT_TRUE(serve.Started());

    CRecordingDownloadClient client;
    client.m_strDownloadFolder = m_folder;
    client.m_engine.m_nHoldAfterChunks = 5; // the download stalls half way
    ASSERT_TRUE(client.OpenConnection("127.0.0.1", serve.m_port));
    ASSERT_TRUE(SpinUntil([&] { return client.GetFileEntryCount() == 1; }));
    client.Download(path);
    ASSERT_TRUE(SpinUntil([&] { return client.m_engine.m_nChunksSeen > 5; }));

    serve.Program().Signal(SIGTERM);
    const Result served = Finish(serve.Program());
    EXPECT_EQ(served.exitCode, 0);
    EXPECT_EQ(serve.Program().Lines().back(), kTextServerStopped);
    ASSERT_TRUE(SpinUntil([&] { return !client.IsConnected(); }));
    EXPECT_EQ(client.m_reasons, std::vector<long>{CQBXClient::serverStopped});
    EXPECT_EQ(client.LastBox(), LoadClientText(IDS_SERVER_STOPPED));
    EXPECT_EQ(ReadFile(m_folder + "/big.bin.part"), bytes.substr(0, 5 * 1024));
}

TEST_F(Cli, AClientThatGoesWithRequestsInFlightIsOneDeparture) {
    // A download keeps thousands of requests ahead; however the client goes
    // in the middle of it, the server reports it once, and the way a leave
    // announced by the client is reported stays a normal leave.
    const std::string bytes = RandomBytes(8 << 20, 11);
    const std::string path = Path("big.bin");
    WriteFile(path, bytes);
    struct Case {
        const char* label;
        bool raw;                       // a raw peer, else the real download handling
        bool reset;                     // raw peers only: a reset instead of a close
        std::vector<std::string> boxes; // what the server's box may say
    };
    const Case cases[] = {
        {"Disconnect answered Yes", false, false, {kTextClientClosed}},
        {"closes", true, false, {kTextReceiveError, kTextSendError}},
        {"resets", true, true, {kTextReceiveError, kTextSendError}},
    };
    CServeProcess serve({path});
    ASSERT_TRUE(serve.Started());
    size_t departures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.raw) {
            RawPeer peer;
            ASSERT_TRUE(peer.Open(int(serve.m_port)));
            ASSERT_TRUE(peer.ReadMessage()); // the list
            std::string requests = Wire(true, idRequestFile, {WireValue::Text(path)}) +
                                   Wire(false, idRequestChunk, {WireValue::Int(8 << 20)});
            for (int i = 0; i < 4000; ++i)
                requests += Wire(false, idRequestChunk);
            ASSERT_TRUE(peer.Send(requests));
            ASSERT_TRUE(peer.WaitForBytes(64 * 1024));
            if (c.reset)
                peer.ResetOnClose();
            peer.Close();
        } else {
            CRecordingDownloadClient client;
            client.m_strDownloadFolder = m_folder;
            ASSERT_EQ(client.GetRequestWindow(), CQBXDownloadClient::kDefaultRequestWindow);
            ASSERT_TRUE(client.OpenConnection("127.0.0.1", serve.m_port));
            ASSERT_TRUE(SpinUntil([&] { return client.GetFileEntryCount() == 1; }));
            client.Download(path);
            ASSERT_TRUE(SpinUntil([&] { return client.m_nAdvanced > 100 * 1024; }));
            ASSERT_TRUE(client.IsDownloading());
            client.CloseConnection();
        }
        ++departures;
        ASSERT_TRUE(SpinUntil(
            [&] { return serve.Program().CountLines(kTextClientDisconnected) == departures; }));
        // The box goes to standard error, after the log line.
        ASSERT_TRUE(SpinUntil([&] {
            size_t shown = 0;
            for (const std::string& text : {kTextClientClosed, kTextReceiveError, kTextSendError})
                shown += serve.Program().CountInStderr(text);
            return shown == departures;
        }));
        size_t expected = 0;
        for (const std::string& text : c.boxes)
            expected += serve.Program().CountInStderr(text);
        EXPECT_GE(expected, 1u) << serve.Program().Stderr();
    }
    EXPECT_EQ(serve.Program().CountInStderr(kTextClientClosed), 1u) << serve.Program().Stderr();

    // The server is free for the next client, which gets the whole file.
    const Result get = RunQbxshare(
        {"get", "--port", std::to_string(serve.m_port), "--to", m_folder, "127.0.0.1", path});
    EXPECT_EQ(get.exitCode, 0) << get.err;
    EXPECT_EQ(ReadFile(m_folder + "/big.bin"), bytes);
    // The client may end before the server has seen it go.
    EXPECT_TRUE(SpinUntil(
        [&] { return serve.Program().CountLines(kTextClientDisconnected) >= departures + 1; }));
    EXPECT_EQ(serve.Program().CountLines(kTextClientDisconnected), departures + 1);
}

// -q leaves only the errors, -v adds where the command connects and what
// each file took; without a terminal, the line of each file counts what has
// arrived so far.
TEST_F(Cli, QuietSaysOnlyTheErrorsAndVerboseSaysMore) {
    StartServer();
    const std::string gone = Share("a.bin", RandomBytes(3000, 1));
    const std::string b = Share("b.bin", RandomBytes(5000, 2));
    ASSERT_EQ(unlink(gone.c_str()), 0); // listed, but no longer there
    const std::string success = std::string(LoadClientText(IDS_DOWNLOAD_SUCCEEDED)) + "\n";
    const std::string refused =
        "qbxshare: a.bin: The file cannot be opened on the server: it is no longer there.\n"
        "qbxshare: 1 of 2 files arrived.\n";
    const std::string connecting = "qbxshare: connecting to 127.0.0.1 port " +
                                   std::to_string(m_port) +
                                   "\nqbxshare: the server lists 2 files\n";
    struct Case {
        const char* label;
        std::vector<std::string> options;
        std::string name; // empty: --all
        std::string out;
        // Standard error is `err`, or with -v holds these parts in this order.
        std::string err;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {"one file", {}, "b.bin", success, "", {}},
        {"one file, -q", {"-q"}, "b.bin", "", "", {}},
        {"one file, -v",
         {"-v"},
         "b.bin",
         success,
         "",
         {connecting, "qbxshare: b.bin: 5000 bytes in "}},
        {"the first of two gone", {}, "", "1/2 files: b.bin (5000 bytes)\n", refused, {}},
        {"the first of two gone, -q", {"-q"}, "", "", refused, {}},
        {"the first of two gone, -v",
         {"-v"},
         "",
         "1/2 files: b.bin (5000 bytes)\n",
         "",
         {connecting, "qbxshare: a.bin: The file cannot be opened",
          "qbxshare: b.bin: 5000 bytes in ", "qbxshare: 1 of 2 files arrived.\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QDir(QString::fromStdString(m_folder)).removeRecursively();
        std::vector<std::string> options = c.options;
        if (c.name.empty())
            options.push_back("--all");
        std::vector<std::string> args = GetArgs(c.name, options);
        if (c.name.empty())
            args.pop_back(); // no NAME with --all
        const Result r = RunQbxshare(args);
        EXPECT_EQ(r.out, c.out);
        if (c.parts.empty()) {
            EXPECT_EQ(r.err, c.err);
        } else {
            size_t at = 0;
            for (const std::string& part : c.parts) {
                at = r.err.find(part, at);
                ASSERT_NE(at, std::string::npos) << "'" << part << "' in\n" << r.err;
            }
        }
        ASSERT_TRUE(SpinUntil([&] { return m_server.GetUserCount() == 0; }));
    }
}

TEST_F(Cli, ServeWithQuietSaysOnlyItsErrors) {
    const std::string file = Path("shared.bin");
    WriteFile(file, "shared");
    uint32_t port = 0;
    {
        CPortHolder holder(false);
        port = holder.m_port;
    }
    ASSERT_NE(port, 0u);
    const auto serve = StartQbxshare({"-q", "serve", "--port", std::to_string(port), file});
    // Nothing says that it listens: a list that gets through does.
    Result list;
    ASSERT_TRUE(SpinUntil([&] {
        list = RunQbxshare({"list", "--port", std::to_string(port), "127.0.0.1"});
        return list.exitCode == 0 || !serve->Running();
    }));
    EXPECT_EQ(list.out, file + "\n");
    // The box of the client's departure is the server's error text.
    ASSERT_TRUE(SpinUntil([&] { return serve->CountInStderr(kTextClientClosed) == 1; }));
    serve->Signal(SIGTERM);
    const Result served = Finish(*serve);
    EXPECT_EQ(served.exitCode, 0);
    EXPECT_EQ(served.out, "");
    EXPECT_EQ(served.err, "qbxshare: " + std::string(kTextClientClosed) + "\n");
}

// How each command ends, as a shell sees it: its status, and what is left of
// a download that was cut.
TEST_F(Cli, TheExitStatusSaysHowTheCommandEnded) {
    StartServer();
    const std::string bytes = RandomBytes(100000, 10);
    const std::string path = Share("big.bin", bytes);
    CPortHolder closed(false);
    ASSERT_NE(closed.m_port, 0u);
    // A full listen queue: connecting to it waits.
    RawListener silent;
    ASSERT_TRUE(silent.OpenOnLowPort(0));
    RawPeer waiting;
    ASSERT_TRUE(waiting.Open(silent.Port()));
    enum class When { never, midDownload, said };
    struct Case {
        const char* label;
        std::vector<std::string> args;
        When when;        // when the signal goes
        std::string said; // When::said: what standard error holds first
        int signal;
        int status;
        std::string err;  // standard error holds this
        std::string part; // big.bin.part afterwards, if any
        bool arrived;
    };
    const std::string interrupted = "qbxshare: interrupted.\n";
    const std::string cut = bytes.substr(0, 3 * 1024);
    const Case cases[] = {
        {"success", GetArgs(path), When::never, "", 0, 0, "", "", true},
        {"failure",
         {"get", "--port", std::to_string(closed.m_port), "127.0.0.1", "big.bin"},
         When::never,
         "",
         0,
         1,
         "Connection refused",
         "",
         false},
        {"usage",
         {"get", "--fly", "127.0.0.1", "big.bin"},
         When::never,
         "",
         0,
         2,
         "unknown option '--fly'",
         "",
         false},
        {"an address that is not one",
         {"get", "--port", std::to_string(m_port), "--to", m_folder, "192.168.1", "big.bin"},
         When::never,
         "",
         0,
         2,
         "'192.168.1' is not an IPv4 address",
         "",
         false},
        {"SIGINT in the middle of a download", GetArgs(path), When::midDownload, "", SIGINT, 130,
         interrupted, cut, false},
        {"SIGTERM in the middle of a download", GetArgs(path), When::midDownload, "", SIGTERM, 143,
         interrupted, cut, false},
        {"SIGINT while connecting",
         {"-v", "list", "--timeout", "60", "--port", std::to_string(silent.Port()), "127.0.0.1"},
         When::said,
         "qbxshare: connecting to 127.0.0.1 port",
         SIGINT,
         130,
         interrupted,
         "",
         false},
        {"SIGTERM at the pairing code's prompt",
         {"pair", "--port", std::to_string(m_port), "127.0.0.1"},
         When::said,
         "Pairing code shown by the server: ",
         SIGTERM,
         143,
         interrupted,
         "",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QDir(QString::fromStdString(m_folder)).removeRecursively();
        m_server.m_nRequestChunks = 0;
        m_server.m_nFileChunks = 0;
        m_server.m_nAnswerLimit = c.when == When::midDownload ? 3 : -1;
        std::vector<std::string> argv{QBXSHARE_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess::Options options;
        options.stdinPipe = true; // a prompt waits for a person, not for its input's end
        ChildProcess program(argv, options);
        if (c.when == When::midDownload) {
            // The request after the third chunk shows that the chunk has been written.
            ASSERT_TRUE(SpinUntil([&] { return m_server.m_nRequestChunks > 3; }));
        } else if (c.when == When::said) {
            ASSERT_TRUE(SpinUntil([&] { return program.CountInStderr(c.said) > 0; }))
                << program.Describe();
        }
        if (c.signal != 0)
            program.Signal(c.signal);
        const Result r = Finish(program);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, c.status);
        EXPECT_TRUE(Contains(r.err, c.err)) << r.err;
        EXPECT_EQ(Exists(m_folder + "/big.bin.part"), !c.part.empty());
        if (!c.part.empty()) {
            EXPECT_EQ(ReadFile(m_folder + "/big.bin.part"), c.part);
        }
        EXPECT_EQ(Exists(m_folder + "/big.bin"), c.arrived);
        ASSERT_TRUE(SpinUntil([&] { return m_server.GetUserCount() == 0; }));
        // A download that was cut left with its closing notice.
        if (c.when == When::midDownload) {
            EXPECT_EQ(m_server.m_reasons.back(), CQBXServer::userClosed);
        }
    }
}

} // namespace

namespace {

// Plants a file or a link where the download wants to write and checks what became of it. The rule
// under test is that bytes go to a newly made .part, which takes the final name only when it is
// whole; a name already taken by a link is not opened for writing.
TEST_F(Cli, TargetIsLeftAloneUntilTheCopyIsWholeAndNeverWrittenThroughALink) {
    StartServer();
    const std::string victim = Path("victim.txt");
    struct Case {
        const char* label;
        bool fileOnServer;
        bool atThePart; // planted at the .part, else at the final name
        std::function<void(const std::string& where)> plant;
        int exitCode;
        std::string err;  // standard error holds this
        std::string kept; // what the planted name reads afterwards
        // A whole download logs 4 lines: connected, upload started, upload completed,
        // disconnected. With 2 there is room only for the connection's own lines, so the client
        // gave up before an upload began.
        size_t logLines;  // the server's
    };
    const std::string old = "the user's own report";
    const std::string createFailed = std::string(LoadClientText(IDS_CREATE_FILE_FAILED)) + "\n";
    // A hard link is the victim file itself under another name, so writing to it would change the
    // victim although no symbolic link is involved. Both kinds at the .part therefore have to fail
    // at creation, before anything is written.
    const Case cases[] = {
        {"the file is gone from the server", false, false,
         [&](const std::string& t) { WriteFile(t, old); }, 1,
         "The file cannot be opened on the server: it is no longer there.\n", old, 3},
        {"symbolic link at the .part", true, true,
         [&](const std::string& t) { ASSERT_EQ(symlink(victim.c_str(), t.c_str()), 0); }, 1,
         createFailed, "victim's own", 2},
        {"hard link at the .part", true, true,
         [&](const std::string& t) { ASSERT_EQ(link(victim.c_str(), t.c_str()), 0); }, 1,
         createFailed, "victim's own", 2},
        // The link itself is replaced by the whole copy.
        {"symbolic link at the name", true, false,
         [&](const std::string& t) { ASSERT_EQ(symlink(victim.c_str(), t.c_str()), 0); }, 0, "",
         "served content", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_server.m_shared.clear();
        m_server.m_log.clear();
        // The server knows each listed path by the file it first found there.
        const std::string served = Path(c.fileOnServer ? "served/report.txt" : "moved/report.txt");
        if (c.fileOnServer)
            Share("served/report.txt", "served content");
        else
            m_server.m_shared.push_back(served); // moved away on the server
        QDir(QString::fromStdString(m_folder)).removeRecursively();
        QDir().mkpath(QString::fromStdString(m_folder));
        // Written anew each round, so that damage done in one round cannot show up in the next.
        WriteFile(victim, "victim's own");
        const std::string target = m_folder + "/report.txt";
        const std::string planted = c.atThePart ? target + ".part" : target;
        c.plant(planted);

        const Result r = RunQbxshare(GetArgs(served, {"--timeout", "1"}));
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_TRUE(Contains(r.err, c.err)) << r.err;
        // Reading follows a symbolic link. For a link at the .part this gives the victim's text;
        // for one at the final name it gives the served content while the victim below is
        // unchanged, which together prove that the link was replaced and not written through.
        EXPECT_EQ(ReadFile(planted), c.kept);
        EXPECT_EQ(ReadFile(victim), "victim's own");
        // With the final name planted, the .part has either been renamed or has been cleared away
        // after the refusal.
        if (!c.atThePart) {
            EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(target + ".part")));
        }
        ASSERT_TRUE(SpinUntil([&] { return m_server.GetUserCount() == 0; }));
        EXPECT_EQ(m_server.m_log.size(), c.logLines);
    }
}

TEST_F(Cli, AFileChangedDuringItsDownloadEndsAsItWasAnnounced) {
    StartServer();
    struct Case {
        const char* label;
        std::function<void(const std::string& path)> change;
        int exitCode;
        std::string out, err;
        size_t saved;
    };
    const std::string incomplete = "qbxshare: The file was not downloaded completely.\n";
    const std::string succeeded = std::string(LoadClientText(IDS_DOWNLOAD_SUCCEEDED)) + "\n";
    const Case cases[] = {
        {"shrunk", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 3000), 0); }, 1, "",
         incomplete, 3000},
        {"grown",
         [](const std::string& p) {
             std::ofstream(p, std::ios::binary | std::ios::app) << std::string(4000, 'g');
         },
         0, succeeded, "", 20000},
    };
    const std::string bytes = RandomBytes(20000, 31);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_server.m_shared.clear();
        const std::string path = Share("changing.bin", bytes);
        QDir(QString::fromStdString(m_folder)).removeRecursively();
        // Between the announced length and the first chunk.
        m_server.m_beforeNextChunk = [&](CRecordingFileServer&) { c.change(path); };
        const Result r = RunQbxshare(GetArgs(path));
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // A partial copy waits as the .part for a resume.
        EXPECT_EQ(ReadFile(m_folder + (c.exitCode == 0 ? "/changing.bin" : "/changing.bin.part")),
                  bytes.substr(0, c.saved));
        ASSERT_TRUE(SpinUntil([&] { return m_server.GetUserCount() == 0; }));
    }
}

TEST_F(Cli, NamesWithControlBytesAreListedAndLoggedOnOneLineEach) {
    const std::string hostile = "\x1b]0;PWNED\a\x1b[2J\nfake\r-entry\x7f";
    const std::string shown = "\\x1b]0;PWNED\\x07\\x1b[2J\\nfake\\r-entry\\x7f";
    const std::string plain = Path("plain.txt");
    const std::string evil = Path(hostile);
    WriteFile(plain, "plain");
    WriteFile(evil, "evil");
    CServeProcess serve({plain, evil});
    ASSERT_TRUE(serve.Started());
    const std::string port = std::to_string(serve.m_port);
    const std::string folder = m_dir.path().toStdString() + "/";

    const Result list = RunQbxshare({"list", "--port", port, "127.0.0.1"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(list.out, plain + "\n" + folder + shown + "\n");
    ASSERT_TRUE(serve.Program().WaitForLine(kTextClientDisconnected));

    // A request naming no shared file, from a peer that crafts its name.
    RawPeer peer;
    ASSERT_TRUE(peer.Open(serve.m_port));
    const std::string forged = "x\r\nThe client is disconnected.\x1b[1A";
    ASSERT_TRUE(peer.Send(Wire(true, idRequestFile, {WireValue::Text(forged)})));
    const std::string notShared =
        FormatText(kTextFileNotShared, "x\\r\\nThe client is disconnected.\\x1b[1A");
    EXPECT_TRUE(serve.Program().WaitForLine(notShared));
    ASSERT_TRUE(peer.Send(Wire(false, idClientClosing)));
    ASSERT_TRUE(SpinUntil([&] {
        const auto lines = serve.Program().Lines();
        return std::count(lines.begin(), lines.end(), kTextClientDisconnected) == 2;
    }));

    // The name as the list shows it names the file; it is saved as it is.
    const Result get = RunQbxshare({"get", "--port", port, "--to", m_folder, "127.0.0.1", shown});
    EXPECT_EQ(get.exitCode, 0) << get.err;
    EXPECT_EQ(ReadFile(m_folder + "/" + hostile), "evil");
    // The client may end before the server has seen it go.
    ASSERT_TRUE(
        SpinUntil([&] { return serve.Program().CountLines(kTextClientDisconnected) == 3; }));

    serve.Program().Signal(SIGTERM);
    Finish(serve.Program());
    EXPECT_EQ(PlainServerLog(serve.Program().Lines()),
              (std::vector<std::string>{
                  FormatText(kTextServerStarted, int(serve.m_port)), kTextClientConnected,
                  kTextClientDisconnected, kTextClientConnected, notShared, kTextClientDisconnected,
                  kTextClientConnected, FormatText(kTextUploadStarted, folder + shown),
                  kTextUploadCompleted, kTextClientDisconnected, kTextServerStopped}));
}

// A single letter and a colon count as a drive only at the very start of an entry. Anywhere else
// the colon belongs to the file name, both when names are matched and when the copy is saved.
TEST_F(Cli, AColonEndsOnlyADriveLetter) {
    StartServer();
    // Names relative to this process's folder, as a server on Windows lists them.
    const QString previous = QDir::currentPath();
    // The server in this process opens the relative entry against the current folder, so the
    // change has to last for all the downloads and is undone only after the loop.
    ASSERT_TRUE(QDir::setCurrent(m_dir.path()));
    Share("dir/backup-12:00.tar", "backup");
    Share("dir/a:same.txt", "a");
    Share("dir/b:same.txt", "b");
    // Written and listed by hand, because Share would put the temporary folder in front and the
    // entry would no longer begin with the letter.
    WriteFile("C:report.txt", "report");
    m_server.m_shared.push_back("C:report.txt");
    struct Case {
        std::string name;
        int exitCode;
        std::string saved, content;
    };
    const Case cases[] = {
        {"backup-12:00.tar", 0, "backup-12:00.tar", "backup"},
        {"00.tar", 2, "", ""},
        {"same.txt", 2, "", ""},
        {"b:same.txt", 0, "b:same.txt", "b"},
        {"report.txt", 0, "report.txt", "report"},
        {"C:report.txt", 0, "report.txt", "report"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(QString::fromStdString(m_folder)).removeRecursively();
        const Result r = RunQbxshare(GetArgs(c.name));
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        if (c.exitCode == 0) {
            EXPECT_EQ(ReadFile(m_folder + "/" + c.saved), c.content);
            // Just one file: no .part is left and no second copy under the unstripped name.
            EXPECT_EQ(QDir(QString::fromStdString(m_folder)).entryList(QDir::Files).size(), 1);
        } else {
            EXPECT_TRUE(Contains(r.err, "shares no file '" + c.name + "'")) << r.err;
        }
        ASSERT_TRUE(SpinUntil([&] { return m_server.GetUserCount() == 0; }));
    }
    QDir::setCurrent(previous);
}

// The system follows a link before it applies the .. after it, while folding the text of the path
// drops both. The path that serve lists has to name the file the system finds, or it would share
// another file than the one named.
TEST_F(Cli, ServeSharesTheFileItChecked) {
    // work/link leads to real/sub, so link/.. is real, not work.
    QDir().mkpath(m_dir.filePath("real/sub"));
    QDir().mkpath(m_dir.filePath("work/sub"));
    ASSERT_EQ(symlink(Path("real/sub").c_str(), Path("work/link").c_str()), 0);
    WriteFile(Path("real/f.txt"), "through the link");
    WriteFile(Path("work/f.txt"), "folded away");
    WriteFile(Path("work/g.txt"), "plain");
    WriteFile(Path("real/only-real.txt"), "only here");
    // The temporary folder may itself lie behind a link, and the expected paths are fully resolved
    // ones. Given a null buffer, realpath allocates the result, which has to be released with free
    // once it has been copied.
    char* resolved = realpath(m_dir.path().toUtf8().constData(), nullptr);
    ASSERT_NE(resolved, nullptr);
    const std::string root = resolved;
    std::free(resolved);
    struct Case {
        const char* operand;
        std::string shared, content;
    };
    // For link/../f.txt the system reaches real/f.txt and folding would give work/f.txt. Both
    // files exist with different contents, so a wrong choice shows in the download as well as in
    // the list.
    const Case cases[] = {
        {"link/../f.txt", root + "/real/f.txt", "through the link"},
        {"./sub/../g.txt", root + "/work/g.txt", "plain"},
        // Folded away, the path would name no file at all.
        {"link/../only-real.txt", root + "/real/only-real.txt", "only here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operand);
        const QString previous = QDir::currentPath();
        // The operands are relative to work, and the child takes over the current folder at its
        // start. It is restored before the assertion, so a failed start does not leave the test
        // process there.
        ASSERT_TRUE(QDir::setCurrent(m_dir.filePath("work")));
        CServeProcess serve({c.operand});
        QDir::setCurrent(previous);
        ASSERT_TRUE(serve.Started());
        const std::string port = std::to_string(serve.m_port);

        const Result list = RunQbxshare({"list", "--port", port, "127.0.0.1"});
        EXPECT_EQ(list.out, c.shared + "\n");
        ASSERT_TRUE(serve.Program().WaitForLine(kTextClientDisconnected));
        QDir(QString::fromStdString(m_folder)).removeRecursively();
        const Result get =
            RunQbxshare({"get", "--port", port, "--to", m_folder, "127.0.0.1", c.shared});
        EXPECT_EQ(get.exitCode, 0) << get.err;
        EXPECT_EQ(ReadFile(m_folder + "/" + c.shared.substr(c.shared.rfind('/') + 1)), c.content);
        // Every round has a server of its own, ended here before the next one starts.
        serve.Program().Signal(SIGTERM);
        Finish(serve.Program());
    }
}

} // namespace
