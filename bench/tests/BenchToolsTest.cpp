// The measuring tools must be right before their figures mean anything: the
// baseline speaks the real byte form and delivers whole files, the relay
// passes every byte and every close, and not earlier than it should.

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "LeakCheckedTest.h"
#include "TempFolder.h"
#include "WireBytes.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

using qbxtest::HexBytes;

namespace {

// A bound for waits on events; only a wait that fails lasts this long.
constexpr auto kTimeout = 60s;

// A program of the build, stopped at the latest when the object goes.
class Program : public qbxtest::ChildProcess {
public:
    explicit Program(const std::vector<std::string>& argv) : ChildProcess(argv) {}

    // The port of the first line that ends in "port N.", or 0.
    int WaitForPort() {
        // Both conditions matter: a line that merely mentions a port, or whose full stop is
        // missing, is passed over until the wait runs out.
        const auto line = WaitForLine(
            [](const std::string& l) {
                return l.rfind("port ") != std::string::npos && l.ends_with(".");
            },
            int(std::chrono::milliseconds(kTimeout).count()));
        // The last "port " in the line counts: for "ready on port 4711." the pointer moves 5
        // characters past its start and atoi stops at the full stop, giving 4711. The 0 for a
        // missing line is what the tests catch with ASSERT_GT(port, 0).
        return line ? atoi(line->c_str() + line->rfind("port ") + 5) : 0;
    }

    // The exit status, or nullopt when the program had to be killed.
    std::optional<int> Wait() {
        // A program that hangs is killed here and yields nullopt, which equals no status, so a
        // test's comparison with 0 fails instead of blocking the whole run.
        if (!WaitExit(std::chrono::milliseconds(kTimeout))) {
            Kill();
            return std::nullopt;
        }
        return ShellStatus();
    }

