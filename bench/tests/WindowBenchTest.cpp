// The window programs' driver must only report success for a whole copy, and
// must never harm the file it shares: its figures are worth nothing otherwise.

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "LeakCheckedTest.h"
#include "TempFolder.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Two Qt programs start per run, on a machine that may be busy.
constexpr auto kTimeout = 60s;

struct CRun {
    std::optional<int> status; // nullopt: it had to be killed
    std::string out;
    std::string err;
};

// Runs `argv`, its output collected, within kTimeout.
CRun RunProgram(const std::vector<std::string>& argv) {
    CRun run;
    qbxtest::ChildProcess program(argv);
    // A program that outlasts the wait is killed and status stays empty. An empty optional never
    // equals 0, so a hang fails the tests that expect success.
    if (program.WaitExit(std::chrono::milliseconds(kTimeout)))
        run.status = program.ShellStatus();
    else
        program.Kill();
    run.out = program.Stdout();
    run.err = program.Stderr();
    return run;
}

// The standard fixes the output of mt19937, so the same n and seed give the same bytes in each run
// and a failure can be repeated.
std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string b(n, '\0');
    for (char& c : b)
        c = char(gen());
    return b;
}

// A file that cannot be opened reads as an empty string, without an error, so a missing copy shows
// up as a mismatch against any non-empty bytes.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& p, const std::string& bytes) {
    // Opening truncates a file already there. The temporary stream closes at the end of the
    // statement, so its buffer is written out before a program is started on the file.
    std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

class WindowBenchTest : public qbxtest::LeakCheckedTest {
protected:
    void SetUp() override {
        fs::create_directories(m_dir / "shared");
        fs::create_directories(m_dir / "out");
    }

    CRun Run(const std::vector<std::string>& args) { return Run({}, args); }
    // The prefix lets a shell start the bench: after "-c" and a script, WINDOW_BENCH becomes the
    // script's $0 and args its "$@". With an empty prefix the bench itself is argv[0].
    CRun Run(std::vector<std::string> prefix, const std::vector<std::string>& args) {
        prefix.push_back(WINDOW_BENCH);
        prefix.insert(prefix.end(), args.begin(), args.end());
        return RunProgram(prefix);
    }

    // Must stay declared before m_dir, whose initialiser calls Path() on it: members are
    // initialised in the order of their declaration.
    qbxtest::CTempFolder m_folder{"window-bench"};
    const fs::path m_dir = m_folder.Path();
};

TEST_F(WindowBenchTest, ReportsSuccessOnlyWithAWholeCopy) {
    struct Case {
        const char* what;
        const char* name;
        const char* saved; // the name the copy gets, when not `name`
        size_t size;
        // A file of that name in the folder before the run.
        std::optional<size_t> stale;
    };
    const Case cases[] = {
        {"an empty file", "empty.bin", nullptr, 0, std::nullopt},
        {"exactly one chunk", "one.bin", nullptr, 1024, std::nullopt},
        {"one byte into the second chunk", "two.bin", nullptr, 1025, std::nullopt},
        {"several MiB, odd length", "big.bin", nullptr, 3 * 1024 * 1024 + 17, std::nullopt},
        {"a name with blanks", "my notes 2024.txt", nullptr, 5000, std::nullopt},
        // A colon inside a name is part of it; only a drive letter ends with one.
        {"a name with a colon", "report:v2.txt", nullptr, 2000, std::nullopt},
        {"a longer stale copy in the folder", "stale.bin", nullptr, 3000, 9000},
        {"a shorter stale copy in the folder", "short.bin", nullptr, 9000, 100},
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path source = m_dir / "shared" / c.name;
        // Each case gets its own seed, and the offset of 1000 keeps stale bytes apart from source
        // bytes: the seventh case uses 7 for the source and 1008 for the stale copy.
        const std::string bytes = RandomBytes(c.size, seed++);
        WriteFile(source, bytes);
        const fs::path target = m_dir / "out" / (c.saved ? c.saved : c.name);
        if (c.stale)
            WriteFile(target, RandomBytes(*c.stale, 1000 + seed));

        const CRun run = Run({"--to", (m_dir / "out").string(), source.string()});
        ASSERT_EQ(run.status, 0) << run.err;
        // If a 3000-byte copy were written over 9000 stale bytes without truncation, 6000 old
        // bytes would remain at the end and fail this comparison.
        EXPECT_EQ(ReadFile(target), bytes);
        EXPECT_EQ(ReadFile(source), bytes);
        EXPECT_NE(run.out.find("client run "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(" KiB, client peak RSS "), std::string::npos) << run.out;
    }
}

TEST_F(WindowBenchTest, FailsWhenTheClientWindowFails) {
    // Past the file size limit the client window's write fails, and it shows
    // its receive error instead of the success text.
    const fs::path source = m_dir / "shared" / "large.bin";
    // The size must exceed the limit set below: 2048 blocks are 1 MiB or 2 MiB, depending on
    // whether the shell counts 512 or 1024 bytes to a block.
    WriteFile(source, RandomBytes(3 * 1024 * 1024, 11));

    // The limit is set in the shell, not in the test process, which has to write the large source
    // itself. exec then replaces the shell, so the status collected is the bench's own.
    const CRun run = Run({"/bin/sh", "-c", "ulimit -f 2048 && exec \"$0\" \"$@\""},
                         {"--to", (m_dir / "out").string(), source.string()});
    ASSERT_TRUE(run.status.has_value());
    EXPECT_EQ(*run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("An error occurred when receiving a message"), std::string::npos)
        << run.err;
}

TEST_F(WindowBenchTest, MakesAMissingDownloadFolder) {
    const fs::path source = m_dir / "shared" / "file.bin";
    const std::string bytes = RandomBytes(4096, 7);
    WriteFile(source, bytes);
    // SetUp makes neither of these two levels, so creating only the last folder of the path would
    // not be enough.
    const fs::path folder = m_dir / "new" / "deeper";

    const CRun run = Run({"--to", folder.string(), source.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile(folder / "file.bin"), bytes);
}

#ifdef QBXSHARE
TEST_F(WindowBenchTest, ServesClientsFromOutsideUntilStopped) {
    const fs::path source = m_dir / "shared" / "served.bin";
    const std::string bytes = RandomBytes(200 * 1024 + 3, 5);
    WriteFile(source, bytes);

    qbxtest::ChildProcess server({WINDOW_BENCH, "--serve", source.string()});
    const std::string started = server.NextLine(int(std::chrono::milliseconds(kTimeout).count()));
    // The port is known only from this first line, so no client can start before it arrives. rfind
    // from position 0 matches at the start only; "port 4711" then leaves "4711".
    ASSERT_EQ(started.rfind("port ", 0), 0u) << started << server.Stderr();
    const std::string port = started.substr(5);
    // One after another: the window serves as many clients as come, not one.
    for (const char* folder : {"first", "second"}) {
        SCOPED_TRACE(folder);
        // Each client saves to a folder of its own, so the second comparison cannot pass on the
        // copy the first one left.
        const CRun get = RunProgram({QBXSHARE, "get", "--port", port, "--to",
                                     (m_dir / folder).string(), "127.0.0.1", "served.bin"});
        ASSERT_EQ(get.status, 0) << get.err;
        EXPECT_EQ(ReadFile(m_dir / folder / "served.bin"), bytes);
    }

    server.Signal(SIGTERM);
    ASSERT_TRUE(server.WaitExit(std::chrono::milliseconds(kTimeout)));
    // The default action of SIGTERM would end the process without an exit code of 0, so this also
    // shows that the program catches the signal and ends in order.
    EXPECT_EQ(server.ShellStatus(), 0) << server.Stderr();
    EXPECT_NE(server.Stdout().find("peak "), std::string::npos) << server.Stdout();
    EXPECT_EQ(ReadFile(source), bytes);
}
#endif

TEST_F(WindowBenchTest, RefusesWhatCannotBeARun) {
    const fs::path source = m_dir / "shared" / "keep.bin";
    const std::string bytes = RandomBytes(5000, 3);
    WriteFile(source, bytes);
    const std::string out = (m_dir / "out").string();
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    // The path through ".." reaches the same folder by a different text, so a refusal based on
    // comparing the path strings alone would miss it.
    const Case cases[] = {
        {"no arguments", {}},
        {"no folder", {source.string()}},
        {"no file", {"--to", out}},
        {"--to without its folder", {source.string(), "--to"}},
        {"two files", {"--to", out, source.string(), source.string()}},
        {"a file that does not exist", {"--to", out, (m_dir / "shared" / "none.bin").string()}},
        {"a folder as the file", {"--to", out, (m_dir / "shared").string()}},
        // The copy would be the file being served, emptied as it is written.
        {"the file's own folder", {"--to", (m_dir / "shared").string(), source.string()}},
        {"the file's own folder, named otherwise",
         {"--to", (m_dir / "shared" / ".." / "shared").string(), source.string()}},
        {"a folder to serve", {"--serve", (m_dir / "shared").string()}},
        {"serving without a file", {"--serve"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CRun run = Run(c.args);
        // A run killed at the timeout has no status and does not count as a refusal; the check
        // must also come before the dereference below.
        ASSERT_TRUE(run.status.has_value());
        EXPECT_NE(*run.status, 0);
        EXPECT_EQ(run.out, "");
        // Read again after every case, so that a run which fails but has already emptied or
        // changed the source is caught under that case's trace.
        EXPECT_EQ(ReadFile(source), bytes);
    }
}

} // namespace