    // A program that has already ended gives nullopt, not its old status. A server that died early
    // therefore fails a test that expects Stop() to return 0.
    std::optional<int> Stop() {
        if (!Running())
            return std::nullopt;
        Signal(SIGTERM);
        return Wait();
    }
};

// Returns a socket connected to the loopback address, which the caller must close, or -1 when
// nobody listens on the port.
int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    // Without this, the kernel may hold back a small request until earlier data is acknowledged,
    // which would add waiting that the tests did not ask for.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A peer that goes silent makes recv fail after 10 seconds instead of blocking the test for
    // good. RecvToEnd relies on this to tell silence from a close.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// The port in the address stays 0, so bind lets the kernel pick a free one and getsockname reads
// back which it was. `port` is written only on success; on failure the result is -1.
int Listen(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 5) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// A plain accept would block without limit if the program under test never connected, so poll
// waits first and a timeout becomes -1.
int AcceptWithin(int lfd) {
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, int(std::chrono::milliseconds(kTimeout).count())) != 1)
        return -1;
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// send may take only part of a large buffer, so `done` marks where the next call goes on. An empty
// buffer succeeds without a call, which the first step of the worked exchange needs, since it
// sends nothing.
bool SendAll(int fd, const Bytes& b) {
    size_t done = 0;
    while (done < b.size()) {
        // MSG_NOSIGNAL turns writing to a peer that has gone into an error return; otherwise
        // SIGPIPE would end the whole test process.
        ssize_t n = send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Exactly `n` bytes, or fewer when the peer closed or went silent.
Bytes RecvExactly(int fd, size_t n) {
    // The buffer starts at full size and is cut to what arrived at the end, so a short read shows
    // up as a difference in size when a test compares it.
    Bytes b(n);
    size_t done = 0;
    while (done < n) {
        ssize_t k = recv(fd, b.data() + done, n - done, 0);
        if (k <= 0)
            break;
        done += size_t(k);
    }
    b.resize(done);
    return b;
}

// When no byte arrives, `bytes` is empty and `first` keeps its default value, so look at `bytes`
// before trusting the time.
struct Received {
    Bytes bytes;
    bool closed = false; // the peer closed, rather than went silent
    std::chrono::steady_clock::time_point first{};
};

Received RecvToEnd(int fd) {
    Received r;
    uint8_t buf[65536];
    for (;;) {
        ssize_t k = recv(fd, buf, sizeof buf, 0);
        if (k <= 0) {
            // recv gives 0 for an orderly close, but -1 for the timeout or a reset connection.
            // Only the 0 counts as closed.
            r.closed = k == 0;
            return r;
        }
        // The time is taken before the bytes are added, while the buffer is still empty; the other
        // order would never record it.
        if (r.bytes.empty())
            r.first = std::chrono::steady_clock::now();
        r.bytes.insert(r.bytes.end(), buf, buf + k);
    }
}

// A one-text message as it stands on the wire, first or later on its stream.
Bytes TextMessage(bool first, uint8_t id, const std::string& text) {
    const std::string b = qbxtest::Wire(first, id, {qbxtest::WireValue::Text(text)});
    return Bytes(b.begin(), b.end());
}

// mt19937 yields the same sequence for the same seed everywhere, so a failing case can be repeated
// exactly.
Bytes RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (uint8_t& x : b)
        x = uint8_t(gen());
    return b;
}

// A file that cannot be opened reads as no bytes, the same as an empty file.
Bytes ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that closes at the end of the statement, so the bytes have left its
// buffer before a test starts the program that reads them. An existing file is overwritten from
// the start and cut.
void WriteFile(const fs::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

class BenchToolsTest : public qbxtest::LeakCheckedTest {
protected:
    void SetUp() override { fs::create_directory(m_dir / "out"); }

    qbxtest::CTempFolder m_folder{"benchtools"};
    const fs::path m_dir = m_folder.Path();
};

// One step of an exchange seen from a raw peer: what it sends, then what it
// must receive back, byte for byte.
struct Step {
    const char* what;
    Bytes send;
    Bytes expect;
};

// The worked three-byte exchange of the download protocol, with the name
// that this test's file has.
std::vector<Step> WorkedExchange(const std::string& name) {
    // A message here is a 10-byte head, then its value if it has one. The length answer is 10 + 9
    // bytes: a type byte 05 and the length 3 in 8 bytes, lowest first. The chunk carries 0B, the
    // count 3 in 4 bytes, and 41 42 43, which is "ABC". The first chunk request repeats the
    // length; the next one has no value.
    return {
        {"file list", {}, TextMessage(true, 0, name)},
        {"request file -> length", TextMessage(true, 1, name),
         HexBytes("01 80 02 00 00 00 01 00 00 00 05 03 00 00 00 00 00 00 00")},
        {"first chunk request -> chunk",
         HexBytes("01 80 03 00 00 00 01 00 00 00 05 03 00 00 00 00 00 00 00"),
         HexBytes("01 80 04 00 00 00 01 00 00 00 0B 03 00 00 00 41 42 43")},
        {"next request -> end of file", HexBytes("01 80 03 00 00 00 00 00 00 00"),
         HexBytes("01 80 05 00 00 00 00 00 00 00")},
        {"leaving -> farewell", HexBytes("01 80 FC FF FF FF 00 00 00 00"),
         HexBytes("01 80 FB FF FF FF 00 00 00 00")},
    };
}

// Here the test plays the client and goes through the table in lock step, with no request sent
// ahead.
TEST_F(BenchToolsTest, BaselineServerSpeaksTheWorkedExchange) {
    const fs::path file = m_dir / "a.txt";
    WriteFile(file, {'A', 'B', 'C'});
    Program server({BASELINE_SERVER, "--port", "0", "--once", file.string()});
    int port = server.WaitForPort();
    ASSERT_GT(port, 0);
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    for (const Step& s : WorkedExchange(file.string())) {
        ASSERT_TRUE(SendAll(fd, s.send)) << s.what;
        // Reading no more than the expected size leaves a surplus byte in the socket, where it
        // spoils the next step or, after the last one, turns up in `rest`.
        EXPECT_EQ(RecvExactly(fd, s.expect.size()), s.expect) << s.what;
    }
    Received rest = RecvToEnd(fd);
    EXPECT_TRUE(rest.bytes.empty()) << "nothing after the farewell";
    EXPECT_TRUE(rest.closed);
    close(fd);
    // With --once the server ends by itself after this connection; nullopt would mean that it had
    // to be killed.
    EXPECT_EQ(server.Wait(), 0);
}

TEST_F(BenchToolsTest, BaselineServerSendsFullChunks) {
    // Every chunk but the last carries 1024 bytes, or each round trip would
    // carry less than the real server's and the limit would be wrong.
    struct Case {
        size_t size;
        std::vector<size_t> chunks;
    } cases[] = {{1, {1}}, {1024, {1024}}, {1025, {1024, 1}}, {2053, {1024, 1024, 5}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const fs::path file = m_dir / "f";
        const Bytes content = RandomBytes(c.size, 3);
        WriteFile(file, content);
        Program server({BASELINE_SERVER, "--port", "0", "--once", file.string()});
        int port = server.WaitForPort();
        ASSERT_GT(port, 0);
        int fd = Connect(port);
        ASSERT_GE(fd, 0);
        // The list is read only to get past it, as the worked exchange already checks its bytes.
        // The 19 bytes after the file request are the length answer: 10 of head and 9 of value.
        RecvExactly(fd, TextMessage(true, 0, file.string()).size());
        ASSERT_TRUE(SendAll(fd, TextMessage(true, 1, file.string())));
        RecvExactly(fd, 19);
        Bytes got;
        std::vector<size_t> sizes;
        for (;;) {
            // One request at a time: its answer is read whole before the next goes out, so each
            // entry in `sizes` belongs to one round trip.
            ASSERT_TRUE(SendAll(fd, HexBytes("01 80 03 00 00 00 00 00 00 00")));
            Bytes head = RecvExactly(fd, 10);
            ASSERT_EQ(head.size(), 10u);
            // Message 5 is the end of the file and has no value, so the loop must stop before it
            // reads one.
            if (head[2] == 5)
                break;
            ASSERT_EQ(head[2], 4);
            Bytes value = RecvExactly(fd, 5);
            ASSERT_EQ(value.size(), 5u);
            // value[0] is the type byte and the count follows, lowest byte first. The bytes 00 04
            // give 0 | 4 << 8 = 1024. Two of the four count bytes are enough for chunks up to
            // 65535.
            size_t n = value[1] | size_t(value[2]) << 8;
            sizes.push_back(n);
            Bytes data = RecvExactly(fd, n);
            got.insert(got.end(), data.begin(), data.end());
        }
        // The sizes and the content are checked apart: 2053 bytes sent as 1024, 5, 1024 would
        // still join up correctly, but not match the expected 1024, 1024, 5.
        EXPECT_EQ(sizes, c.chunks);
        EXPECT_EQ(got, content);
        // No leaving message was sent, so the server must also take a bare close as the end of its
        // one connection and exit with 0.
        close(fd);
        EXPECT_EQ(server.Wait(), 0);
    }
}

// The offered name has folders in it while the client is asked for "a.txt" alone. It must match
// the last part, request the full name, and save under the last part in "out".
TEST_F(BenchToolsTest, BaselineClientSpeaksTheWorkedExchange) {
    const std::string name = "/srv/shared/a.txt";
    int port = 0;
    int lfd = Listen(port);
    ASSERT_GE(lfd, 0);
    Program client({BASELINE_CLIENT, "--port", std::to_string(port), "--to",
                    (m_dir / "out").string(), "127.0.0.1", "a.txt"});
    int fd = AcceptWithin(lfd);
    ASSERT_GE(fd, 0);
    // The same table read the other way: the client must send what the server
    // side expects, in answer to what the server side sends.
    std::vector<Step> steps = WorkedExchange(name);
    // The server speaks first, so the list goes out before anything is read, and the loop starts
    // at step 1.
    ASSERT_TRUE(SendAll(fd, steps[0].expect));
    for (size_t i = 1; i < steps.size(); ++i) {
        EXPECT_EQ(RecvExactly(fd, steps[i].send.size()), steps[i].send) << steps[i].what;
        ASSERT_TRUE(SendAll(fd, steps[i].expect)) << steps[i].what;
    }
    // The wait comes before our close, so the client has to end on the farewell and not because
    // the connection went away.
    EXPECT_EQ(client.Wait(), 0);
    EXPECT_EQ(ReadFile(m_dir / "out" / "a.txt"), (Bytes{'A', 'B', 'C'}));
    close(fd);
    close(lfd);
}

TEST_F(BenchToolsTest, BaselineDownloadsWholeFiles) {
    // Sizes around the chunk border, and windows that leave requests in
    // flight past the end of the file.
    const size_t sizes[] = {0, 1, 1023, 1024, 1025, 300000};
    const int windows[] = {1, 7, 64};
    unsigned seed = 1;
    for (size_t size : sizes) {
        for (int window : windows) {
            SCOPED_TRACE("size " + std::to_string(size) + ", window " + std::to_string(window));
            const fs::path file = m_dir / ("f" + std::to_string(size));
            // The seed moves on with each run. The next window saves under the same name in "out",
            // and with the same content a copy left by the previous run could pass for a new one.
            const Bytes content = RandomBytes(size, seed++);
            WriteFile(file, content);
            Program server({BASELINE_SERVER, "--port", "0", "--once", file.string()});
            int port = server.WaitForPort();
            ASSERT_GT(port, 0);
            Program client({BASELINE_CLIENT, "--port", std::to_string(port), "--window",
                            std::to_string(window), "--to", (m_dir / "out").string(), "127.0.0.1",
                            file.filename().string()});
            // The client is waited for first, because the server, started with --once, ends after
            // the client's connection does.
            EXPECT_EQ(client.Wait(), 0);
            EXPECT_EQ(server.Wait(), 0);
            EXPECT_EQ(ReadFile(m_dir / "out" / file.filename()), content);
        }
    }
}

TEST_F(BenchToolsTest, BaselineClientRefusesNamesThatAreNotOneItem) {
    const fs::path a = m_dir / "one" / "same.bin";
    const fs::path b = m_dir / "two" / "same.bin";
    fs::create_directories(a.parent_path());
    fs::create_directories(b.parent_path());
    WriteFile(a, {1});
    WriteFile(b, {2});
    // "same.bin" fits both shared files and "other.bin" fits neither, so both must end with 1. The
    // full path picks exactly one and succeeds.
    struct Case {
        std::string name;
        int status;
    } cases[] = {{"same.bin", 1}, {"other.bin", 1}, {b.string(), 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program server({BASELINE_SERVER, "--port", "0", "--once", a.string(), b.string()});
        int port = server.WaitForPort();
        ASSERT_GT(port, 0);
        Program client({BASELINE_CLIENT, "--port", std::to_string(port), "--to",
                        (m_dir / "out").string(), "127.0.0.1", c.name});
        EXPECT_EQ(client.Wait(), c.status);
        // A client that refuses and leaves without a download must still count as an orderly
        // connection for the server.
        EXPECT_EQ(server.Wait(), 0);
    }
    // The byte 2 shows that the file from "two" was saved, and not its namesake holding 1.
    EXPECT_EQ(ReadFile(m_dir / "out" / "same.bin"), Bytes{2});
}

TEST_F(BenchToolsTest, BaselineServerStopsOnSigterm) {
    const fs::path file = m_dir / "a";
    WriteFile(file, {1, 2, 3});
    Program server({BASELINE_SERVER, "--port", "0", file.string()});
    int port = server.WaitForPort();
    ASSERT_GT(port, 0);
    // While a client is connected, too: it is told the server stops.
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    Bytes list = TextMessage(true, 0, file.string());
    // Reading the list first makes sure the server is really serving this client when the signal
    // comes.
    EXPECT_EQ(RecvExactly(fd, list.size()), list);
    EXPECT_EQ(server.Stop(), 0);
    // The server has already exited here, but what it sent before still waits in our socket's
    // buffer, followed by the close.
    Received rest = RecvToEnd(fd);
    EXPECT_EQ(rest.bytes, HexBytes("01 80 FF FF FF FF 00 00 00 00"));
    EXPECT_TRUE(rest.closed);
    close(fd);
}

// Echoes every byte and closes its side when the peer has closed its own.
class EchoServer {
public:
    EchoServer() : m_listen(Listen(m_port)) {
        m_thread = std::thread([this] {
            // Two connections, matching the two rounds that the relay test makes. The thread also
            // ends when none arrives within the timeout.
            for (int served = 0; served < 2; ++served) {
                int fd = AcceptWithin(m_listen);
                if (fd < 0)
                    return;
                uint8_t buf[65536];
                for (;;) {
                    ssize_t n = recv(fd, buf, sizeof buf, 0);
                    // An end of input or an error leaves the loop, and the close below is what the
                    // test later sees come back through the relay.
                    if (n <= 0)
                        break;
                    if (!SendAll(fd, Bytes(buf, buf + n)))
                        break;
                }
                close(fd);
            }
        });
    }
    ~EchoServer() {
        // Shutting the listening socket down wakes a thread still waiting for a connection, so the
        // join does not sit out the timeout. The descriptor is closed only after the join, because
        // the thread uses it until then.
        shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        close(m_listen);
    }
    int Port() const { return m_port; }

private:
    // The order of these members matters: Listen writes m_port while m_listen is being set. Were
    // m_port declared later, its initialiser would put it back to 0.
    int m_port = 0;
    int m_listen;
    std::thread m_thread;
};

TEST_F(BenchToolsTest, RelayPassesBytesAndClosesAfterItsDelay) {
    // The 3 << 20 bytes are 3 MiB, more than the 1 MiB buffer given to the relay, so the data
    // cannot all rest there. With a delay of 20000 us the first byte may return after 40 ms at the
    // earliest.
    struct Case {
        long delayUs;
        size_t bytes;
    } cases[] = {{0, 1}, {0, 3 << 20}, {20000, 1}, {20000, 3 << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE("delay " + std::to_string(c.delayUs) + " us, " + std::to_string(c.bytes) +
                     " bytes");
        // The echo is declared before the relay, so the relay goes first when the scope ends,
        // which closes its connections and lets the echo's thread finish.
        EchoServer echo;
        Program relay({DELAY_RELAY, "--target", "127.0.0.1:" + std::to_string(echo.Port()),
                       "--delay-us", std::to_string(c.delayUs), "--buffer-mib", "1"});
        int port = relay.WaitForPort();
        ASSERT_GT(port, 0);
        // Two connections one after the other: the relay serves the next one.
        for (int round = 0; round < 2; ++round) {
            const Bytes data = RandomBytes(c.bytes, unsigned(round + 10));
            int fd = Connect(port);
            ASSERT_GE(fd, 0);
            Received back;
            // Reading must run beside the sending. The echo sends back before it receives more, so
            // with 3 MiB and nobody reading, the buffers would fill and both sides would block.
            std::thread reader([&] { back = RecvToEnd(fd); });
            // Taken before the first byte is sent, so the measured time can be longer than the
            // real delay but not shorter.
            auto start = std::chrono::steady_clock::now();
            EXPECT_TRUE(SendAll(fd, data));
            // The echo closes only once our close has come through the relay.
            shutdown(fd, SHUT_WR);
            // `back` belongs to the reader thread until this join; the checks below must stay
            // after it.
            reader.join();
            EXPECT_EQ(back.bytes.size(), data.size());
            // A bare comparison keeps a mismatch from printing the containers; the check above
            // already shows the sizes.
            EXPECT_TRUE(back.bytes == data);
            EXPECT_TRUE(back.closed) << "the close must come back through the relay";
            // Held in both directions: no byte back before two delays.
            EXPECT_GE(back.first - start, std::chrono::microseconds(2 * c.delayUs));
            close(fd);
        }
        EXPECT_EQ(relay.Stop(), 0);
    }
}

TEST_F(BenchToolsTest, RelayPassesOnAPeerThatGoes) {
    int port = 0;
    int lfd = Listen(port);
    ASSERT_GE(lfd, 0);
    Program relay({DELAY_RELAY, "--target", "127.0.0.1:" + std::to_string(port), "--once"});
    int relayPort = relay.WaitForPort();
    ASSERT_GT(relayPort, 0);
    int fd = Connect(relayPort);
    ASSERT_GE(fd, 0);
    int far = AcceptWithin(lfd);
    ASSERT_GE(far, 0);
    // The bytes are followed at once by the close, and the relay must deliver them ahead of it,
    // not drop them.
    ASSERT_TRUE(SendAll(far, {7, 8, 9}));
    close(far);
    Received r = RecvToEnd(fd);
    EXPECT_EQ(r.bytes, (Bytes{7, 8, 9}));
    EXPECT_TRUE(r.closed);
    close(fd);
    EXPECT_EQ(relay.Wait(), 0) << "--once ends after the connection";
    close(lfd);
}

#ifdef QBXSHARE
// The real programs only take ports 1 to 9999, so both servers get one
// picked at random, tried again when it is taken.
int StartOnLowPort(std::unique_ptr<Program>& server,
                   const std::function<std::vector<std::string>(int)>& argv) {
    // Process id and time are mixed so that test processes running side by side are likely to try
    // different ports.
    std::mt19937 gen(unsigned(getpid()) ^ unsigned(time(nullptr)));
    for (int attempt = 0; attempt < 20; ++attempt) {
        // The remainder is 0 to 7998, so the port lies between 2000 and 9998.
        int port = 2000 + int(gen() % 7999);
        server = std::make_unique<Program>(argv(port));
        // Only a server that reports the very port it was given counts as started. After 20 failed
        // attempts the result is 0, which the caller must check.
        if (server->WaitForPort() == port)
            return port;
        server->Stop();
    }
    return 0;
}

TEST_F(BenchToolsTest, BaselineAndRealProgramsUnderstandEachOther) {
    const size_t sizes[] = {0, 1025, 300000};
    unsigned seed = 99;
    for (size_t size : sizes) {
        const fs::path file = m_dir / ("x" + std::to_string(size));
        const Bytes content = RandomBytes(size, seed++);
        WriteFile(file, content);
        // Each side holds just the program and its subcommand, if any. The options and the file
        // are appended below, the same for both pairs.
        struct Side {
            const char* what;
            std::vector<std::string> server;
            std::vector<std::string> client;
        } sides[] = {
            {"baseline client from the real server", {QBXSHARE, "serve"}, {BASELINE_CLIENT}},
            {"real client from the baseline server", {BASELINE_SERVER}, {QBXSHARE, "get"}},
        };
        for (const Side& side : sides) {
            SCOPED_TRACE(std::string(side.what) + ", " + std::to_string(size) + " bytes");
            std::unique_ptr<Program> server;
            int port = StartOnLowPort(server, [&](int p) {
                // Works on a copy, as the function may be called again with another port.
                auto argv = side.server;
                argv.insert(argv.end(), {"--port", std::to_string(p), file.string()});
                return argv;
            });
            ASSERT_GT(port, 0);
            auto argv = side.client;
            argv.insert(argv.end(),
                        {"--port", std::to_string(port), "--to", (m_dir / "out").string(),
                         "127.0.0.1", file.filename().string()});
            Program client(argv);
            EXPECT_EQ(client.Wait(), 0);
            EXPECT_EQ(server->Stop(), 0);
            EXPECT_EQ(ReadFile(m_dir / "out" / file.filename()), content);
            // Both sides save the same content under the same name, so without this the second
            // could pass on the copy left by the first.
            fs::remove(m_dir / "out" / file.filename());
        }
    }
}
#endif

} // namespace
